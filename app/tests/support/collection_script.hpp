#pragma once
// A scripted marketplace for the collection engine: list pages of the nine categories
// built from the normalization fixtures' row shapes, detail replies for the rows that
// need one, a read budget, and a connection whose generation a test can move.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection/collection_engine.hpp"

namespace nivra::app::testing {

// One row of `category` with the id `id` (decimal digits), in the shape the fixture of
// that category uses.
inline std::string scripted_row(std::uint8_t category, const std::string& id) {
  std::string t;
  switch (category) {
    case 0:
      t = R"({"ask_id":@,"product":{"id":501,"release":{"name":"Nike Dunk Low Retro","style_code":"DD1391-100"}},"option":"270","status":"bidding","price":"129,000","ask_created_at":"2024-03-04T15:00:00.120+09:00","actions":[{"title":"x","url":"https://kream.co.kr/my/selling/@?tab=bidding"}]})";
      break;
    case 1:
      t = R"({"order_no":"ask-@","product_info":{"id":"601","name":"New Balance 993 Grey","model_no":"MR993GL"},"product_option":{"name_display":"280"},"status":{"text":"판매 입찰중"},"selling_price":215000})";
      break;
    case 2:
      t = R"({"ask_id":@,"product":{"id":701,"name":"Adidas Samba OG","model_no":"B75806"},"size":"255","status":"정산완료","price":"139,000","fee":"-8,340","payout_amount":130660,"transaction":{"date_created":"2024-02-28T14:10:00+09:00","date_paid":"2024-03-04"}})";
      break;
    case 3:
      t = R"({"id":@,"oid":"SR-@","product":{"id":801,"release":{"translated_name":"조던 1 레트로 하이 OG 시카고","style_code":"DZ5485-612"}},"option":"275","status":"shipment_required","price":350000,"date_shipment_available":"2024-03-08T23:59:59+09:00"})";
      break;
    case 4:
      t = R"({"inventory_id":"INV-@","product":{"product_id":802,"name":"Salomon XT-6","style_code":"L41086600"},"option":"270","status":"Shipped","price":240000})";
      break;
    case 5:
      t = R"({"receipt_number":"RN-@","storage_number":"RN-@","product":{"id":803,"name":"Nike Vomero 5","model_no":"FB9149-101"},"size":"265","status":"in_transit","price":"189,000"})";
      break;
    case 6:
      t = R"({"storage_id":"A-SW@","ask_id":@,"product":{"id":804,"name":"Hoka Clifton 9","model_no":"1127895-BBLC"},"option":"280","label_item":{"items":[{"text_element":{"default_variation":{"text":"판매완료"}}}]},"price":"165,000","transaction":{"sold_at":"2024-03-03T20:00:00+09:00"}})";
      break;
    case 7:
      t = R"({"inventory_id":"INV-@","product":{"id":805,"name":"New Balance 2002R","model_no":"M2002RDA"},"option":"270","status":"payout_completed","price":"199,000","commission":-11940,"settle_amount":"187,060","sold_at":"2024-01-20T10:00:00+09:00","settled_at":"2024-01-29T00:30:00+09:00"})";
      break;
    default:
      t = R"({"id":@,"order_no":"ask-@","inventory_id":"INV-@","product":{"id":807,"name":"Onitsuka Tiger Mexico 66","model_no":"1183C102-751"},"option":"250","status":"in_storage"})";
      break;
  }
  std::string out;
  for (char ch : t) {
    if (ch == '@')
      out += id;
    else
      out += ch;
  }
  return out;
}

// A selling_bidding row whose business facts need its detail reply, and that reply.
inline std::string scripted_pending_row(const std::string& id) {
  return R"({"ask_id":")" + id +
         R"(","product":{"id":502,"release":{"style_code":"FD2596-600"}},"option":{"name_display":"265"},"status":"입찰 중","price":99000,"actions":[{"value":"/my/selling/)" +
         id + R"(","parameters":{"ask_id":[)" + id + "]}}]}";
}
inline std::string scripted_detail(const std::string& id, std::int64_t price = 99000) {
  return R"({"data":{"id":)" + id +
         R"(,"product":{"id":502,"release":{"name":"Nike Air Force 1 '07","style_code":"FD2596-600"}},"option":"265","status":"bidding","price_breakdown":{"price":)" +
         std::to_string(price) + R"(,"processing_fee":{"value":-6000},"total_payout":)" + std::to_string(price - 6000) +
         R"(},"ask_created_at":"2024-03-05T09:30:00Z"}})";
}

inline std::string scripted_page(const std::vector<std::string>& rows, const std::optional<std::string>& next,
                                 std::optional<std::uint64_t> total) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  out += R"(],"next_cursor":)";
  out += next ? "\"" + *next + "\"" : "null";
  if (total) out += R"(,"total":)" + std::to_string(*total);
  out += "}";
  return out;
}

// The marketplace of one run: per category, its pages in order.
struct ScriptedMarket {
  std::map<std::uint8_t, std::vector<std::vector<std::string>>> pages;  // category -> pages -> rows
  std::map<std::string, std::string> details;                           // row id -> reply
  std::map<std::pair<std::uint8_t, std::size_t>, std::uint64_t> totals;  // (category, page index) -> total given

