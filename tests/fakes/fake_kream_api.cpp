// The marketplace API host: the account identity reply, and the seller's API:
// the nine list categories with cursor paging and detail replies, built from the
// market reply fixtures in tests/vectors/market.
//
// The account reply (the identity reply without its request key) and the
// transaction-history summary of a product option serve the bracketed reads of
// the account and the quotes.
//
// Scenarios of the seller API (service "api-seller"; they apply to the list,
// detail and quote paths, and "other-account" also to the identity reply):
//   "429-seconds" (Retry-After: 120), "429-date" (an HTTP date), "429-none";
//   "302-login" (to the web host's /login: the session ended), "302-same-site"
//   (to "/my/inventory"); any other three-digit status as it stands;
//   "rotate-cookie": every authorized reply rotates the access token (Set-Cookie
//   with the next token; the old one is refused from then on, and the web host
//   hands the new one to a browser that loads a page with an older one);
//   "other-account": the identity reply names another account;
//   "over-cap": 200 with more than 1,048,576 bytes and no declared length, whose
//   end never comes; "over-cap-declared": the same with a declared length over it;
//   "slow": the reply never starts (until the control port releases stalls).
// The account size (service "seller-size"): "default" serves each fixture as the
// first page as it stands (later cursors: an empty last page); a number N from 0
// to 10,000 serves N rows per category made from the fixture's rows with their
// identifiers made unique, 50 (or per_page) to a page, the total and the cursor in
// the fixture's own alias keys and forms.
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string_view>

#include "fake_kream_sessions.hpp"
#include "fake_peers_shared.hpp"

#ifndef NIVRA_FAKE_MARKET_VECTORS
#error "NIVRA_FAKE_MARKET_VECTORS must name tests/vectors/market"
#endif

