#include "product/product_commands.hpp"
#include "command/command_handler.hpp"

#include <thread>

#include "connection/connection_binding.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/text.hpp"
#include "product/photo_url_cache.hpp"
#include "product/product_options_page.hpp"
#include "product/product_search_page.hpp"

namespace nivra::app {

namespace {

using K = ProductReadFailureKind;
using base::JsonReader;
using base::MemberPresence;
using base::RecordMember;
using base::RecordSpec;
using namespace std::chrono_literals;

constexpr auto kBrowserLockPoll = 10ms;

struct SearchRequest {
  std::string workspace;
  std::string keyword;
};
struct OptionsRequest {
  std::string workspace;
  std::string product_id;
};

constexpr RecordMember<SearchRequest> kSearchMembers[] = {
    {"workspace", MemberPresence::kRequired, [](JsonReader& r, SearchRequest& x) { return base::json_read_into(r, x.workspace); }},
    {"keyword", MemberPresence::kRequired, [](JsonReader& r, SearchRequest& x) { return base::json_read_into(r, x.keyword); }},
};
constexpr RecordSpec<SearchRequest> kSearch{"KreamProductSearchRequest", kSearchMembers, {}};

constexpr RecordMember<OptionsRequest> kOptionsMembers[] = {
    {"workspace", MemberPresence::kRequired, [](JsonReader& r, OptionsRequest& x) { return base::json_read_into(r, x.workspace); }},
    {"productId", MemberPresence::kRequired, [](JsonReader& r, OptionsRequest& x) { return base::json_read_into(r, x.product_id); }},
};
constexpr RecordSpec<OptionsRequest> kOptions{"KreamProductOptionsRequest", kOptionsMembers, {}};

// The binding the body may use: present, of this connection, and passing its check.
const CheckedBinding* usable_binding(ConnectionState& connection, const CommandAuth& binding) {
  if (!binding || binding->state.get() != &connection || !connection_binding_check(*binding)) return nullptr;
  return &*binding;
}

// Passes `result` on while the binding still holds; otherwise the result is dropped.
template <class T>
ProductRead<T> binding_guard(const CheckedBinding& binding, ProductRead<T> result) {
  if (!connection_binding_check(binding)) return product_fail(K::kNotConnected);
  return result;
}

// Runs `read(session, origins, stop)` with the work lock and then the browser lock
// held, as one command of its kind at a time.
template <class T, class Read>
ProductRead<T> with_browser(ConnectionState& connection, const CheckedBinding& binding, Read&& read) {
  WorkLockGuard work = connection_work_lock_acquire(connection.work_lock, kProductWorkLockWait);
  if (!work.acquired()) return product_fail(K::kBusy);
  const std::uint64_t ticket = work.ticket();
  const ProductStopTest stop = [&connection, &binding, ticket] {
    return binding.stop_flag->load() || !connection_ticket_current(connection, ticket);
  };
  ProductRead<T> result = product_fail(K::kBusy);
  {
    const auto deadline = std::chrono::steady_clock::now() + kProductBrowserLockWait;
    std::optional<base::Guarded<BrowserHolder>::Guard> holder;
    for (;;) {
      if (auto taken = connection.browser.try_lock(); taken && !taken->poisoned()) {
        holder.emplace(std::move(*taken));
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline || stop()) break;
      std::this_thread::sleep_for(kBrowserLockPoll);
    }
    if (holder) {
      ChromeSession* session = (*holder)->driver.get();
      if (!session || !chrome_driver_alive(*session)) {
        result = product_fail(K::kNotConnected);
      } else {
        result = read(*session, connection.launch_options.origins, stop);
      }
    }
  }
  result = binding_guard(binding, std::move(result));
  work.release();
  return result;
}

std::string candidate_json(const ProductCandidate& c) {
  using base::json_quote;
  return "{\"productId\":" + json_quote(c.product_id) + ",\"name\":" + json_quote(c.name) +
         ",\"nameKo\":" + json_quote(c.name_ko) + ",\"nameEn\":" + json_quote(c.name_en) +
         ",\"brand\":" + json_quote(c.brand) + ",\"modelNo\":" + json_quote(c.model_no) +
         ",\"image\":" + (c.image ? json_quote(*c.image) : std::string("null")) + ",\"url\":" + json_quote(c.url) + "}";
}

std::string size_json(const SizeOption& s) {
  using base::json_quote;
  return "{\"size\":" + json_quote(s.size) +
         ",\"optionId\":" + (s.option_id ? std::to_string(*s.option_id) : std::string("null")) +
         ",\"productId\":" + json_quote(s.product_id) + ",\"key\":" + json_quote(s.key) +
         ",\"name\":" + json_quote(s.name) + ",\"nameDisplay\":" + json_quote(s.name_display) +
         ",\"displayOrder\":" + std::to_string(s.display_order) + "}";
}

template <class T, class F>
std::string json_list(const std::vector<T>& items, F&& write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + write(items[i]);
  return out + "]";
}

// The frame both commands share, up to the body.
template <class Request, class Run>
base::Result<std::string> command_frame(const CommandAuth& auth, const std::shared_ptr<ConnectionState>& connection,
                                        std::string_view payload_json, const RecordSpec<Request>& spec, Run&& run) {
  if (auth)
    if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  auto request = base::json_read_record_text(payload_json, spec);
  if (!request) return std::unexpected(invalid_input());
  if (auto ok = base::workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  if (!connection) return std::unexpected(internal_error());
  return run_blocking_body([&]() -> base::Result<std::string> { return run(*request); }, internal_error());
}

}  // namespace

ErrorReply product_read_error(const ProductReadFailure& failure) {
  switch (failure.kind) {
    case K::kNotConnected:
    case K::kStopped: return auth_required();
    case K::kBusy: return work_busy();
    case K::kInvalidInput: return invalid_input();
    case K::kRateLimited:
      return {"SEARCH_RATE_LIMITED",
              "KREAM이 잠시 쉬어 달라고 해서 상품 읽기를 멈췄습니다. 잠시 뒤에 다시 시도하거나 직접 입력해 주세요."};
    case K::kWrongPage:
      return {"SEARCH_PAGE",
              "로그인한 KREAM 창이 KREAM 화면이 아니어서 상품을 읽지 못했습니다. KREAM 창을 그대로 두고 다시 "
              "시도하거나 직접 입력해 주세요."};
    case K::kNoReply:
      return {"SEARCH_NETWORK", "KREAM에서 응답을 받지 못했습니다. 잠시 뒤에 다시 시도하거나 직접 입력해 주세요."};
    case K::kRefused:
    case K::kLoginRequired:
      return {"SEARCH_REFUSED",
              "KREAM이 상품 읽기 요청을 받아 주지 않았습니다. 잠시 뒤에 다시 시도하거나 직접 입력해 주세요."};
    case K::kUnreadable:
      return {"SEARCH_UNREADABLE", "KREAM 화면 모양이 달라 상품 정보를 읽지 못했습니다. 직접 입력으로 계속할 수 있습니다."};
  }
  return internal_error();
}

std::string product_search_reply_json(const ProductSearchReply& reply) {
  return "{\"keyword\":" + base::json_quote(reply.keyword) + ",\"candidates\":" +
         json_list(reply.candidates, candidate_json) + ",\"cached\":" + (reply.cached ? "true" : "false") + "}";
}

std::string product_options_reply_json(const ProductOptionsReply& reply) {
  return "{\"productId\":" + base::json_quote(reply.product_id) + ",\"sizes\":" + json_list(reply.sizes, size_json) +
         ",\"complete\":false,\"cached\":" + (reply.cached ? "true" : "false") +
         ",\"inventory\":" + base::json_quote(inventory_state_text(reply.inventory)) + "}";
}

std::vector<std::pair<std::string, std::string>> search_photo_url_pairs(const std::vector<ProductCandidate>& candidates) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : candidates) {
    if (!c.image) continue;
    std::string url = c.image->substr(0, c.image->find('?'));
    if (!url.empty()) pairs.emplace_back(c.product_id, std::move(url));
  }
  return pairs;
}

