#include "product/product_page_fetch.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_trace.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"

namespace nivra::app {

namespace {

using K = ProductReadFailureKind;
using Clock = base::MonotonicClock;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr auto kPaceSlice = 100ms;
constexpr auto kScriptTimeoutDuring = 20000;
constexpr auto kScriptTimeoutAfter = 5000;
constexpr auto kScriptRequestTimeout = std::chrono::seconds(25);

template <class K2, class V>
void cache_put(std::map<K2, std::pair<Clock::time_point, V>>& cache, const K2& key, V value, Clock::time_point now) {
  if (cache.size() >= kProductCacheEntries) {
    auto oldest = std::min_element(cache.begin(), cache.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    cache.erase(oldest);
  }
  cache.insert_or_assign(key, std::pair{now, std::move(value)});
}

template <class K2, class V>
std::optional<V> cache_get(const std::map<K2, std::pair<Clock::time_point, V>>& cache, const K2& key,
                           Clock::time_point now) {
  auto it = cache.find(key);
  if (it == cache.end()) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first) > kProductCacheMaxAge)
    return std::nullopt;
  return it->second.second;
}

bool search_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("%-./_~").find(c) != std::string_view::npos;
}

// ---- HTTP dates ----

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

std::optional<unsigned> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::optional<unsigned> month_of(std::string_view text) {
  for (unsigned i = 0; i < 12; ++i)
    if (kMonths[i] == text) return i + 1;
  return std::nullopt;
}

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), text) != std::end(names);
}

