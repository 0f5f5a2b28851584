#include "market_read/bracketed_read.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "browser/chrome_session.hpp"
#include "browser/kream_identity_proof.hpp"
#include "market_read/read_reply_log.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using nlohmann::json;
using K = ChromeFailureKind;
using market::KreamListPage;
using market::MarketCategory;

constexpr std::string_view kMePath = "/api/users/me";
constexpr std::string_view kAskPath = "/api/m/asks/";
constexpr std::string_view kItemPath = "/api/seller/inventory/items/";

ReadReplyLog& log_or(ReadReplyLog* log) { return log != nullptr ? *log : read_reply_log(); }

ReadFailure unparsable_failure(const ReadIdentity& identity, K code, ReadStage stage) {
  ReadFailure f = read_failure_blank(identity, code);
  f.stage = stage;
  f.read_class = ReadClass::kUnparsable;
  return f;
}

bool same_digests(const std::optional<KreamAccountIdentity>& held, const ReadIdentity& identity) {
  return held && held->account_hash == identity.account_digest && held->driver_hash == identity.driver_digest &&
         held->credential_hash == identity.credential_digest;
}

void relabel(ReadFailure& f, ReadStage stage) {
  if (f.stage == ReadStage::kNone) f.stage = stage;
}

// Completes a failed read: its request kind, the emptied identity slot, and the
// browser closed when the failure says so.
ReadFailure read_frame_fail(BracketedRead& read, ReadFailure f, std::string_view path) {
  if (f.request == "none") f.request = std::string(read_kind_class(path));
  read.session.forget_identity();
  const std::atomic<bool>* flag = read.world.collection;
  const bool collecting = flag != nullptr && flag->load();
  if (read_failure_closes_browser(f, collecting, reply_shape_tolerance())) chrome_session_close(read.session);
  return f;
}

ReadReplyLog& log_of(const BracketedRead& read) { return log_or(read.world.reply_log); }

CredentialReader reader_of(BracketedRead& read) {
  CredentialReader r{read.session, read.origins, read.gate};
  r.cache = read.cache;
  r.reply_log = read.world.reply_log;
  r.wall = read.world.wall;
  r.step_world = &read.world;
  return r;
}

// The target request; a failure the step made keeps its stage as "target".
ReadResult<std::string> send_target(BracketedRead& read, std::string_view path, const BrowserCredential& credential,
                                    const ReadIdentity& identity, std::uint8_t pace) {
  auto body = kream_request_step(read.session, path, credential, identity, read.gate, kTargetReadLimit, pace,
                                 read.world);
  if (!body) {
    ReadFailure f = body.error();
    relabel(f, ReadStage::kTarget);
    return std::unexpected(f);
  }
  return body;
}

// How a read kind decodes its reply body.
template <class T>
using Decoder = std::function<ReadDecoded<T>(std::string_view)>;

const ReadDecodeRefusal kUndecodable{};

// A list page of `category`; its own error counts as undecodable.
Decoder<KreamListPage> list_decoder(MarketCategory category) {
  return [category](std::string_view body) -> ReadDecoded<KreamListPage> {
    auto page = market::kream_read_list_page(category, body);
    if (!page) return std::unexpected(kUndecodable);
    return std::move(*page);
  };
}

// The identity-bracketed frame around one target request.
template <class T>
ReadResult<T> identity_bracketed(BracketedRead& read, const ReadIdentity& identity,
                                 const ReadResult<std::string>& target, std::uint8_t pace, const Decoder<T>& decode) {
  if (!target) return std::unexpected(target.error());
  const std::string& path = *target;
  read.world.origins = &read.origins;
  ChromeSession& session = read.session;
  const bool bound = same_digests(chrome_session_identity(session), identity);
  session.forget_identity();
  auto fail = [&](ReadFailure f) { return std::unexpected(read_frame_fail(read, std::move(f), path)); };

  if (auto refused = read_gate_check(read.gate, identity)) return fail(*refused);
  if (!bound) return fail(read_failure_blank(identity, K::kSessionRevoked));

  const CredentialReader reader = reader_of(read);
  auto before = read_with_credential(reader, identity);
  if (!before) {
    ReadFailure f = before.error();
    relabel(f, ReadStage::kIdentityBefore);
    return fail(f);
  }
  auto body = send_target(read, path, before->credential, identity, pace);
  if (!body) return fail(body.error());
  ReadDecoded<T> value = decode(*body);
  if (!value) {
    if (value.error().logged) log_of(read).log_failure(path, "unparsable", 200, *body);
    return fail(unparsable_failure(identity, value.error().code, ReadStage::kDecode));
  }
  auto after = read_with_credential(reader, identity);
  if (!after) {
    ReadFailure f = after.error();
    relabel(f, ReadStage::kIdentityAfter);
    return fail(f);
  }
  if (auto refused = read_gate_check(read.gate, identity)) return fail(*refused);

  (void)chrome_session_bind_identity(session, after->identity);
  log_of(read).log_shape(path, *body);
  return std::move(*value);
}

