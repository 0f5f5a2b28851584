#include "market_read/request_step.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "browser/chrome_session.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/connection_chrome_page_read.hpp"
#include "browser/kream_trace.hpp"
#include "market_read/read_rate_event.hpp"
#include "market_read/read_reply_log.hpp"

namespace nivra::app {

using K = ChromeFailureKind;

namespace {

ReadFailure step_failure(const ReadIdentity& identity, K code, ReadClass read_class, int status = 0) {
  ReadFailure failure = read_failure_blank(identity, code);
  failure.read_class = read_class;
  failure.status = static_cast<std::uint16_t>(status < 0 ? 0 : status > 65'535 ? 65'535 : status);
  return failure;
}

K kind_or(const base::Error& error, K fallback) { return chrome_failure_kind(error).value_or(fallback); }

// A path that stays on the API host when appended to its origin: "/" first (never
// "//"), then visible ASCII without "\\" (which URL parsers may read as "/") or "#".
bool api_path_plain(std::string_view path) {
  if (!path.starts_with('/') || path.starts_with("//")) return false;
  for (unsigned char c : path)
    if (c <= 32 || c >= 127 || c == '\\' || c == '#') return false;
  return true;
}

// The session's client for the API origin: the one in the slot, or a new one
// stored there in place of whatever the slot held.
base::Result<std::shared_ptr<const base::HttpClient>> api_client_take(ChromeSession& session,
                                                                      const OriginTable& origins,
                                                                      const ReadStepWorld& world) {
  auto slot = session.api_client_slot().lock_any();
  if (slot.poisoned()) return chrome_fail(K::kTransport, "the API client slot's lock is poisoned");
  if (*slot && (*slot)->origin == origins.api_origin && (*slot)->client) return (*slot)->client;
  auto built = world.client_new ? world.client_new() : chrome_http_client_new(true, origins.ca_file);
  if (!built) return std::unexpected(built.error());
  auto client = std::make_shared<const base::HttpClient>(std::move(*built));
  *slot = ApiClientSlot{origins.api_origin, client};
  return client;
}

void rate_report(const ReadStepWorld& world, const ReadIdentity& identity, const RetryAfter& retry_after,
                 std::int64_t now) {
  if (world.rate == nullptr) return;
  world.rate->record(ReadRateEvent{identity.account_digest, retry_after, read_rate_event(retry_after, now), now});
}

}  // namespace

market::RateEvent read_rate_event(const RetryAfter& retry_after, std::int64_t now_seconds) {
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (retry_after.kind) {
    case RetryAfter::Kind::kSeconds:
      return market::RateEvent::limited(static_cast<std::int64_t>(std::min(retry_after.seconds, kMost)));
    case RetryAfter::Kind::kAt:
      return market::RateEvent::limited(retry_after.at > now_seconds ? retry_after.at - now_seconds : 0);
    case RetryAfter::Kind::kAbsent:
    case RetryAfter::Kind::kInvalid:
      break;
  }
  return market::RateEvent::limited(kRateRetryAfterMissing);
}

std::optional<StatusClass> read_status_class(int status) {
  if (status == 200) return std::nullopt;
  if (status == 0) return StatusClass{K::kTransport, ReadClass::kConnectionLost};
  if (status == 401) return StatusClass{K::kAuthRejected, ReadClass::k401};
  if (status == 403) return StatusClass{K::kAuthRejected, ReadClass::k403};
  if (status == 429) return StatusClass{K::kRateLimited, ReadClass::k429};
  if (status >= 500 && status <= 599) return StatusClass{K::kServerUnavailable, ReadClass::k5xx};
  if (status >= 201 && status <= 299) return StatusClass{K::kInvalidResponse, ReadClass::k2xxUnexpected};
  if (status >= 300 && status <= 399) return StatusClass{K::kInvalidResponse, ReadClass::k3xxRedirect};
  if (status >= 400 && status <= 499) return StatusClass{K::kInvalidResponse, ReadClass::kOther4xx};
  return StatusClass{K::kInvalidResponse, ReadClass::kOtherStatus};
}

bool read_is_counted(const ReadScope& scope, bool collection_active) {
  return scope.collection && collection_active && !scope.work_flow && !scope.bid_read;
}

ReadPacing read_pacing_choose(const ReadScope& scope, bool collection_active, std::uint8_t pace,
                              std::uint64_t session_pace) {
  using std::chrono::seconds;
  if (!scope.work_flow && !collection_active && !scope.bid_read) return {ReadPacing::Mark::kSearch, seconds(2)};
  if (pace == 2 && read_is_counted(scope, collection_active))
    return {ReadPacing::Mark::kRequest, seconds(static_cast<seconds::rep>(session_pace))};
  if (scope.work_flow && !collection_active && !scope.bid_read) return {ReadPacing::Mark::kRequest, seconds(2)};
  return {ReadPacing::Mark::kRequest, pace == 2 ? seconds(10) : seconds(2)};
}

ReadResult<std::string> kream_request_step(ChromeSession& session, std::string_view path,
                                           const BrowserCredential& credential, const ReadIdentity& identity,
                                           const ReadGate& gate, std::uint64_t limit, std::uint8_t pace,
                                           const ReadStepWorld& world) {
  auto fail = [&](K code, ReadClass read_class, int status = 0) {
    return std::unexpected(step_failure(identity, code, read_class, status));
  };
  if (auto refused = read_gate_check(gate, identity)) return std::unexpected(std::move(*refused));
  if (!api_path_plain(path)) return fail(K::kTransport, ReadClass::kNone);

  std::optional<OriginTable> loaded;
  const OriginTable* origins = world.origins;
  if (origins == nullptr) {
    auto table = load_origin_table();
    if (!table) return fail(K::kTransport, ReadClass::kNone);
    loaded = std::move(*table);
    origins = &*loaded;
  }
  auto client = api_client_take(session, *origins, world);
  if (!client) return fail(kind_or(client.error(), K::kTransport), ReadClass::kNone);

  const ReadScope scope = read_scope();
  const bool active = world.collection->load();
  const bool counted = read_is_counted(scope, active);
  const ReadPacing pacing = read_pacing_choose(scope, active, pace, session.pace_value());
  RequestInstant& mark =
      pacing.mark == ReadPacing::Mark::kSearch ? world.clock->last_search_at : world.clock->last_request_at;
  const std::function<bool()> keep_going = [&] { return read_gate_passes(gate, identity); };
  if (auto waited = request_wait_sliced(mark, pacing.spacing, keep_going, *world.monotonic, world.sleep); !waited)
    return fail(kind_or(waited.error(), K::kTransport), ReadClass::kNone);

  const auto stamp = [&] { last_request_stamp(*world.clock, world.monotonic->now()); };
  const std::string url = origins->api_origin + std::string(path);

  if (scope.page_fetch) {
    // The page builds the same header set, so its failures are the fetch's own.
    auto fetched = [&]() -> base::Result<PageFetchReply> {
      auto headers = kream_request_headers(*origins, credential, *world.wall);
      if (!headers) return std::unexpected(headers.error());
      return webdriver_page_fetch(session, url, *headers, limit, *origins);
    }();
    stamp();
    if (!fetched) return fail(kind_or(fetched.error(), K::kTransport), ReadClass::kConnectionLost);
    const int status = static_cast<int>(fetched->status);
    const auto status_class = read_status_class(status);
    if (!status_class) {
      if (auto refused = read_gate_check(gate, identity)) return std::unexpected(std::move(*refused));
      if (!fetched->body) return fail(K::kBodyTooLarge, ReadClass::kBodyError);
      return std::move(*fetched->body);
    }
    ReadFailure failure = step_failure(identity, status_class->code, status_class->read_class, status);
    if (status == 429) {
      const std::int64_t now = base::epoch_seconds_saturating(*world.wall);
      failure.retry_after = fetched->retry_after ? kream_http_date_parse(*fetched->retry_after, now) : RetryAfter{};
      rate_report(world, identity, *failure.retry_after, now);
    }
    return std::unexpected(std::move(failure));
  }

  auto headers = kream_request_headers(*origins, credential, *world.wall);
  if (!headers) return fail(kind_or(headers.error(), K::kTransport), ReadClass::kNone);
  base::HttpRequest request;
  request.url = url;
  request.headers = std::move(*headers);
  request.timeout = world.request_timeout;
  auto reply = (*client)->send(request);
  stamp();
  kream_trace_write("native", "GET", path, reply ? std::to_string(reply->status()) : std::string("ERR"));
  if (!reply) {
    if (counted) session.pace_raise();
    return fail(K::kTransport, ReadClass::kConnectionLost);
  }

  const int status = reply->status();
  const auto status_class = read_status_class(status);
  if (!status_class) {
    if (auto refused = read_gate_check(gate, identity)) return std::unexpected(std::move(*refused));
    auto body = http_body_read_capped(*reply, limit, keep_going);
    stamp();
    if (!body) return fail(kind_or(body.error(), K::kTransport), ReadClass::kBodyError);
    return std::move(*body);
  }

  ReadFailure failure = step_failure(identity, status_class->code, status_class->read_class, status);
  if (status == 429) {
    const std::int64_t now = base::epoch_seconds_saturating(*world.wall);
    failure.retry_after = kream_retry_after_parse(reply->header("Retry-After"), now);
    rate_report(world, identity, *failure.retry_after, now);
  } else if (status_class->read_class == ReadClass::k5xx) {
    if (counted) session.pace_raise();
  } else if (status_class->code == K::kInvalidResponse) {
    if (status_class->read_class == ReadClass::k3xxRedirect) {
      std::optional<std::string_view> location = reply->header("Location");
      if (location && !kream_header_value_plain(*location)) location.reset();
      failure.login_redirect = kream_redirect_target_check(*origins, location);
    }
    auto body = http_body_read_capped(*reply, kReadFailureBodyMost);
    std::optional<std::string_view> logged;
    if (body) logged = *body;
    ReadReplyLog& log = world.reply_log ? *world.reply_log : read_reply_log();
    log.log_failure(path, read_class_text(status_class->read_class), failure.status, logged);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace nivra::app