// "HH:MM:SS" as seconds of the day.
std::optional<std::int64_t> clock_of(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto h = digits(text.substr(0, 2)), m = digits(text.substr(3, 2)), s = digits(text.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

std::optional<std::int64_t> date_seconds(std::int64_t year, unsigned month, unsigned day, std::int64_t time) {
  if (day < 1 || day > base::days_in_month(year, month)) return std::nullopt;
  return base::days_from_civil({year, month, day}) * base::kSecondsPerDay + time;
}

}  // namespace

std::string_view inventory_state_text(InventoryState state) {
  switch (state) {
    case InventoryState::kNotNeeded: return "notNeeded";
    case InventoryState::kRead: return "read";
    case InventoryState::kUnread: return "unread";
  }
  return "unread";
}

SharedRequestClock& shared_request_clock() { return request_clock(); }

ProductReadState::ProductReadState()
    : sleep([](nanoseconds d) { std::this_thread::sleep_for(d); }) {}

ProductReadState& product_read_state() {
  static ProductReadState state;
  return state;
}

std::optional<std::vector<ProductCandidate>> product_search_cache_get(ProductReadState& state,
                                                                     const std::string& keyword) {
  auto now = state.clock->now();
  return cache_get(state.values.lock_any()->search_cache, keyword, now);
}

void product_search_cache_put(ProductReadState& state, const std::string& keyword,
                              std::vector<ProductCandidate> candidates) {
  auto now = state.clock->now();
  cache_put(state.values.lock_any()->search_cache, keyword, std::move(candidates), now);
}

std::optional<ProductOptionsEntry> product_options_cache_get(ProductReadState& state, std::uint64_t product_id) {
  auto now = state.clock->now();
  return cache_get(state.values.lock_any()->options_cache, product_id, now);
}

void product_options_cache_put(ProductReadState& state, std::uint64_t product_id, ProductOptionsEntry entry) {
  auto now = state.clock->now();
  cache_put(state.values.lock_any()->options_cache, product_id, std::move(entry), now);
}

void kream_page_fetch_mark(SharedRequestClock& clock, Clock::time_point at) { last_search_stamp(clock, at); }

void kream_read_request_mark(SharedRequestClock& clock, Clock::time_point at) { last_request_stamp(clock, at); }

std::optional<Clock::time_point> kream_read_request_last(SharedRequestClock& clock) {
  auto last = request_instant_read(clock.last_request_at);
  return last ? *last : std::nullopt;
}

ProductRead<void> page_fetch_pace(ProductReadState& state, const ProductStopTest& stop) {
  for (;;) {
    nanoseconds wait{0};
    {
      const auto native = kream_read_request_last(*state.request_clock);
      auto values = state.values.lock_any();
      const auto now = state.clock->now();
      std::optional<Clock::time_point> last = values->last_page_fetch;
      if (native && (!last || *native > *last)) last = native;
      if (values->blocked_until && *values->blocked_until > now) {
        wait = *values->blocked_until - now;
        if (wait > kPageFetchLongestPause) return product_fail(K::kRateLimited, wait);
      } else if (last && now < *last + kPageFetchSpacing) {
        wait = *last + kPageFetchSpacing - now;
      }
    }
    if (wait <= nanoseconds::zero()) return {};
    state.sleep(std::min<nanoseconds>(wait, kPaceSlice));
    if (stop && stop()) return product_fail(K::kStopped);
  }
}

void page_fetch_record(ProductReadState& state, const ProductRead<std::string>& outcome) {
  const auto now = state.clock->now();
  kream_page_fetch_mark(*state.request_clock, now);
  auto values = state.values.lock_any();
  values->last_page_fetch = now;
  if (!outcome && outcome.error().kind == K::kRateLimited) values->blocked_until = now + outcome.error().wait;
}

bool page_path_valid(std::string_view path) {
  constexpr std::string_view kSearch = "/search?keyword=", kProducts = "/products/", kInventory = "/inventory/";
  if (path.starts_with(kSearch)) {
    auto keyword = path.substr(kSearch.size());
    return !keyword.empty() && std::all_of(keyword.begin(), keyword.end(), search_char);
  }
  if (path.starts_with(kProducts)) return base::decimal_id_u64(path.substr(kProducts.size())).has_value();
  if (path.starts_with(kInventory)) return base::decimal_id_u64(path.substr(kInventory.size())).has_value();
  return false;
}

bool search_path_is_login(std::string_view path) { return path == "/login" || path.starts_with("/login/"); }

std::optional<std::int64_t> http_date_seconds(std::string_view t) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (t.size() == 29 && t[3] == ',' && t[4] == ' ' && t[7] == ' ' && t[11] == ' ' && t[16] == ' ' && t[25] == ' ' &&
      t.substr(26) == "GMT" && one_of(t.substr(0, 3), kDays)) {
    auto day = digits(t.substr(5, 2));
    auto month = month_of(t.substr(8, 3));
    auto year = digits(t.substr(12, 4));
    auto time = clock_of(t.substr(17, 8));
    if (day && month && year && time) return date_seconds(*year, *month, *day, *time);
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (auto comma = t.find(", "); comma != std::string_view::npos && one_of(t.substr(0, comma), kLongDays)) {
    auto rest = t.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest[18] != ' ' ||
        rest.substr(19) != "GMT")
      return std::nullopt;
    auto day = digits(rest.substr(0, 2));
    auto month = month_of(rest.substr(3, 3));
    auto yy = digits(rest.substr(7, 2));
    auto time = clock_of(rest.substr(10, 8));
    if (!day || !month || !yy || !time) return std::nullopt;
    return date_seconds(*yy < 70 ? 2000 + *yy : 1900 + *yy, *month, *day, *time);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[19] == ' ' && one_of(t.substr(0, 3), kDays)) {
    auto month = month_of(t.substr(4, 3));
    auto day_text = t.substr(8, 2);
    if (day_text[0] == ' ') day_text.remove_prefix(1);
    auto day = digits(day_text);
    auto time = clock_of(t.substr(11, 8));
    auto year = digits(t.substr(20, 4));
    if (day && month && year && time) return date_seconds(*year, *month, *day, *time);
  }
  return std::nullopt;
}