namespace nivra::fakes::peers {
namespace {

using ordered = nlohmann::ordered_json;

constexpr std::size_t kOverCap = 1'048'576 + 65'536;
constexpr const char* kRetryDate = "Wed, 21 Oct 2037 07:28:00 GMT";
constexpr std::uint64_t kOtherUserId = 5151;

struct Category {
  const char* name;
  const char* path;
  const char* tab;     // selling: the "tab" parameter; none for inventory
  const char* status;  // the "status" parameter
};
constexpr Category kCategories[] = {
    {"selling_bidding", "/api/o/asks/", "bidding", "all"},
    {"selling_pending", "/api/o/asks/", "pending", "all"},
    {"selling_finished", "/api/o/asks/", "finished", "all"},
    {"inventory_shipment_required", "/api/seller/inventory/items/requested", nullptr, "shipment_required"},
    {"inventory_shipped", "/api/seller/inventory/items/requested", nullptr, "shipped"},
    {"inventory_in_transit", "/api/seller/inventory/items/requested", nullptr, "in_transit"},
    {"inventory_sold_pending", "/api/seller/inventory/items/in_stock", nullptr, "sold"},
    {"inventory_payout_completed", "/api/seller/inventory/items/finished", nullptr, "payout_completed"},
    {"inventory_in_stock", "/api/seller/inventory/items/in_stock", nullptr, "all"},
};
constexpr std::size_t kSellingCount = 3;

// Members that name a row; made unique in generated rows.
const char* const kIdentityKeys[] = {"ask_id", "id", "inventory_id", "order_id", "order_no", "oid",
                                     "receipt_number", "storage_number", "storage_id"};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// One category's fixture: its text as it stands, its parsed form, the rows that
// stand for a listing (no dividers), and where its cursor and total live.
struct Fixture {
  std::string text;
  ordered reply;
  std::string rows_key;
  std::vector<ordered> rows;
  std::size_t fixture_rows = 0;
  std::string cursor_key;
  bool cursor_in_pagination = false;
  ordered cursor;  // the fixture's own next cursor
  std::string total_key;
  bool total_in_pagination = false;
  int total_form = -1;  // -1 none, 0 plain integer, 1 fraction or exponent, 2 digit string
};

Fixture load_fixture(const Category& c) {
  Fixture f;
  f.text = read_text(fs::path(NIVRA_FAKE_MARKET_VECTORS) / (std::string(c.name) + ".json"));
  f.reply = ordered::parse(f.text);
  for (const char* key : {"items", "data", "results"})
    if (f.reply.contains(key)) {
      f.rows_key = key;
      break;
    }
  f.fixture_rows = f.reply[f.rows_key].size();
  for (const auto& row : f.reply[f.rows_key])
    if (!row.contains("display_type") && !row.contains("type")) f.rows.push_back(row);
  const ordered* pagination = f.reply.contains("pagination") && f.reply["pagination"].is_object() ? &f.reply["pagination"] : nullptr;
  for (const char* key : {"next_cursor", "nextPageToken"})
    if (f.cursor_key.empty() && f.reply.contains(key)) f.cursor_key = key;
  for (const char* key : {"next_cursor", "nextPageToken"})
    if (f.cursor_key.empty() && pagination && pagination->contains(key)) {
      f.cursor_key = key;
      f.cursor_in_pagination = true;
    }
  f.cursor = f.cursor_in_pagination ? (*pagination)[f.cursor_key] : f.reply[f.cursor_key];
  const ordered* total = nullptr;
  for (const char* key : {"total", "count"})
    if (!total && f.reply.contains(key) && !f.reply[key].is_null()) {
      f.total_key = key;
      total = &f.reply[key];
    }
  if (!total && pagination && pagination->contains("total") && !(*pagination)["total"].is_null()) {
    f.total_key = "total";
    f.total_in_pagination = true;
    total = &(*pagination)["total"];
  }
  if (total) f.total_form = total->is_string() ? 2 : total->is_number_float() ? 1 : 0;
  return f;
}

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> all = [] {
    std::vector<Fixture> out;
    for (const auto& c : kCategories) out.push_back(load_fixture(c));
    return out;
  }();
  return all;
}

std::optional<std::size_t> category_of(const httplib::Request& req) {
  for (std::size_t i = 0; i < std::size(kCategories); ++i) {
    const Category& c = kCategories[i];
    if (req.path != c.path || req.get_param_value("status") != c.status) continue;
    if (c.tab && req.get_param_value("tab") != c.tab) continue;
    return i;
  }
  return std::nullopt;
}

// The ask number a fixture row names: its "ask_id", else the number of its
// prefixed order number ("A-SW1001", "ask-2001"); empty when it names none.
std::string row_ask_number(const ordered& row) {
  if (row.contains("ask_id")) {
    const ordered& v = row["ask_id"];
    if (v.is_number_unsigned() || v.is_number_integer()) return std::to_string(v.get<std::uint64_t>());
    if (v.is_string()) return v.get<std::string>();
  }
  for (const char* key : {"order_id", "order_no"})
    if (row.contains(key) && row[key].is_string() && row[key].get<std::string>().size() > 4)
      return row[key].get<std::string>().substr(4);
  return {};
}

// `text` with each run of digits that reads `from` made `to`.
std::string digits_replaced(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const std::string run = text.substr(i, end - i);
    out += run == from ? to : run;
    i = end;
  }
  return out;
}

// The row's actions with every mention of the ask `from` (links, parameters) made `to`.
void actions_renamed(ordered& v, const std::string& from, const std::string& to) {
  if (v.is_string()) v = digits_replaced(v.get<std::string>(), from, to);
  else if (v.is_number() && !v.is_number_float() && std::to_string(v.get<std::uint64_t>()) == from) v = std::stoull(to);
  else if (v.is_structured())
    for (auto& member : v) actions_renamed(member, from, to);
}

constexpr std::size_t kGeneratedBase = 1'000'000;

// Row `index` of a generated account: a fixture row with its identifiers made
// unique as the marketplace keeps them: the number (category + 1) * 1,000,000 +
// index in its ask id, in its prefixed order and storage numbers ("A-SW<n>",
// "ask-<n>") and in the links and parameters of its actions, so they all still
// name one ask and no two categories share one; other numbers become that
// number and other texts get "-<index>".
ordered generated_row(const Fixture& f, std::size_t index) {
  if (f.rows.empty()) return ordered::object();
  ordered row = f.rows[index % f.rows.size()];
  const std::size_t category = static_cast<std::size_t>(&f - fixtures().data());
  const std::size_t generated = (category + 1) * kGeneratedBase + index;
  const std::string ask = row_ask_number(row);
  const std::string number = std::to_string(generated);
  for (const char* key : kIdentityKeys) {
    if (!row.contains(key)) continue;
    ordered& v = row[key];
    if (v.is_number()) {
      v = generated;
      continue;
    }
    if (!v.is_string()) continue;
    const std::string text = v.get<std::string>();
    if (!ask.empty() && text == ask) v = number;
    else if (!ask.empty() && text.size() > 4 && text.substr(4) == ask) v = text.substr(0, 4) + number;
    else v = text + "-" + std::to_string(index);
  }
  if (!ask.empty() && row.contains("actions")) actions_renamed(row["actions"], ask, number);
  return row;
}

