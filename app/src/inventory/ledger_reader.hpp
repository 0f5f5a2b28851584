#pragma once
// What the inventory side reads from the marketplace ledger: the observed sales of
// one bound account. The ledger room gives the reader (ledger/legacy_collected.hpp);
// a missing ledger file simply means no observations.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "connection/connection.hpp"
#include "nivra-core/sale_deduct.hpp"

namespace nivra::app {

inline constexpr std::string_view kLedgerFileName = "legacy.sqlite3";

class LedgerSaleReader {
 public:
  virtual ~LedgerSaleReader() = default;
  // The "selling" trades of the bound scope (`identity`) in the ledger store at
  // `ledger_file` (which exists) as observations sorted by trade key, read under
  // `binding`'s guard; the ledger's own error when the file cannot be opened as a
  // ledger store or read.
  virtual base::Result<std::vector<core::SaleObservation>> sale_observations(
      const std::filesystem::path& ledger_file, const CheckedBinding& binding, const LegacyScope& identity) = 0;
};

// A reader that refuses every file with STORAGE_ERROR.
std::shared_ptr<LedgerSaleReader> ledger_sale_reader_unavailable();

// The `state` of the sale sync: where the ledger store lives and how it is read.
struct LegacySourceRegistry;

struct LedgerState {
  std::filesystem::path ledger_file;
  std::shared_ptr<LedgerSaleReader> reader;
  // The older-edition copies chosen for the ledger import (ledger/legacy_sources.hpp).
  std::shared_ptr<LegacySourceRegistry> sources;
};

}  // namespace nivra::app
