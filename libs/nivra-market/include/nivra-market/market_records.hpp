#pragma once
// The JSON forms of the camelCase market records: scope, run record, page response and
// page checkpoint with their unresolved asks, owned ask, ask price change and mutation
// receipt. Writers give compact text with the members in declared order; readers take
// the object form strictly (unknown, repeated and missing members, a null where none is
// allowed and a non-integer number for an integer are refused).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-market/business_observation.hpp"
#include "nivra-market/market_errors.hpp"

namespace nivra::market {

// ---- scope and run ----

std::string market_scope_serialize(const MarketScope& scope);
void market_scope_write(base::JsonWriter& writer, const MarketScope& scope);
base::JsonResult<MarketScope> market_scope_parse(std::string_view text);
base::JsonStatus market_scope_read(base::JsonReader& reader, MarketScope& out);

inline constexpr std::uint32_t kPageContractVersion = 2;

struct MarketRunRecord {
  MarketScope scope;
  std::string run_id;
  std::string task;  // "active" or "history"
  std::int64_t started_at = 0;
  std::uint32_t page_contract_version = kPageContractVersion;
  friend bool operator==(const MarketRunRecord&, const MarketRunRecord&) = default;
};

std::string market_run_serialize(const MarketRunRecord& run);
void market_run_write(base::JsonWriter& writer, const MarketRunRecord& run);
// SHA-256 hex of the run's text (the ticket digest of its receipts).
std::string market_run_digest(const MarketRunRecord& run);
// The categories of a collection task by name: "active" all nine, "history"
// selling_finished and inventory_payout_completed, any other text none.
std::vector<std::string_view> market_task_categories(std::string_view task);

// ---- pages ----

enum class TotalBasis : std::uint8_t { kUnknown = 0, kBusiness = 1, kRaw = 2 };
std::string_view total_basis_name(TotalBasis basis);

// A page entry whose ask could not be resolved yet. `missing` (the business columns
// the row lacks) lives in memory only; the JSON form is index, askId, listDigest.
struct UnresolvedAsk {
  std::string ask_id;
  std::string list_digest;
  std::vector<std::string> missing;
  std::uint64_t page_index = 0;
  friend bool operator==(const UnresolvedAsk&, const UnresolvedAsk&) = default;
};

struct PageResponse {
  std::uint32_t page_contract_version = kPageContractVersion;
  std::string category;
  std::uint32_t page = 0;
  std::optional<std::string> cursor;
  std::optional<std::string> next_cursor;
  std::optional<std::uint64_t> total;
  TotalBasis total_basis = TotalBasis::kUnknown;
  std::uint64_t raw_count = 0;
  bool normalization_complete = false;
  std::int64_t observed_at = 0;
  std::vector<BusinessObservation> rows;
  std::vector<UnresolvedAsk> unresolved;  // left out of the text when empty
  friend bool operator==(const PageResponse&, const PageResponse&) = default;
};

std::string page_response_serialize(const PageResponse& page);
void page_response_write(base::JsonWriter& writer, const PageResponse& page);
base::JsonResult<PageResponse> page_response_parse(std::string_view text);
base::JsonStatus page_response_read(base::JsonReader& reader, PageResponse& out);
// SHA-256 hex of the page's text.
std::string page_response_digest(const PageResponse& page);
// The page digest of a copy whose observedAt and every row's observedAt are 0.
std::string market_page_material_digest(const PageResponse& page);

struct PageCheckpoint {
  std::uint32_t page_contract_version = kPageContractVersion;
  std::uint32_t page = 0;
  std::optional<std::string> next_cursor;
  bool closed = false;
  std::optional<std::uint64_t> total;
  TotalBasis total_basis = TotalBasis::kUnknown;
  std::uint64_t saved_rows = 0;
  std::uint64_t saved_raw_count = 0;
  friend bool operator==(const PageCheckpoint&, const PageCheckpoint&) = default;
};

std::string page_checkpoint_serialize(const PageCheckpoint& checkpoint);
base::JsonResult<PageCheckpoint> page_checkpoint_parse(std::string_view text);

// ---- owned asks and their price changes ----

struct OwnedAsk {
  std::string ask_id;
  std::string product_id;
  std::string option;
  std::int64_t price = 0;
  std::int64_t revision = 0;
  bool needs_check = false;
  bool active = false;
  friend bool operator==(const OwnedAsk&, const OwnedAsk&) = default;
};
std::string owned_ask_serialize(const OwnedAsk& ask);
base::JsonResult<OwnedAsk> owned_ask_parse(std::string_view text);

struct AskPriceChange {
  std::string command_id;
  std::string ask_id;
  std::string product_id;
  std::string option;
  std::int64_t new_price = 0;
  std::int64_t expected_revision = 0;
  friend bool operator==(const AskPriceChange&, const AskPriceChange&) = default;
};
// Written only, inside the request body and the request hash.
std::string change_request_serialize(const AskPriceChange& change);
// [scope text, change text]: the stored request body.
std::string market_change_request_body(const MarketScope& scope, const AskPriceChange& change);
// SHA-256 hex of ["<scope key>", change text]; the scope check's error for a bad scope,
// INVALID_DATA for a change whose texts are not UTF-8.
MarketResult<std::string> market_change_request_hash(const MarketScope& scope, const AskPriceChange& change);

struct MutationReceipt {
  std::string command_id;
  std::string operation;  // "change_existing"
  std::string ask_id;
  std::string phase;      // "confirmed"
  std::int64_t revision = 0;
  std::optional<std::int64_t> price;
  bool replayed = false;
  friend bool operator==(const MutationReceipt&, const MutationReceipt&) = default;
};
std::string mutation_receipt_serialize(const MutationReceipt& receipt);
base::JsonResult<MutationReceipt> mutation_receipt_parse(std::string_view text);

}  // namespace nivra::market