std::chrono::nanoseconds retry_after_wait(std::optional<std::string_view> text, const base::WallClock& now) {
  constexpr nanoseconds kDefault = 60s, kLeast = 5s, kMost = 300s;
  nanoseconds wait = kDefault;
  if (text) {
    auto t = base::trim_white_space(*text);
    auto number = t.starts_with('+') ? t.substr(1) : t;
    if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t seconds = 0;
      for (char c : number) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        if (seconds > 300) break;  // held to 300 s below anyway
      }
      wait = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 301)));
    } else if (auto at = http_date_seconds(t)) {
      const auto reading = now.now();
      const nanoseconds when = std::chrono::seconds(*at);
      const nanoseconds current = std::chrono::seconds(reading.seconds) + nanoseconds(reading.nanos);
      wait = when > current ? when - current : kLeast;
    }
  }
  return std::clamp(wait, kLeast, kMost);
}

std::string kream_page_script(const OriginTable& origins, bool inventory) {
  const std::string origin = base::json_quote(origins.web_origin);
  std::string s =
      "const done=arguments[arguments.length-1],path=arguments[0],limit=arguments[1],origin=" + origin + ";"
      "const reply=o=>done(Object.assign({ok:false,reason:'',status:0,retryAfter:null,path:'',text:''},o));"
      "if(location.origin!==origin||!['interactive','complete'].includes(document.readyState)){reply({reason:'page'});return;}"
      "const controller=new AbortController(),timer=setTimeout(()=>controller.abort(),15000);"
      "const drop=r=>{try{if(r.body)r.body.cancel().catch(()=>{});}catch(e){}};"
      "fetch(path,{method:'GET',credentials:'" +
      std::string(inventory ? "same-origin" : "omit") + "',redirect:'" + (inventory ? "manual" : "follow") +
      "',signal:controller.signal,"
      "headers:{'Accept':'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'}})"
      ".then(async r=>{";
  if (inventory) s += "if(r.type==='opaqueredirect'){clearTimeout(timer);reply({reason:'login',status:r.status});return;}";
  s += "const status=r.status,retryAfter=r.headers.get('Retry-After'),final=new URL(r.url||location.href);"
       "if(final.origin!==origin){clearTimeout(timer);drop(r);reply({reason:'redirect',status});return;}"
       "if(status!==200){clearTimeout(timer);drop(r);reply({reason:'status',status,retryAfter,path:final.pathname});return;}"
       "const reader=r.body.getReader(),decoder=new TextDecoder('utf-8');let count=0,text='';"
       "for(;;){const {done:end,value}=await reader.read();if(end)break;count+=value.length;"
       "if(count>limit){reader.cancel().catch(()=>{});clearTimeout(timer);reply({reason:'limit',status});return;}"
       "text+=decoder.decode(value,{stream:true});}"
       "text+=decoder.decode();clearTimeout(timer);reply({ok:true,status,path:final.pathname,text});})"
       ".catch(()=>{clearTimeout(timer);reply({reason:'fetch'});});";
  return s;
}

