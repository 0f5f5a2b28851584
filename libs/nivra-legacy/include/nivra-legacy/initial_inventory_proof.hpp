#pragma once
// Reading a registration back and proving it: its digests and canonical bodies, the
// agreement of request, receipt, session and creation proof, the rows the stored
// request selected still passing the selected-row check against the proof's trade
// evidence, and every record the registration created still stored exactly as written.
// Only then is its receipt given, with the origin of each unit made from a blank row
// that nothing else names. Every disagreement is OUTBOX_CORRUPT. All reads run in the
// caller's transaction.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/initial_inventory_reads.hpp"

namespace nivra::legacy {

struct UnitOrigin {
  PhysicalUnit unit;
  LegacyScope scope;
  std::string session_id;
  std::string command_id;
  std::string row_id;
  std::string creation_digest;
  friend bool operator==(const UnitOrigin&, const UnitOrigin&) = default;
};

struct LoadedRegistration {
  StoredReceipt receipt;
  std::map<std::string, UnitOrigin> origins;  // by unit id
};

// The value rules of a registration request: the scope check's own error, else
// INVALID_INITIAL_ROWS at the first rule that fails.
LedgerStatus stored_request_check(const StoredRequest& request);

LedgerResult<std::optional<LoadedRegistration>> initial_inventory_registrations_read(base::Db& db,
                                                                                    const LegacyScope& scope,
                                                                                    std::string_view command_id);
LedgerResult<std::optional<StoredReceipt>> initial_inventory_registration_receipt(base::Db& db,
                                                                                 const LegacyScope& scope,
                                                                                 std::string_view command_id);
// The scope's command ids in the order stored (only the session's when given);
// LIMIT_EXCEEDED past 256.
LedgerResult<std::vector<std::string>> initial_inventory_registration_ids(base::Db& db, const LegacyScope& scope,
                                                                         std::optional<std::string_view> session_id);
// The row ids those registrations registered, in byte order; a row registered twice is
// OUTBOX_CORRUPT.
LedgerResult<std::vector<std::string>> initial_inventory_registered_rows(base::Db& db, const LegacyScope& scope,
                                                                        std::optional<std::string_view> session_id);

}  // namespace nivra::legacy