  static std::string cursor_of(std::uint8_t category, std::size_t page_index) {
    return "c" + std::to_string(category) + "p" + std::to_string(page_index + 1);
  }
  // The reply of (category, cursor): page 1 without cursor, page n+1 behind cursor_of(n).
  std::optional<std::string> reply(std::uint8_t category, const std::optional<std::string>& cursor) const {
    auto it = pages.find(category);
    std::size_t index = 0;
    if (cursor) {
      const auto& list = it == pages.end() ? std::vector<std::vector<std::string>>{} : it->second;
      for (index = 1; index <= list.size(); ++index)
        if (cursor_of(category, index - 1) == *cursor) break;
      if (index > list.size()) return std::nullopt;
    }
    if (it == pages.end() || it->second.empty()) return scripted_page({}, std::nullopt, 0);
    const auto& list = it->second;
    if (index >= list.size()) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& p : list) total += p.size();
    if (auto given = totals.find({category, index}); given != totals.end()) total = given->second;
    std::optional<std::string> next;
    if (index + 1 < list.size()) next = cursor_of(category, index);
    return scripted_page(list[index], next, total);
  }
};

// `rows_total` rows spread over the nine categories, `per_page` rows a page.
inline ScriptedMarket scripted_market(std::size_t rows_total, std::size_t per_page, std::uint64_t first_id = 100001) {
  ScriptedMarket m;
  std::uint64_t id = first_id;
  for (std::uint8_t c = 0; c < 9; ++c) {
    const std::size_t share = rows_total / 9 + (c < rows_total % 9 ? 1 : 0);
    auto& list = m.pages[c];
    for (std::size_t r = 0; r < share; ++r) {
      if (r % per_page == 0) list.emplace_back();
      list.back().push_back(scripted_row(c, std::to_string(id++)));
    }
  }
  return m;
}

// A failed detail read: the code the read answers and the facts it records.
struct ScriptedDetailFailure {
  std::string code;
  ReadFailureFacts facts;
};
inline ScriptedDetailFailure scripted_not_found() {
  return {std::string(collection_code::kInvalidPage), ReadFailureFacts{"target", "KREAM_HTTP_404", "other_4xx", 404}};
}
inline ScriptedDetailFailure scripted_server_error() {
  return {std::string(collection_code::kNetwork), ReadFailureFacts{"target", "KREAM_HTTP_5XX", "5xx", 502}};
}

class ScriptedReadPort final : public CollectionReadPort {
 public:
  explicit ScriptedReadPort(ScriptedMarket script) : market(std::move(script)) {}
  base::Result<market::KreamListPage> list(std::uint8_t category, const std::optional<std::string>& cursor) override {
    if (budget && *budget == 0) return collection_fail(collection_code::kBudgetPaused);
    if (budget) --*budget;
    ++list_reads;
    if (before_list) before_list(category, cursor);
    auto reply = market.reply(category, cursor);
    if (!reply) return collection_fail(collection_code::kInvalidPage);
    auto page = market::kream_read_list_page(*market::market_category_from_value(category), *reply);
    if (!page) return collection_fail(collection_code::kInvalidPage);
    return std::move(*page);
  }
  base::Result<DetailReply> detail(std::string_view row_id) override {
    if (budget && *budget == 0) return collection_fail(collection_code::kBudgetPaused);
    if (budget) --*budget;
    ++detail_reads;
    ++detail_reads_by_id[std::string(row_id)];
    if (auto failing = detail_failures.find(std::string(row_id));
        failing != detail_failures.end() && !failing->second.empty()) {
      ScriptedDetailFailure failure = failing->second.front();
      failing->second.erase(failing->second.begin());
      if (failure_slot) *failure_slot = failure.facts;
      if (after_detail_failure) after_detail_failure(std::string(row_id));
      return collection_fail(failure.code);
    }
    auto it = market.details.find(std::string(row_id));
    if (it == market.details.end()) return collection_fail(collection_code::kInvalidPage);
    return DetailReply{std::string(row_id), it->second};
  }

  ScriptedMarket market;
  std::optional<std::uint64_t> budget;  // reads left before every read pauses
  // Detail reads that fail, in order, before the row's reply is served; each leaves its
  // read-failure facts where the engine's context keeps them.
  std::map<std::string, std::vector<ScriptedDetailFailure>> detail_failures;
  std::optional<ReadFailureFacts>* failure_slot = nullptr;
  std::function<void(const std::string&)> after_detail_failure;
  std::map<std::string, std::uint64_t> detail_reads_by_id;
  std::uint64_t list_reads = 0;
  std::uint64_t detail_reads = 0;
  std::function<void(std::uint8_t, const std::optional<std::string>&)> before_list;
};

// The run's connection: it belongs to the run while its generation is the run's.
class FakeConnection final : public CollectionConnection {
 public:
  explicit FakeConnection(std::uint64_t current) : run_generation(current), generation(current) {}
  base::Status holds() override {
    if (generation.load() != run_generation) return collection_fail(collection_code::kCancelled);
    return {};
  }
  base::Status commit_under(const std::function<base::Status()>& body) override {
    ++commits;
    if (on_commit) on_commit(commits);
    if (auto ok = holds(); !ok) return ok;
    return body();
  }
  base::Status publish(const ProgressSnapshot& progress) override {
    states.push_back(progress.state);
    return holds();
  }
  base::Status member_recheck() override { return {}; }
  bool yield_requested() override { return false; }
  base::Status binding_store(const CollectionBinding& b) override {
    if (auto ok = holds(); !ok) return ok;
    binding = b;
    return {};
  }

  std::uint64_t run_generation;
  std::atomic<std::uint64_t> generation;
  std::uint64_t commits = 0;
  std::function<void(std::uint64_t)> on_commit;
  std::vector<std::string> states;
  std::optional<CollectionBinding> binding;
};

}  // namespace nivra::app::testing
