#pragma once
// The overlay's six tables in legacy.sqlite3: the check that proves an open store
// carries them unchanged, their creation in a new or first-generation store, the
// preflight every overlay write runs first, and the one statement that writes an
// overlay record. Nothing here opens or commits a transaction: each runs on the
// caller's connection inside the caller's transaction.
//
// The overlay comes in two generations: protocol 1 (protocol, scopes, records,
// batches) and protocol 2, which adds the whole-listing pair. A store holds none, the
// first generation alone, or both; each generation's protocol table holds exactly
// its version. Stored definitions are compared with ours after schema-text
// normalisation, so letter case and white space may differ and nothing else may.
#include <cstdint>
#include <string_view>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

// The number of overlay tables present and verified: 0, 4 (first generation, protocol
// row 1) or 6 (both generations, protocol rows 1 and 2). Any other state is
// TARGET_NOT_STONELEAF. A schema object of an overlay table's name that is not a table
// is counted but has no definition, which is STORAGE_ERROR. Reads only.
LedgerResult<int> overlay_schema_check(base::Db& db);

// Creates what the check says is missing: all six tables and both protocol rows in a
// store without overlay, the whole-listing pair and row 2 in a first-generation store;
// nothing that exists is altered. What it created before a failure stays in the
// caller's transaction, which the caller rolls back.
LedgerStatus overlay_tables_create(base::Db& db);

// Proves that an open store is a complete current ledger store before an overlay write
// or replay: application id NFLG, user version 4 to 6 with the restore and manual
// tables that version calls for, all six overlay tables and all six initial-inventory
// tables. TARGET_NOT_STONELEAF otherwise. Never creates or repairs anything.
LedgerStatus overlay_store_preflight(base::Db& db);

// Writes one overlay record, replacing the body and digest of a record stored under
// the same scope, kind and record key. STORAGE_ERROR on failure. Writers that store
// many records in one transaction pass their statement cache, so the statement is
// prepared once.
LedgerStatus overlay_record_upsert(base::StmtCache& statements, std::string_view scope_key, std::string_view kind,
                                   std::string_view record_key, std::string_view body, std::string_view body_digest);
LedgerStatus overlay_record_upsert(base::Db& db, std::string_view scope_key, std::string_view kind,
                                   std::string_view record_key, std::string_view body, std::string_view body_digest);

// What overlay record upserts wrote: an upper bound of the rows they added (an update
// counts as an added row) and the bytes of their column values, as the store's content
// totals count them (length of each value cast to a blob).
struct OverlayWriteTally {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;       // all five columns
  std::int64_t body_bytes = 0;  // the body column alone
};
// While one is alive, every overlay_record_upsert on this thread adds what it wrote to
// `tally`. One at a time per thread.
class OverlayWriteTallyScope {
 public:
  explicit OverlayWriteTallyScope(OverlayWriteTally& tally);
  ~OverlayWriteTallyScope();
  OverlayWriteTallyScope(const OverlayWriteTallyScope&) = delete;
  OverlayWriteTallyScope& operator=(const OverlayWriteTallyScope&) = delete;
};

}  // namespace nivra::legacy