void product_photo_url_handoff(ConnectionState& connection, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (auto dir = connection_data_dir(connection)) (void)product_photo_url_upsert(*dir / kPhotoUrlStoreFile, pairs, true);
}

ProductRead<ProductSearchReply> kream_product_search_run(ProductReadState& state, ConnectionState& connection,
                                                         const CommandAuth& binding, std::string_view keyword_text) {
  const std::string keyword(base::trim_white_space(keyword_text));
  const auto chars = base::char_count(keyword);
  if (!chars || *chars < 1 || *chars > kKeywordMaxChars || !base::free_of_controls(keyword))
    return product_fail(K::kInvalidInput);
  const CheckedBinding* bound = usable_binding(connection, binding);
  if (!bound) return product_fail(K::kNotConnected);
  if (auto hit = product_search_cache_get(state, keyword))
    return binding_guard(*bound, ProductRead<ProductSearchReply>(ProductSearchReply{keyword, std::move(*hit), true}));
  if (!connection_binding_check(*bound)) return product_fail(K::kNotConnected);
  auto candidates = with_browser<std::vector<ProductCandidate>>(
      connection, *bound, [&](const ChromeSession& session, const OriginTable& origins, const ProductStopTest& stop) {
        return kream_search_page_parse(state, session, origins, keyword, stop);
      });
  if (!candidates) return std::unexpected(candidates.error());
  if (auto pairs = search_photo_url_pairs(*candidates); !pairs.empty()) product_photo_url_handoff(connection, pairs);
  if (!candidates->empty()) product_search_cache_put(state, keyword, *candidates);
  return ProductSearchReply{keyword, std::move(*candidates), false};
}