// The cookie-bracketed frame around one target request (sent again once after
// a rotation that shows after it).
template <class T>
ReadResult<T> cookie_bracketed(BracketedRead& read, ReadIdentity& identity, CookieRotationCounts& counts,
                               CredentialMode mode, const ReadResult<std::string>& target, std::uint8_t pace,
                               const Decoder<T>& decode) {
  if (!target) return std::unexpected(target.error());
  const std::string& path = *target;
  read.world.origins = &read.origins;
  ChromeSession& session = read.session;
  const std::optional<KreamAccountIdentity> kept = chrome_session_identity(session);
  const bool bound = same_digests(kept, identity);
  session.forget_identity();
  auto fail = [&](ReadFailure f) { return std::unexpected(read_frame_fail(read, std::move(f), path)); };
  auto capture_failure = [&](const base::Error& error, ReadStage stage) {
    ReadFailure f = read_failure_blank(identity, chrome_failure_kind(error).value_or(K::kTransport));
    f.stage = stage;
    return f;
  };

  if (auto refused = read_gate_check(read.gate, identity)) return fail(*refused);
  if (!bound) return fail(read_failure_blank(identity, K::kSessionRevoked));
  if (session.closed() || session.driver_hash() != identity.driver_digest)
    return fail(read_failure_blank(identity, K::kIdentityChanged));

  const CredentialReader reader = reader_of(read);
  auto captured = cookie_check_capture(reader, identity, mode);
  if (!captured) return fail(capture_failure(captured.error(), ReadStage::kCookieBefore));
  BrowserCredential credential = std::move(*captured);
  if (credential.digest != identity.credential_digest) {
    auto rotated = cookie_rotation(reader, identity, counts, mode);
    if (!rotated) return fail(rotated.error());
    credential = std::move(*rotated);
  }

  bool rotated_after = false;
  for (;;) {
    auto body = send_target(read, path, credential, identity, pace);
    if (!body) return fail(body.error());
    ReadDecoded<T> value = decode(*body);
    if (!value)
      return fail(read_reply_log_unparsable_c(path, *body, identity, value.error().code, read.world.reply_log));
    auto now = cookie_check_capture(reader, identity, mode);
    if (!now) return fail(capture_failure(now.error(), ReadStage::kCookieAfter));
    if (now->digest != credential.digest) {
      if (rotated_after) {
        base::saturating_increment(counts.limited);
        ReadFailure f = read_failure_blank(identity, K::kTransport);
        f.stage = ReadStage::kCookieRotationLimit;
        return fail(f);
      }
      auto rotated = cookie_rotation(reader, identity, counts, mode);
      if (!rotated) return fail(rotated.error());
      credential = std::move(*rotated);
      rotated_after = true;
      continue;  // the first reply is dropped unlogged
    }
    if (auto refused = read_gate_check(read.gate, identity)) return fail(*refused);
    log_of(read).log_shape(path, *body);
    const KreamAccountIdentity rebound =
        same_digests(kept, identity) ? *kept
                                     : KreamAccountIdentity{identity.account_digest, identity.driver_digest,
                                                            identity.credential_digest,
                                                            static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                identity.stamp, std::numeric_limits<std::int64_t>::max()))};
    (void)chrome_session_bind_identity(session, rebound);
    return std::move(*value);
  }
}

ReadResult<KreamListPage> identity_list(BracketedRead& read, const ReadIdentity& identity, MarketCategory category,
                                        std::optional<std::string_view> cursor, std::uint8_t pace) {
  return identity_bracketed<KreamListPage>(read, identity, read_target_url_check(read.origins, category, cursor, identity),
                                           pace, list_decoder(category));
}

