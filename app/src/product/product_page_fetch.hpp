#pragma once
// The in-page page fetch: one ordinary marketplace web page (HTML) read by the
// signed-in tab of the controlled browser through an async WebDriver script, for
// the product search and the product options. Page fetches are paced process-wide
// (2 s after the previous page fetch or native marketplace read, and any pause the
// marketplace asked for), the page path is checked before anything is sent, and the
// script's reply becomes the page text or a ProductReadFailure.
//
// ProductReadState is the one process-wide record behind these reads: the pacing
// instants and the two short-lived reply caches of the product commands. Its clock
// and its sleep are injectable so that pacing is tested without waiting.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/chrome_session.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/guarded.hpp"
#include "browser/origins.hpp"
#include "market_read/request_clock.hpp"

namespace nivra::app {

enum class ProductReadFailureKind : std::uint8_t {
  kNotConnected,   // no usable browser session or connection binding
  kBusy,           // the work lock or the browser could not be had in time
  kInvalidInput,   // keyword, product id or page path refused before sending
  kStopped,        // the caller's stop test turned true
  kRateLimited,    // the marketplace asked for a pause (`wait` holds what is left of it)
  kWrongPage,      // the tab is not on the marketplace web origin, or still loading
  kNoReply,        // transport failure, WebDriver error, the page's own fetch failed
  kRefused,        // another status than 200, left the origin, or ended on another path
  kLoginRequired,  // the marketplace sent the fetch to its login page
  kUnreadable,     // too large, no text, or not in the expected shape
};

struct ProductReadFailure {
  ProductReadFailureKind kind = ProductReadFailureKind::kNoReply;
  std::chrono::nanoseconds wait{0};  // kRateLimited only
  friend bool operator==(const ProductReadFailure&, const ProductReadFailure&) = default;
};

template <class T>
using ProductRead = std::expected<T, ProductReadFailure>;

inline std::unexpected<ProductReadFailure> product_fail(ProductReadFailureKind kind,
                                                        std::chrono::nanoseconds wait = {}) {
  return std::unexpected(ProductReadFailure{kind, wait});
}

// Answers true when the work must stop (a stop flag, a lost work ticket).
using ProductStopTest = std::function<bool()>;

// The program's one request clock (market_read): the in-page search fetch paces
// against the last marketplace request of any kind and stamps both marks.
using SharedRequestClock = RequestClock;
SharedRequestClock& shared_request_clock();

// One product id's size option (see product_options_page) and a product search
// candidate (see product_search_page), kept here because the caches hold them.
struct ProductCandidate {
  std::string product_id;
  std::string name;
  std::string name_ko;
  std::string name_en;
  std::string brand;
  std::string model_no;
  std::optional<std::string> image;
  std::string url;
  friend bool operator==(const ProductCandidate&, const ProductCandidate&) = default;
};

struct SizeOption {
  std::string size;
  std::optional<std::uint64_t> option_id;
  std::string product_id;
  std::string key;
  std::string name;
  std::string name_display;
  std::uint64_t display_order = 0;
  std::int64_t order_key = 0;  // for sorting only; never written
  friend bool operator==(const SizeOption&, const SizeOption&) = default;
};

enum class InventoryState : std::uint8_t { kNotNeeded, kRead, kUnread };
std::string_view inventory_state_text(InventoryState state);

inline constexpr std::size_t kProductCacheEntries = 64;
inline constexpr std::chrono::seconds kProductCacheMaxAge{299};  // whole seconds of age still served

struct ProductOptionsEntry {
  std::vector<SizeOption> sizes;
  InventoryState inventory = InventoryState::kNotNeeded;
};

struct ProductReadValues {
  std::optional<base::MonotonicClock::time_point> last_page_fetch;
  std::optional<base::MonotonicClock::time_point> blocked_until;
  std::map<std::string, std::pair<base::MonotonicClock::time_point, std::vector<ProductCandidate>>> search_cache;
  std::map<std::uint64_t, std::pair<base::MonotonicClock::time_point, ProductOptionsEntry>> options_cache;
};

// The pacing values and the caches behind one mutex (a poisoned one is used as it
// stands), with the clock, the sleep and the shared request clock the reads use.
struct ProductReadState {
  base::Guarded<ProductReadValues> values;
  const base::MonotonicClock* clock = &base::system_monotonic_clock();
  // Sleeps the given time (pacing slices of at most 100 ms, login waits of 50 ms).
  std::function<void(std::chrono::nanoseconds)> sleep;
  SharedRequestClock* request_clock = &shared_request_clock();
  ProductReadState();
};
// The process's one state; lives until the process ends.
ProductReadState& product_read_state();

// Search cache: the stored candidates while their age in whole seconds is at most
// 299; an insert into a full cache (64) first removes the entry stored earliest.
std::optional<std::vector<ProductCandidate>> product_search_cache_get(ProductReadState& state,
                                                                     const std::string& keyword);
void product_search_cache_put(ProductReadState& state, const std::string& keyword,
                              std::vector<ProductCandidate> candidates);
std::optional<ProductOptionsEntry> product_options_cache_get(ProductReadState& state, std::uint64_t product_id);
void product_options_cache_put(ProductReadState& state, std::uint64_t product_id, ProductOptionsEntry entry);

// The end of an in-page page fetch (sets the search mark and the request mark);
// and the request mark of any other marketplace request.
void kream_page_fetch_mark(SharedRequestClock& clock, base::MonotonicClock::time_point at);
void kream_read_request_mark(SharedRequestClock& clock, base::MonotonicClock::time_point at);
// The last marketplace request; none when none was recorded or its lock is poisoned.
std::optional<base::MonotonicClock::time_point> kream_read_request_last(SharedRequestClock& clock);

inline constexpr std::chrono::seconds kPageFetchSpacing{2};
inline constexpr std::chrono::seconds kPageFetchLongestPause{8};
inline constexpr std::uint64_t kPageBodyLimit = 6'000'000;
inline constexpr std::uint64_t kPageReplyCap = 24'000'000;

// Waits until a page fetch may start: while a pause is pending, up to 8 s of it is
// waited (more: kRateLimited with the remaining time, at once); otherwise until 2 s
// after the later of the last page fetch and the last native read request. Sleeps in
// slices of at most 100 ms and runs `stop` after each (kStopped). Records nothing.
ProductRead<void> page_fetch_pace(ProductReadState& state, const ProductStopTest& stop);

// Records the end of a sent page fetch: the shared clock, the last page fetch, and
// for kRateLimited a pause until now + its wait.
void page_fetch_record(ProductReadState& state, const ProductRead<std::string>& outcome);

// "/search?keyword=" with one or more of A-Z a-z 0-9 % - . / _ ~, or "/products/" or
// "/inventory/" followed by a decimal id.
bool page_path_valid(std::string_view path);

// True for "/login" and paths beginning "/login/".
bool search_path_is_login(std::string_view path);

// The pause a "Retry-After" text asks for: none gives 60 s; digits (a leading "+"
// allowed) that many seconds; an HTTP date its distance from `now` (5 s when not
// ahead); anything else 60 s; held within 5 s and 300 s.
std::chrono::nanoseconds retry_after_wait(std::optional<std::string_view> text,
                                          const base::WallClock& now = base::system_wall_clock());

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as epoch seconds; none otherwise.
std::optional<std::int64_t> http_date_seconds(std::string_view text);

// The page script (credentials omitted, redirects followed) or, for inventory, the
// inventory page script (same-origin credentials, redirects not followed), with the
// web origin of `origins` as the page guard. Arguments: path, byte limit, callback.
std::string kream_page_script(const OriginTable& origins, bool inventory);

// Reads the WebDriver reply of the page script for `requested_path`: the page text,
// or the failure the script reported (see the .cpp for the table).
ProductRead<std::string> kream_page_fetch_reply_parse(std::string_view body, std::string_view requested_path,
                                                      const base::WallClock& now = base::system_wall_clock());

// Fetches the page at `path` in the session's tab: stop test, pacing, path check,
// stop test, session check, script timeout 20 s, the script (request 25 s, reply
// capped at 24,000,000 bytes), script timeout back to 5 s, one "page-html" trace
// line, stop test, reply parse. Every outcome after the pacing is recorded.
ProductRead<std::string> kream_page_fetch_script(ProductReadState& state, const ChromeSession& session,
                                                 const OriginTable& origins, std::string_view path,
                                                 const ProductStopTest& stop);

}  // namespace nivra::app