// The account size: none for the fixtures as they stand, else rows per category.
std::optional<std::size_t> account_rows() {
  const std::string size = g_state.scenario("seller-size");
  if (size == "default" || size.empty() || size.size() > 5 ||
      size.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const std::size_t n = std::stoul(size);
  return n > 10'000 ? std::nullopt : std::optional<std::size_t>(n);
}

// The page number a cursor names: "1", "<n>" or "<prefix>_<n>"; none otherwise.
std::optional<std::size_t> cursor_page(const std::string& cursor) {
  std::smatch m;
  if (!std::regex_match(cursor, m, std::regex("(?:[A-Za-z]+_)?([0-9]{1,6})"))) return std::nullopt;
  const std::size_t page = std::stoul(m[1]);
  return page == 0 ? std::nullopt : std::optional<std::size_t>(page);
}

// The cursor of page `page` in the fixture's form: a number when the fixture's is
// one, else a text with the fixture's prefix ("c_" when it has none).
ordered cursor_for(const Fixture& f, std::size_t page) {
  if (f.cursor.is_number()) return page;
  std::string prefix = "c_";
  if (f.cursor.is_string()) {
    const std::string text = f.cursor.get<std::string>();
    if (auto bar = text.find('_'); bar != std::string::npos && bar > 0) prefix = text.substr(0, bar + 1);
  }
  return prefix + std::to_string(page);
}

// One page of `total` rows: the fixture's layout with the page's rows, the next
// cursor (or the fixture's way of saying there is none) and the total in the
// fixture's form, written as the marketplace writes it.
std::string list_page(const Fixture& f, std::size_t total, std::size_t page, std::size_t per_page,
                      const std::function<ordered(std::size_t)>& row_at) {
  ordered reply = f.reply;
  ordered rows = ordered::array();
  const std::size_t first = (page - 1) * per_page;
  for (std::size_t i = first; i < total && i < first + per_page; ++i) rows.push_back(row_at(i));
  reply[f.rows_key] = rows;
  const bool more = first + per_page < total;
  const bool fixture_ends = f.cursor.is_null() || (f.cursor.is_string() && f.cursor.get<std::string>().empty());
  ordered next = more ? cursor_for(f, page + 1) : fixture_ends ? f.cursor : ordered(nullptr);
  (f.cursor_in_pagination ? reply["pagination"][f.cursor_key] : reply[f.cursor_key]) = next;
  constexpr const char* kMark = "@@total@@";
  if (f.total_form >= 0) (f.total_in_pagination ? reply["pagination"][f.total_key] : reply[f.total_key]) = kMark;
  std::string text = reply.dump();
  const std::string digits = std::to_string(total);
  const std::string written = f.total_form == 2   ? "\"" + digits + "\""
                              : f.total_form == 1 ? digits + ".0"
                                                  : digits;
  if (auto at = text.find(std::string("\"") + kMark + "\""); at != std::string::npos)
    text.replace(at, std::string(kMark).size() + 2, written);
  return text;
}

std::size_t per_page_of(const httplib::Request& req) {
  const std::string text = req.get_param_value("per_page");
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return 50;
  const std::size_t n = std::stoul(text);
  return n == 0 || n > 100 ? 50 : n;
}

void serve_list(const httplib::Request& req, httplib::Response& res, std::size_t category) {
  const Fixture& f = fixtures()[category];
  const auto page = cursor_page(req.get_param_value("cursor"));
  if (!page) return void(res.status = 400);
  const auto rows = account_rows();
  if (!rows) {
    if (req.get_param_value("cursor") == "1") return res.set_content(f.text, "application/json");
    // After the fixture's page: an empty last page.
    return res.set_content(list_page(f, f.fixture_rows, f.fixture_rows + 1, 1, {}), "application/json");
  }
  res.set_content(list_page(f, *rows, *page, per_page_of(req), [&](std::size_t i) { return generated_row(f, i); }),
                  "application/json");
}

// The rows an account holds now, category by category, until `visit` says stop.
void each_row(std::size_t from, std::size_t to, const std::function<bool(const ordered&)>& visit) {
  const auto rows = account_rows();
  for (std::size_t c = from; c < to; ++c) {
    const Fixture& f = fixtures()[c];
    if (!rows) {
      for (const auto& row : f.rows)
        if (visit(row)) return;
      continue;
    }
    for (std::size_t i = 0; i < *rows; ++i)
      if (visit(generated_row(f, i))) return;
  }
}

bool names(const ordered& row, const char* key, const std::string& id) {
  if (!row.contains(key)) return false;
  const ordered& v = row[key];
  return (v.is_number_integer() && std::to_string(v.get<std::uint64_t>()) == id) ||
         (v.is_string() && v.get<std::string>() == id);
}

// "/api/m/asks/<id>": the ask's detail; the fixture's own detail for its ask 1002.
void serve_ask_detail(httplib::Response& res, const std::string& id) {
  if (g_state.scenario("api-detail") == "mismatch")
    return res.set_content(read_text(fs::path(NIVRA_FAKE_MARKET_VECTORS) / "selling_bidding_detail_mismatch.json"),
                           "application/json");
  if (!account_rows() && id == "1002")
    return res.set_content(read_text(fs::path(NIVRA_FAKE_MARKET_VECTORS) / "selling_bidding_detail_1002.json"),
                           "application/json");
  std::optional<ordered> found;
  each_row(0, kSellingCount, [&](const ordered& row) {
    if (!names(row, "ask_id", id)) return false;
    found = row;
    return true;
  });
  if (!found) return void(res.status = 404);
  // A generated ask made from the fixture's ask 1002 has that ask's detail, which
  // names the product its list row leaves out, under its own number.
  if (account_rows()) {
    const auto& f = fixtures()[0];
    const std::size_t number = std::stoull(id);
    if (number >= kGeneratedBase && number < 2 * kGeneratedBase && !f.rows.empty() &&
        row_ask_number(f.rows[(number - kGeneratedBase) % f.rows.size()]) == "1002") {
      auto detail = ordered::parse(read_text(fs::path(NIVRA_FAKE_MARKET_VECTORS) / "selling_bidding_detail_1002.json"));
      detail["data"]["id"] = number;
      return res.set_content(detail.dump(), "application/json");
    }
  }
  ordered data{{"id", std::stoull(id)}};
  for (const char* key : {"product", "option", "status", "price"})
    if (found->contains(key)) data[key] = (*found)[key];
  res.set_content(ordered{{"data", data}}.dump(), "application/json");
}

// "/api/seller/inventory/items/<id>/": the item as its list shows it, the row
// itself as the reply.
void serve_item_detail(httplib::Response& res, const std::string& id) {
  std::optional<ordered> found;
  each_row(kSellingCount, std::size(kCategories), [&](const ordered& row) {
    if (!names(row, "inventory_id", id) && !names(row, "id", id)) return false;
    found = row;
    return true;
  });
  if (!found) return void(res.status = 404);
  res.set_content(found->dump(), "application/json");
}

// "/api/fetch/products/<id>/<option>/transaction-history-summary": the other
// sellers' asks (two ordinary, one immediate-delivery), three buy bids (one a
// float without a fraction) and the latest sale. Scenarios (service
// "api-quote"): "no-bids" (an empty bid list), "bid-fraction" (a bid of 1.5),
// "asks-broken" (the asks' items not a list).
void serve_quote(httplib::Response& res) {
  const std::string scenario = g_state.scenario("api-quote");
  ordered asks = ordered::array({
      ordered{{"price", 129000}, {"quantity", 2}, {"is_immediate_delivery_item", false}},
      ordered{{"price", 131000}, {"quantity", 1}, {"is_immediate_delivery_item", false}},
      ordered{{"price", 125000}, {"quantity", 1}, {"is_immediate_delivery_item", true}},
  });
  ordered bids = ordered::array({ordered{{"price", 118000}}, ordered{{"price", 121000.0}}, ordered{{"price", 119000}}});
  if (scenario == "no-bids") bids = ordered::array();
  if (scenario == "bid-fraction") bids.push_back(ordered{{"price", 1.5}});
  ordered history{{"asks", {{"items", scenario == "asks-broken" ? ordered("none") : asks}}},
                  {"bids", {{"items", bids}}},
                  {"sales", {{"items", ordered::array({ordered{{"price", 127000}, {"date", "2024-03-01"}}})}}}};
  res.set_content(ordered{{"meta", {{"transaction_history", history}}}}.dump(), "application/json");
}

// A body that never ends: `size` bytes of JSON-looking text are announced (or
// not), the first of them sent, then the reply stalls until released.
void endless_body(httplib::Response& res, bool declared) {
  auto provide = [](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= kOverCap) {
      g_state.stall();
      return false;
    }
    std::string piece = offset == 0 ? std::string("{\"items\":[") : std::string();
    piece.resize(std::min<std::size_t>(16'384, kOverCap - offset), ' ');
    return sink.write(piece.data(), piece.size());
  };
  if (declared) {
    res.set_content_provider(4 * kOverCap, "application/json",
                             [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= 16'384) {
                                 g_state.stall();
                                 return false;
                               }
                               return provide(offset, sink);
                             });
  } else {
    res.set_chunked_content_provider("application/json", provide);
  }
}

bool authorized(const httplib::Request& req) {
  return req.get_header_value("Authorization") == "Bearer " + kream_token() &&
         req.get_header_value("X-Kream-Device-Id") == std::string("web;") + kKreamDeviceId;
}

// Answers a seller read with the scenario's reply; false when the scenario
// leaves the ordinary reply to the caller.
bool seller_scenario(httplib::Response& res) {
  const std::string scenario = g_state.scenario("api-seller");
  std::smatch m;
  if (scenario == "429-seconds" || scenario == "429-date" || scenario == "429-none") {
    res.status = 429;
    if (scenario == "429-seconds") res.set_header("Retry-After", "120");
    if (scenario == "429-date") res.set_header("Retry-After", kRetryDate);
    res.set_content(R"({"code":"too_many_requests"})", "application/json");
  } else if (scenario == "302-login") {
    res.set_redirect(g_state.origin(kWebHost) + "/login", 302);
  } else if (scenario == "302-same-site") {
    res.set_redirect("/my/inventory", 302);
  } else if (std::regex_match(scenario, m, std::regex("[1-9][0-9]{2}"))) {
    res.status = std::stoi(scenario);
    if (res.status != 204 && res.status != 304) res.set_content(R"({"error":{"code":1,"detail":"x"}})", "application/json");
  } else if (scenario == "over-cap" || scenario == "over-cap-declared") {
    endless_body(res, scenario == "over-cap-declared");
  } else if (scenario == "slow") {
    g_state.stall();
    res.status = 504;
  } else {
    return false;
  }
  return true;
}

// The next access token, handed out on this reply; the old one is refused from now on.
void rotate_token(httplib::Response& res) {
  {
    std::lock_guard lock(g_state.mutex);
    ++g_state.token_generation;
  }
  std::string attrs = std::string("; Domain=") + kWebHost + "; Path=/; Max-Age=86400; Secure; HttpOnly";
  res.set_header("Set-Cookie", "_token.local.p-2=" + kream_token() + attrs);
}

void serve_seller(const httplib::Request& req, httplib::Response& res) {
  std::smatch m;
  const auto category = category_of(req);
  const bool ask_detail = std::regex_match(req.path, m, std::regex("/api/m/asks/([0-9]{1,19})"));
  std::smatch item;
  const bool item_detail =
      !category && std::regex_match(req.path, item, std::regex("/api/seller/inventory/items/([A-Za-z0-9._-]{1,64})/"));
  const bool quote =
      std::regex_match(req.path, std::regex("/api/fetch/products/[0-9]{1,19}/[^/]{1,200}/transaction-history-summary"));
  if (!category && !ask_detail && !item_detail && !quote) return void(res.status = 404);
  if (!authorized(req)) return void(res.status = 401);
  if (seller_scenario(res)) return;
  if (g_state.scenario("api-seller") == "rotate-cookie") rotate_token(res);
  if (category) return serve_list(req, res, *category);
  if (ask_detail) return serve_ask_detail(res, m[1]);
  if (quote) return serve_quote(res);
  serve_item_detail(res, item[1]);
}

// "/api/users/me" without a request key: the account reply with the seller's
// default shipping address and memo. Scenarios (service "api-account"):
// "no-address" (no shipping address), "other-user" (another account's reply).
void serve_account(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req)) return void(res.status = 401);
  const std::string scenario = g_state.scenario("api-account");
  ordered reply{{"user", {{"id", scenario == "other-user" ? kOtherUserId : kKreamUserId},
                          {"email", "seller@example.test"}}}};
  if (scenario != "no-address")
    reply["shipping_address"] = {{"id", 3101}, {"name", "김판매"}, {"phone", "010-0000-4242"}};
  reply["default_shipping_memo"] = {
      {"id", "77"}, {"shipping_memo_type", 1}, {"description", "문 앞에 놓아 주세요"}, {"is_default", nullptr}};
  res.set_content(reply.dump(), "application/json");
}