ReadResult<KreamListPage> cookie_list(BracketedRead& read, ReadIdentity& identity, CookieRotationCounts& counts,
                                      MarketCategory category, std::optional<std::string_view> cursor,
                                      CredentialMode mode) {
  return cookie_bracketed<KreamListPage>(read, identity, counts, mode,
                                         read_target_url_check(read.origins, category, cursor, identity), 2,
                                         list_decoder(category));
}

// The reply of an ask detail read, when its top value is an object.
Decoder<AskDetailReply> detail_decoder(std::string_view ask_id, const ReadIdentity& identity) {
  return [ask_id = std::string(ask_id), &identity](std::string_view body) -> ReadDecoded<AskDetailReply> {
    auto value = read_target_value(ask_id, body, identity);
    if (!value) return std::unexpected(ReadDecodeRefusal{value.error().code, true});
    return std::move(*value);
  };
}

std::string ask_path(std::string_view ask_id) { return std::string(kAskPath) + std::string(ask_id); }

std::string item_path(std::uint64_t item_id) {
  return std::string(kItemPath) + std::to_string(item_id) + "/";
}

// A URL on the API host as the path and query the request step appends to the
// API origin: it must begin with "https://" and the API host, byte for byte;
// else the blank CHROME_INVALID_RESPONSE failure.
ReadResult<std::string> api_target_path(const OriginTable& origins, const std::string& url,
                                        const ReadIdentity& identity) {
  const std::string& base = origins.api_origin;
  if (!base.starts_with("https://") || base.size() == 8 || !url.starts_with(base))
    return std::unexpected(read_failure_blank(identity, K::kInvalidResponse));
  return url.substr(base.size());
}

ReadResult<std::string> quote_path(const OriginTable& origins, const market::CompetitorQuoteRequest& request,
                                   const ReadIdentity& identity) {
  return api_target_path(origins, market::competitor_quote_request(origins.api_origin, request), identity);
}

// The competitor quote of `request`; a reply it cannot parse is undecodable.
Decoder<market::CompetitorQuote> quote_decoder(const market::CompetitorQuoteRequest& request) {
  return [request](std::string_view body) -> ReadDecoded<market::CompetitorQuote> {
    auto quote = market::competitor_quote_parse(body, request);
    if (!quote) return std::unexpected(kUndecodable);
    return std::move(*quote);
  };
}

// The pace of the step members that keep their own: never the collection's.
constexpr std::uint8_t kFixedPace = 0;

}  // namespace

// ---- the close decision ----

unsigned& reply_shape_tolerance() {
  thread_local unsigned tolerance = 0;
  return tolerance;
}

bool chrome_failure_read_kind_check(const ReadFailure& f) {
  if (f.request != "list" && f.request != "quote" && f.request != "detail") return false;
  if (read_failure_is_reply_shape(f)) return true;
  return f.code == K::kInvalidResponse && f.stage == ReadStage::kTarget && f.read_class == ReadClass::k3xxRedirect &&
         !f.login_redirect;
}

bool read_failure_closes_browser(const ReadFailure& f, bool collection_active, unsigned tolerance) {
  if (!read_failure_code_untrustworthy(f.code)) return false;
  if (collection_active && read_failure_is_reply_shape(f)) return false;
  return tolerance == 0 || !chrome_failure_read_kind_check(f);
}

// ---- helpers ----

ReadResult<std::string> read_target_url_check(const OriginTable& origins, MarketCategory category,
                                              std::optional<std::string_view> cursor, const ReadIdentity& identity) {
  return api_target_path(origins, market::kream_read_list_request(origins.api_origin, category, cursor).url,
                         identity);
}

ReadResult<AskDetailReply> read_target_value(std::string_view ask_id, std::string_view body,
                                             const ReadIdentity& identity) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(read_failure_blank(identity, K::kInvalidResponse));
  return AskDetailReply{std::string(body), std::string(ask_id)};
}

RetryAfter read_number_text(const json& value) {
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return {};
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size()) return {RetryAfter::Kind::kInvalid, 0, 0};
    return {RetryAfter::Kind::kSeconds, seconds, 0};
  }
  if (text.size() == 29 && text.ends_with(" GMT")) {
    const RetryAfter date = kream_http_date_parse(text, 0);
    if (date.kind == RetryAfter::Kind::kAt && date.at >= 0) return date;
  }
  return {};
}

