#include "inventory/ledger_reader.hpp"

#include "command/command_reply.hpp"

namespace nivra::app {

namespace {

class UnavailableReader final : public LedgerSaleReader {
 public:
  base::Result<std::vector<core::SaleObservation>> sale_observations(const std::filesystem::path&,
                                                                     const CheckedBinding&,
                                                                     const LegacyScope&) override {
    return std::unexpected(storage_error());
  }
};

}  // namespace

std::shared_ptr<LedgerSaleReader> ledger_sale_reader_unavailable() { return std::make_shared<UnavailableReader>(); }

}  // namespace nivra::app