ProductRead<ProductOptionsReply> kream_product_options_run(ProductReadState& state, ConnectionState& connection,
                                                           const CommandAuth& binding, std::string_view product_id) {
  const auto id = base::decimal_id_u64(product_id);
  if (!id) return product_fail(K::kInvalidInput);
  const CheckedBinding* bound = usable_binding(connection, binding);
  if (!bound) return product_fail(K::kNotConnected);
  const std::string id_text = std::to_string(*id);
  if (auto hit = product_options_cache_get(state, *id))
    return binding_guard(*bound, ProductRead<ProductOptionsReply>(
                                     ProductOptionsReply{id_text, std::move(hit->sizes), true, hit->inventory}));
  if (!connection_binding_check(*bound)) return product_fail(K::kNotConnected);
  using Read = std::pair<std::vector<SizeOption>, InventoryState>;
  auto read = with_browser<Read>(
      connection, *bound, [&](const ChromeSession& session, const OriginTable& origins, const ProductStopTest& stop) {
        return kream_product_options_read(state, session, origins, *id, stop);
      });
  if (!read) return std::unexpected(read.error());
  if (read->second != InventoryState::kUnread) product_options_cache_put(state, *id, {read->first, read->second});
  return ProductOptionsReply{id_text, std::move(read->first), false, read->second};
}

base::Result<std::string> kream_product_search(const CommandAuth& auth,
                                               const std::shared_ptr<ConnectionState>& connection,
                                               std::string_view payload_json, ProductReadState& state) {
  return command_frame(auth, connection, payload_json, kSearch,
                       [&](const SearchRequest& request) -> base::Result<std::string> {
                         auto reply = kream_product_search_run(state, *connection, auth, request.keyword);
                         if (!reply) return std::unexpected(product_read_error(reply.error()));
                         return product_search_reply_json(*reply);
                       });
}

base::Result<std::string> kream_product_options(const CommandAuth& auth,
                                                const std::shared_ptr<ConnectionState>& connection,
                                                std::string_view payload_json, ProductReadState& state) {
  return command_frame(auth, connection, payload_json, kOptions,
                       [&](const OptionsRequest& request) -> base::Result<std::string> {
                         auto reply = kream_product_options_run(state, *connection, auth, request.product_id);
                         if (!reply) return std::unexpected(product_read_error(reply.error()));
                         return product_options_reply_json(*reply);
                       });
}

namespace {

base::Result<std::string> search_body(CommandContext& c) {
  auto connection = c.states.get<ConnectionState>(StateSlot::connection);
  if (!connection) return std::unexpected(internal_error());
  return kream_product_search(c.auth, connection, c.payload);
}

base::Result<std::string> options_body(CommandContext& c) {
  auto connection = c.states.get<ConnectionState>(StateSlot::connection);
  if (!connection) return std::unexpected(internal_error());
  return kream_product_options(c.auth, connection, c.payload);
}

constexpr CommandHandler kProductHandlers[] = {
    {"kream_product_search", search_body},
    {"kream_product_options", options_body},
};

}  // namespace

std::span<const CommandHandler> product_handlers() { return kProductHandlers; }

}  // namespace nivra::app