void serve_me(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("request_key").empty()) return serve_account(req, res);
  bool is_authorized = authorized(req);
  std::string scenario = g_state.scenario("api-me");
  if (scenario == "default" && g_state.scenario("api-seller") == "other-account") scenario = "other-account";
  if (scenario == "default" && !is_authorized) {
    const std::uint64_t extra = nivra::fakes::fake_kream_extra_session_user(
        req.get_header_value("Authorization"), req.get_header_value("X-Kream-Device-Id"), kKreamDeviceId, kKreamUserId);
    if (extra != 0) return res.set_content(json{{"user", {{"id", extra}}}}.dump(), "application/json");
    scenario = "401";
  }
  std::smatch m;
  std::string id = std::to_string(kKreamUserId);
  if (scenario == "default") {
    res.set_content(json{{"user", {{"id", kKreamUserId}}}}.dump(), "application/json");
  } else if (scenario == "other-account") {
    // Signed in, but to another marketplace account than before.
    if (!is_authorized) return void(res.status = 401);
    res.set_content(json{{"user", {{"id", kOtherUserId}}}}.dump(), "application/json");
  } else if (scenario == "id-text") {
    res.set_content(R"({"user":{"id":")" + id + R"("}})", "application/json");
  } else if (scenario == "root-id") {
    res.set_content(R"({"id":)" + id + "}", "application/json");
  } else if (scenario == "not-json") {
    res.set_content("<html>maintenance</html>", "text/html");
  } else if (scenario == "429") {
    res.status = 429;
    res.set_header("Retry-After", "7");
    res.set_content("{}", "application/json");
  } else if (scenario == "302") {
    res.set_redirect(g_state.origin(kWebHost) + "/login", 302);
  } else if (std::regex_match(scenario, m, std::regex("[45][0-9]{2}"))) {
    res.status = std::stoi(scenario);
    res.set_content("{}", "application/json");
  } else if (std::regex_match(scenario, m, std::regex("size-([0-9]+)"))) {
    // A valid reply padded with blanks to exactly the asked size.
    std::string body = json{{"user", {{"id", kKreamUserId}}}}.dump();
    body.resize(std::max<std::size_t>(body.size(), std::stoull(m[1])), ' ');
    res.set_content(body, "application/json");
  } else {
    res.status = 500;
  }
}

}  // namespace

void serve_api(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", g_state.origin(kWebHost));
  res.set_header("Access-Control-Expose-Headers", "Retry-After");
  res.set_header("Vary", "Origin");
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET");
    res.set_header("Access-Control-Allow-Headers",
                   "authorization, x-kream-api-version, x-kream-web-build-version, "
                   "x-kream-web-request-secret, x-kream-client-datetime, x-kream-device-id");
    res.set_header("Access-Control-Max-Age", "0");
    return;
  }
  if (req.method != "GET") return void(res.status = 404);
  if (req.path == "/api/users/me") return serve_me(req, res);
  serve_seller(req, res);
}

}  // namespace nivra::fakes::peers
