#pragma once
// The export envelope: one self-checking JSON text carrying a workspace's rows and its
// sale-deduction snapshot, written by the export and verified before every import.
#include <atomic>
#include <vector>

#include "nivra-core/sale_deduct.hpp"
#include "nivra-core/store.hpp"

namespace nivra::core {

inline constexpr std::size_t kMaxEnvelopeBytes = 64000000;
inline constexpr std::size_t kMaxEnvelopeItems = 100000;

struct ExportEnvelope {
  std::uint32_t schema_version = 3;
  std::string workspace, exported_at;
  std::vector<InventoryItem> items;
  std::optional<SaleSnapshot> sale;
  std::optional<std::string> origin;
  std::string checksum;
};

// The checksum input (items array for versions 1-2 without a snapshot, [items,snapshot]
// for version 3 with one) streamed into `sink`; INVALID_EXPORT for any other combination.
Status export_checksum_input(base::ByteSink& sink, std::uint32_t schema_version,
                             const std::vector<InventoryItem>& items, const SaleSnapshot* sale);
// SHA-256 hex of that input.
Result<std::string> export_checksum(std::uint32_t schema_version, const std::vector<InventoryItem>& items,
                                    const SaleSnapshot* sale);
// Compact text: members in declared order, sale and origin left out when absent.
std::string export_envelope_serialize(const ExportEnvelope& envelope);

// Reads and checks an envelope text for `workspace` (object or 7-element array, strict
// members, version/origin/item/snapshot rules, checksum). Returns the envelope and the
// text's fingerprint (SHA-256 hex of its bytes). INVALID_WORKSPACE, INVALID_EXPORT,
// CANCELLED. Progress ("parsing", then "validating" every 64 items) when given.
struct VerifiedEnvelope {
  ExportEnvelope envelope;
  std::string fingerprint;
};
Result<VerifiedEnvelope> export_envelope_verify(std::string_view workspace, std::string_view text,
                                                const std::atomic<bool>& cancel, JobProgress* progress);

// The workspace as an envelope text (version 3, items by id, one read transaction that
// ends with ROLLBACK). EXPORT_TOO_LARGE over 100,000 rows, 200,000 deals or 64 MB.
Result<std::string> store_export(const CoreStore& store, std::string_view workspace);

}  // namespace nivra::core