ProductRead<std::string> kream_page_fetch_reply_parse(std::string_view body, std::string_view requested_path,
                                                      const base::WallClock& now) {
  auto tree = base::json_tree_parse(body, base::DuplicateKeys::kLastWins);
  if (!tree || !tree->is_object()) return product_fail(K::kNoReply);
  auto v = tree->find("value");
  if (v == tree->end() || !v->is_object() || v->contains("error")) return product_fail(K::kNoReply);
  const nlohmann::json& value = *v;
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const auto* ok = member("ok");
  const auto* status = member("status");
  const auto* path = member("path");
  auto status_is = [&](std::uint64_t want) {
    return status && status->is_number_integer() && status->get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(status->get<std::int64_t>()) == want;
  };
  if (ok && ok->is_boolean() && ok->get<bool>()) {
    if (path && path->is_string() && search_path_is_login(path->get_ref<const std::string&>()))
      return product_fail(K::kLoginRequired);
    if (!status_is(200)) return product_fail(K::kRefused);
    const std::string_view expected = requested_path.starts_with("/search?") ? "/search" : requested_path;
    if (!path || !path->is_string() || path->get_ref<const std::string&>() != expected)
      return product_fail(K::kRefused);
    const auto* text = member("text");
    if (!text || !text->is_string()) return product_fail(K::kUnreadable);
    return text->get<std::string>();
  }
  const auto* reason = member("reason");
  const std::string why = reason && reason->is_string() ? reason->get<std::string>() : std::string();
  if (why == "page") return product_fail(K::kWrongPage);
  if (why == "login") return product_fail(K::kLoginRequired);
  if (why == "limit") return product_fail(K::kUnreadable);
  if (why == "status") {
    if (!status_is(429)) return product_fail(K::kRefused);
    const auto* retry = member("retryAfter");
    std::optional<std::string_view> text;
    if (retry && retry->is_string()) text = retry->get_ref<const std::string&>();
    return product_fail(K::kRateLimited, retry_after_wait(text, now));
  }
  if (why == "redirect") return product_fail(K::kRefused);
  return product_fail(K::kNoReply);
}

namespace {

bool session_usable(const ChromeSession& session) { return !session.closed() && session.session_id().has_value(); }

// Steps from the path check to the parse; the caller records the outcome.
ProductRead<std::string> fetch_sent(const ChromeSession& session, const OriginTable& origins, std::string_view path,
                                    const ProductStopTest& stop) {
  if (!page_path_valid(path)) return product_fail(K::kInvalidInput);
  if (stop && stop()) return product_fail(K::kStopped);
  if (!session_usable(session)) return product_fail(K::kNotConnected);
  const nlohmann::json during{{"script", kScriptTimeoutDuring}};
  if (!webdriver_session_command(session, "POST", "/timeouts", &during, {})) return product_fail(K::kNoReply);
  auto execute = webdriver_session_path(session, "/execute/async");
  if (!session_usable(session) || !execute) return product_fail(K::kNotConnected);

  const bool inventory = path.starts_with("/inventory/");
  nlohmann::json body{{"script", kream_page_script(origins, inventory)},
                      {"args", nlohmann::json::array({std::string(path), kPageBodyLimit})}};
  const base::HttpRequest request = webdriver_script_request(session, *execute, body.dump(), kScriptRequestTimeout);
  ProductRead<std::string> bytes = product_fail(K::kNoReply);
  if (auto reply = session.driver_client().send(request); reply && reply->status() >= 200 && reply->status() <= 299) {
    auto read = http_body_read_capped(*reply, kPageReplyCap);
    if (read) {
      bytes = std::move(*read);
    } else if (chrome_failure_kind(read.error()) == ChromeFailureKind::kBodyTooLarge) {
      bytes = product_fail(K::kUnreadable);
    }
  }
  const nlohmann::json after{{"script", kScriptTimeoutAfter}};
  (void)webdriver_session_command(session, "POST", "/timeouts", &after, {});
  kream_trace_write("page-html", "GET", path, bytes ? "sent" : "ERR");
  if (!bytes) return bytes;
  if (stop && stop()) return product_fail(K::kStopped);
  return kream_page_fetch_reply_parse(*bytes, path);
}

}  // namespace

ProductRead<std::string> kream_page_fetch_script(ProductReadState& state, const ChromeSession& session,
                                                 const OriginTable& origins, std::string_view path,
                                                 const ProductStopTest& stop) {
  if (stop && stop()) return product_fail(K::kStopped);
  if (auto paced = page_fetch_pace(state, stop); !paced) return std::unexpected(paced.error());
  auto outcome = fetch_sent(session, origins, path, stop);
  page_fetch_record(state, outcome);
  return outcome;
}

}  // namespace nivra::app