ReadFailure read_reply_log_unparsable_status(std::string_view body, const ReadIdentity& identity, ReadReplyLog* log) {
  return read_reply_log_unparsable(body, identity, K::kInvalidResponse, log);
}

ReadFailure read_reply_log_unparsable(std::string_view body, const ReadIdentity& identity, K code, ReadReplyLog* log) {
  log_or(log).log_failure(kMePath, "unparsable", 200, body);
  return unparsable_failure(identity, code, ReadStage::kNone);
}

ReadFailure read_reply_log_unparsable_cookie(std::string_view path, std::string_view body,
                                             const ReadIdentity& identity, ReadReplyLog* log) {
  return read_reply_log_unparsable_c(path, body, identity, K::kInvalidResponse, log);
}

ReadFailure read_reply_log_unparsable_c(std::string_view path, std::string_view body, const ReadIdentity& identity,
                                        K code, ReadReplyLog* log) {
  if (code == K::kInvalidResponse) log_or(log).log_failure(path, "unparsable", 200, body);
  return unparsable_failure(identity, code, ReadStage::kDecode);
}

ReadDecoded<AccountDefaults> default_shipping_decode(std::string_view body,
                                                     std::optional<std::uint64_t> signed_in_user_id) {
  const json loose = json::parse(body, nullptr, false);
  if (loose.is_discarded()) return std::unexpected(kUndecodable);
  const auto reply_user = kream_me_user_id(loose);
  if (!signed_in_user_id || !reply_user || *reply_user != *signed_in_user_id)
    return std::unexpected(ReadDecodeRefusal{K::kIdentityChanged, false});
  return account_defaults_decode(body);
}

// ---- the reads ----

ReadResult<KreamListPage> kream_read_product_image(BracketedRead& read, const ReadIdentity& identity,
                                                   MarketCategory category, std::optional<std::string_view> cursor) {
  return identity_list(read, identity, category, cursor, 2);
}

ReadResult<KreamListPage> kream_read_bid_exec(BracketedRead& read, const ReadIdentity& identity,
                                              std::optional<std::string_view> cursor) {
  return identity_list(read, identity, MarketCategory{8}, cursor, 2);
}

ReadResult<KreamListPage> kream_read_bid_main(BracketedRead& read, const ReadIdentity& identity,
                                              std::optional<std::string_view> cursor) {
  return identity_list(read, identity, MarketCategory{6}, cursor, 2);
}

ReadResult<KreamListPage> kream_read_stock_cancel_b(BracketedRead& read, const ReadIdentity& identity,
                                                    std::optional<std::string_view> cursor) {
  return identity_list(read, identity, MarketCategory{3}, cursor, 2);
}

ReadResult<KreamListPage> kream_read_bid_flow_c(BracketedRead& read, const ReadIdentity& identity,
                                                MarketCategory category, std::optional<std::string_view> cursor) {
  return identity_list(read, identity, category, cursor, 2);
}

ReadResult<AskDetailReply> kream_read_product_image_b(BracketedRead& read, const ReadIdentity& identity,
                                                      std::string_view ask_id) {
  return identity_bracketed<AskDetailReply>(read, identity, ask_path(ask_id), 1, detail_decoder(ask_id, identity));
}

ReadResult<AskDetailReply> kream_read_bid_flow_a(BracketedRead& read, const ReadIdentity& identity,
                                                 std::string_view ask_id) {
  return identity_bracketed<AskDetailReply>(read, identity, ask_path(ask_id), kFixedPace,
                                            detail_decoder(ask_id, identity));
}

ReadResult<AskDetailReply> kream_read_bid_register_cookie_b(BracketedRead& read, ReadIdentity& identity,
                                                            CookieRotationCounts& counts, std::string_view ask_id,
                                                            CredentialMode mode) {
  return cookie_bracketed<AskDetailReply>(read, identity, counts, mode, ask_path(ask_id), kFixedPace,
                                          detail_decoder(ask_id, identity));
}

ReadResult<AskDetailReply> kream_read_engine_detail(BracketedRead& read, ReadIdentity& identity,
                                                    CookieRotationCounts& counts, std::string_view ask_id,
                                                    CredentialMode mode) {
  return cookie_bracketed<AskDetailReply>(read, identity, counts, mode, ask_path(ask_id), kFixedPace,
                                          detail_decoder(ask_id, identity));
}

