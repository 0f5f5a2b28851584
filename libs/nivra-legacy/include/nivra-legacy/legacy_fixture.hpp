#pragma once
// The synthetic copy of the older edition's inventory ledger that self-check runs
// import: the older edition's schema, statement for statement, with rows that cover
// what the import must keep apart (known, unknown and zero purchase prices, a deleted
// unit, a second owner, settled and open sales, applied and reviewed observations,
// private texts that must never be carried over, attention questions). No real data.
#include <string>
#include <string_view>

#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

enum class LegacyFixtureVariant {
  kPlain,      // "synthetic-legacy.sqlite3"
  kExtended,   // plus 5,000 units of the fixture owner
  kQuestions,  // the unit "u-unknown" carries three attention questions
};

// The file name of a variant inside the self-check folder.
std::string_view legacy_fixture_file_name(LegacyFixtureVariant variant);

// The schema script (CRLF lines: two comments, 13 tables, an empty line, 19 inserts)
// and the attention script that gives units the newer columns.
std::string_view legacy_fixture_schema_script();
std::string_view legacy_fixture_attention_script();

// Creates the copy at `path` (a new file; the caller checks nothing is there) and fills
// it. Any failing statement is STORAGE_ERROR; a partly written file is left in place.
LedgerStatus legacy_fixture_write(const std::string& path, LegacyFixtureVariant variant);

}  // namespace nivra::legacy
