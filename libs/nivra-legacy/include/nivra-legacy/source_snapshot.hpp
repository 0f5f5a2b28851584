#pragma once
// One owner and account of an older-edition copy read into a LegacySnapshot and judged:
// the source's fingerprint and data digest, its summary, what is not carried over, and
// the blockers that keep it from being imported. Blockers never fail the read; a copy
// that cannot be read at all does.
#include <optional>
#include <string>
#include <vector>

#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/snapshot_records.hpp"
#include "nivra-legacy/source_file.hpp"

namespace nivra::legacy {

inline constexpr std::string_view kLegacySnapshotSchema = "nivra-inventory-ledger-v20260930";

// The preview of one scope of a copy, written in this member order.
struct SourcePreview {
  std::string fingerprint;
  std::string data_digest;
  LegacyScope scope;
  std::string schema;
  std::vector<SourceOwner> source_scopes;
  LegacySummary summary;
  std::vector<std::string> unsupported_tables;
  std::vector<std::string> excluded_fields;
  std::vector<std::string> blockers;
  bool can_apply = false;
  friend bool operator==(const SourcePreview&, const SourcePreview&) = default;
};
NIVRA_LEDGER_RECORD(SourcePreview);

struct SourceRead {
  SourcePreview preview;
  LegacySnapshot snapshot;
  std::optional<SourceHistoryProof> history;  // only when the scope can be applied
};

// Reads and judges the scope: INVALID_SCOPE before the file is touched; the codes of
// source_file_open and source_schema_check; owner selection (STORAGE_ERROR, INVALID_DATA
// for two matching owners, SCOPE_MISMATCH for none); UNSUPPORTED_SCHEMA for a table that
// lacks a column its query needs; STORAGE_ERROR for a value of the wrong storage class, a
// flag other than 0 or 1 or a malformed id list; the validation's and the summary's
// codes; SOURCE_BUSY when the copy changed while it was read. The copy is closed on
// every path.
LedgerResult<SourceRead> source_snapshot_read(const std::string& path, const LegacyScope& scope);
// The preview alone.
LedgerResult<SourcePreview> source_preview_read(const std::string& path, const LegacyScope& scope);

// The issue codes of a snapshot, sorted and without repeats (empty: clean), or
// INVALID_DATA for a value that cannot be trusted at all (over-long or NUL texts,
// amounts outside 0..9,000,000,000,000, malformed dates, cancel reasons and storage
// events), or the attention check's and the summary's failures.
LedgerResult<std::vector<std::string>> source_snapshot_validate(const LegacySnapshot& snapshot);

}  // namespace nivra::legacy