ReadResult<KreamListPage> kream_read_bid_register_cookie_a(BracketedRead& read, ReadIdentity& identity,
                                                           CookieRotationCounts& counts, MarketCategory category,
                                                           std::optional<std::string_view> cursor,
                                                           CredentialMode mode) {
  return cookie_list(read, identity, counts, category, cursor, mode);
}

ReadResult<KreamListPage> kream_read_collection_page(BracketedRead& read, ReadIdentity& identity,
                                                     CookieRotationCounts& counts, MarketCategory category,
                                                     std::optional<std::string_view> cursor, CredentialMode mode) {
  return cookie_list(read, identity, counts, category, cursor, mode);
}

ReadResult<KreamListPage> kream_read_engine_list(BracketedRead& read, ReadIdentity& identity,
                                                 CookieRotationCounts& counts, MarketCategory category,
                                                 std::optional<std::string_view> cursor, CredentialMode mode) {
  return cookie_list(read, identity, counts, category, cursor, mode);
}

ReadResult<std::uint64_t> kream_read_shipping_address(BracketedRead& read, const ReadIdentity& identity) {
  return identity_bracketed<std::uint64_t>(read, identity, std::string(kMePath), kFixedPace, shipping_address_decode);
}

ReadResult<AccountDefaults> kream_read_default_shipping(BracketedRead& read, const ReadIdentity& identity,
                                                        std::optional<std::uint64_t> signed_in_user_id) {
  return identity_bracketed<AccountDefaults>(
      read, identity, std::string(kMePath), kFixedPace,
      [signed_in_user_id](std::string_view body) { return default_shipping_decode(body, signed_in_user_id); });
}

ReadResult<InventoryItemReply> kream_read_stock_cancel_a(BracketedRead& read, const ReadIdentity& identity,
                                                         std::uint64_t item_id) {
  return identity_bracketed<InventoryItemReply>(read, identity, item_path(item_id), kFixedPace,
                                                inventory_item_decode);
}

ReadResult<HighestBuyBid> kream_read_bid_register_a(BracketedRead& read, const ReadIdentity& identity,
                                                    const market::CompetitorQuoteRequest& request) {
  return identity_bracketed<HighestBuyBid>(read, identity, quote_path(read.origins, request, identity), kFixedPace,
                                           [](std::string_view body) -> ReadDecoded<HighestBuyBid> {
                                             return read_reply_number(body);
                                           });
}

ReadResult<QuoteAndBuyBid> kream_read_bid_register_b(BracketedRead& read, const ReadIdentity& identity,
                                                     const market::CompetitorQuoteRequest& request) {
  const Decoder<market::CompetitorQuote> quote = quote_decoder(request);
  return identity_bracketed<QuoteAndBuyBid>(read, identity, quote_path(read.origins, request, identity), kFixedPace,
                                            [&quote](std::string_view body) -> ReadDecoded<QuoteAndBuyBid> {
                                              auto parsed = quote(body);
                                              if (!parsed) return std::unexpected(parsed.error());
                                              return QuoteAndBuyBid{std::move(*parsed), read_reply_number(body)};
                                            });
}

ReadResult<market::CompetitorQuote> kream_read_bid_flow_b(BracketedRead& read, const ReadIdentity& identity,
                                                          const market::CompetitorQuoteRequest& request) {
  return identity_bracketed<market::CompetitorQuote>(read, identity, quote_path(read.origins, request, identity),
                                                     kFixedPace, quote_decoder(request));
}

ReadResult<market::ProductSizeQuote> kream_read_bid_flow_cookie(BracketedRead& read, ReadIdentity& identity,
                                                                CookieRotationCounts& counts,
                                                                const market::CompetitorQuoteRequest& request,
                                                                std::uint8_t pace, CredentialMode mode) {
  return cookie_bracketed<market::ProductSizeQuote>(
      read, identity, counts, mode, quote_path(read.origins, request, identity), pace,
      [&request](std::string_view body) -> ReadDecoded<market::ProductSizeQuote> {
        auto quote = market::competitor_quote_items(body, request);
        if (!quote) return std::unexpected(kUndecodable);
        return std::move(*quote);
      });
}

}  // namespace nivra::app
