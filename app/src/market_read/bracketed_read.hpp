#pragma once
// The bracketed reads: every marketplace read checks, before and after its one
// target request, that the controlled browser is still signed in to the account
// the read was bound to. Identity-bracketed reads prove the account with the
// account reply on both sides; cookie-bracketed reads compare the browser's
// cookies and rotate the credential when the marketplace changed them.
//
// Both share one frame: the target path, the session's identity slot taken out
// (a failed read leaves it empty, fencing the session until its owner binds an
// identity again), the gate, the family's check, the target through the read
// request step, the decode, the family's check after, the gate again, and on
// success the identity put back and the reply's shape logged. On failure the
// frame fills the failure's request kind, empties the slot, and closes the
// browser when the failure makes the session untrustworthy.
//
// The caller holds the browser session exclusively for the whole read.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "browser/kream_request_headers.hpp"
#include "browser/origins.hpp"
#include "market_read/connection_chrome_read.hpp"
#include "market_read/read_failure.hpp"
#include "market_read/read_reply_decode.hpp"
#include "market_read/request_step.hpp"
#include "nivra-market/competitor_quote.hpp"
#include "nivra-market/kream_read.hpp"

namespace nivra::app {

class ReadReplyLog;

// ---- the close decision ----

// This thread's count of callers that judge reply-shape failures of list,
// detail and quote reads themselves (0 by default).
unsigned& reply_shape_tolerance();
// Raises the thread's tolerance for its lifetime (never lowered below 0).
class ReplyShapeTolerance {
 public:
  ReplyShapeTolerance() { ++reply_shape_tolerance(); }
  ~ReplyShapeTolerance() {
    if (reply_shape_tolerance() > 0) --reply_shape_tolerance();
  }
  ReplyShapeTolerance(const ReplyShapeTolerance&) = delete;
  ReplyShapeTolerance& operator=(const ReplyShapeTolerance&) = delete;
};

// A list, quote or detail failure that a tolerant caller judges itself: a reply
// of an unexpected shape, or a redirect of the target to another marketplace page.
bool chrome_failure_read_kind_check(const ReadFailure& failure);
// Whether a failed read closes the browser: its code makes the session
// untrustworthy, it is not a reply-shape failure during a running collection,
// and no tolerant caller on this thread takes it.
bool read_failure_closes_browser(const ReadFailure& failure, bool collection_active, unsigned tolerance);

// ---- helpers ----

// The list request path (path and query) of `category` and `cursor`: the
// request URL must begin with "https://" and the API host, byte for byte; else
// the blank CHROME_INVALID_RESPONSE failure.
ReadResult<std::string> read_target_url_check(const OriginTable& origins, market::MarketCategory category,
                                              std::optional<std::string_view> cursor, const ReadIdentity& identity);

// An ask detail reply for the caller's own parser: the body must be JSON with an
// object on top (else CHROME_INVALID_RESPONSE).
struct AskDetailReply {
  std::string body;
  std::string ask_id;
  friend bool operator==(const AskDetailReply&, const AskDetailReply&) = default;
};
ReadResult<AskDetailReply> read_target_value(std::string_view ask_id, std::string_view body,
                                             const ReadIdentity& identity);

// An in-page reply's "retryAfter" value: digits only are delta seconds (over 64
// bits: invalid); a 29-byte text ending in " GMT" is an HTTP date (At when it
// reads and is not before 1970, else absent); anything else is absent.
RetryAfter read_number_text(const nlohmann::json& value);

// An account reply that cannot be read: logged as an unparsable "/api/users/me"
// reply (status 200, the body), then the blank failure of class "unparsable" with
// CHROME_INVALID_RESPONSE or the caller's code.
ReadFailure read_reply_log_unparsable_status(std::string_view body, const ReadIdentity& identity,
                                             ReadReplyLog* log = nullptr);
ReadFailure read_reply_log_unparsable(std::string_view body, const ReadIdentity& identity, ChromeFailureKind code,
                                      ReadReplyLog* log = nullptr);
// A cookie-bracketed read's reply that cannot be decoded: stage "decode", class
// "unparsable". The first always logs it under the read's path with
// CHROME_INVALID_RESPONSE; the second takes the decoder's code and logs only for
// CHROME_INVALID_RESPONSE.
ReadFailure read_reply_log_unparsable_cookie(std::string_view path, std::string_view body,
                                             const ReadIdentity& identity, ReadReplyLog* log = nullptr);
ReadFailure read_reply_log_unparsable_c(std::string_view path, std::string_view body, const ReadIdentity& identity,
                                        ChromeFailureKind code, ReadReplyLog* log = nullptr);

// ---- the reads ----

// Where a bracketed read runs: the browser session, the origins, the read gate
// and the request step's world (its reply log and collection flag serve the frame
// too); the me-reply cache of the identity checks.
struct BracketedRead {
  ChromeSession& session;
  const OriginTable& origins;
  ReadGate gate;
  ReadStepWorld world;  // world.origins is set to `origins` by the reads
  MeReplyCache* cache = &me_reply_cache();
};

// Identity-bracketed list page reads. Pace 2 asks for the collection's spacing.
// product photo lookup (snapshot gate)
ReadResult<market::KreamListPage> kream_read_product_image(BracketedRead& read, const ReadIdentity& identity,
                                                           market::MarketCategory category,
                                                           std::optional<std::string_view> cursor);
// ask executor (category 8), main ask executor (6), storage-sale send-request list
// (3), ask lane check (caller's category); binding gates
ReadResult<market::KreamListPage> kream_read_bid_exec(BracketedRead& read, const ReadIdentity& identity,
                                                      std::optional<std::string_view> cursor);
ReadResult<market::KreamListPage> kream_read_bid_main(BracketedRead& read, const ReadIdentity& identity,
                                                      std::optional<std::string_view> cursor);
ReadResult<market::KreamListPage> kream_read_stock_cancel_b(BracketedRead& read, const ReadIdentity& identity,
                                                            std::optional<std::string_view> cursor);
ReadResult<market::KreamListPage> kream_read_bid_flow_c(BracketedRead& read, const ReadIdentity& identity,
                                                        market::MarketCategory category,
                                                        std::optional<std::string_view> cursor);

// Identity-bracketed ask detail reads ("/api/m/asks/" and the ask id): the reply
// for the caller's own parser. product photo lookup (snapshot gate, pace 1); ask
// detail check (binding gate).
ReadResult<AskDetailReply> kream_read_product_image_b(BracketedRead& read, const ReadIdentity& identity,
                                                      std::string_view ask_id);
ReadResult<AskDetailReply> kream_read_bid_flow_a(BracketedRead& read, const ReadIdentity& identity,
                                                 std::string_view ask_id);

// Identity-bracketed reads of the account reply ("/api/users/me"), for the ask
// flows and the storage-sale request. The shipping address read answers the
// default shipping address id (a reply without one does not decode). The default
// shipping read answers the address id and memo (default_shipping_decode) and
// takes the session's signed-in user id: none, or a reply of another user, fails
// the read with CHROME_IDENTITY_CHANGED at "decode", class "unparsable", unlogged.
ReadResult<std::uint64_t> kream_read_shipping_address(BracketedRead& read, const ReadIdentity& identity);
// The default shipping read's decoder: the body must be JSON (undecodable); the
// signed-in user id must be present and be the reply's user id (the "id" of its
// "user" object, else its top-level "id"), else CHROME_IDENTITY_CHANGED, not
// logged; then account_defaults_decode.
ReadDecoded<AccountDefaults> default_shipping_decode(std::string_view body,
                                                     std::optional<std::uint64_t> signed_in_user_id);
ReadResult<AccountDefaults> kream_read_default_shipping(BracketedRead& read, const ReadIdentity& identity,
                                                        std::optional<std::uint64_t> signed_in_user_id);

// Identity-bracketed read of one inventory item
// ("/api/seller/inventory/items/<item id>/"), for the storage-sale cancel.
ReadResult<InventoryItemReply> kream_read_stock_cancel_a(BracketedRead& read, const ReadIdentity& identity,
                                                         std::uint64_t item_id);

// Identity-bracketed reads of the transaction-history summary of `request`'s
// product option (the path and query of competitor_quote_request on the API
// host). The buy-bid check answers the highest buy bid (an unreadable one is an
// outcome, not a failure); the ask registration's quote read answers the
// competitor quote and the highest buy bid of the same reply; the ask price
// flows' quote read the competitor quote. A quote that does not parse is
// undecodable.
struct QuoteAndBuyBid {
  market::CompetitorQuote quote;
  HighestBuyBid highest_bid;
};
ReadResult<HighestBuyBid> kream_read_bid_register_a(BracketedRead& read, const ReadIdentity& identity,
                                                    const market::CompetitorQuoteRequest& request);
ReadResult<QuoteAndBuyBid> kream_read_bid_register_b(BracketedRead& read, const ReadIdentity& identity,
                                                     const market::CompetitorQuoteRequest& request);
ReadResult<market::CompetitorQuote> kream_read_bid_flow_b(BracketedRead& read, const ReadIdentity& identity,
                                                          const market::CompetitorQuoteRequest& request);

// Cookie-bracketed list page reads. `identity` takes a rotation's renewed
// credential in place (also when the read fails later); `counts` are the
// caller's rotation counters; `mode` the capture mode (0, 1 or 2).
// ask registration list, collection first page, collection engine list step
ReadResult<market::KreamListPage> kream_read_bid_register_cookie_a(BracketedRead& read, ReadIdentity& identity,
                                                                   CookieRotationCounts& counts,
                                                                   market::MarketCategory category,
                                                                   std::optional<std::string_view> cursor,
                                                                   CredentialMode mode);
ReadResult<market::KreamListPage> kream_read_collection_page(BracketedRead& read, ReadIdentity& identity,
                                                             CookieRotationCounts& counts,
                                                             market::MarketCategory category,
                                                             std::optional<std::string_view> cursor,
                                                             CredentialMode mode);
ReadResult<market::KreamListPage> kream_read_engine_list(BracketedRead& read, ReadIdentity& identity,
                                                         CookieRotationCounts& counts, market::MarketCategory category,
                                                         std::optional<std::string_view> cursor, CredentialMode mode);

// Cookie-bracketed ask detail reads: ask registration detail, collection engine
// detail step.
ReadResult<AskDetailReply> kream_read_bid_register_cookie_b(BracketedRead& read, ReadIdentity& identity,
                                                            CookieRotationCounts& counts, std::string_view ask_id,
                                                            CredentialMode mode);
ReadResult<AskDetailReply> kream_read_engine_detail(BracketedRead& read, ReadIdentity& identity,
                                                    CookieRotationCounts& counts, std::string_view ask_id,
                                                    CredentialMode mode);

// Cookie-bracketed quote read of the ask price flows: the transaction-history
// summary of `request` decoded by competitor_quote_items (lowest ask and latest
// trade price), sent with the caller's `pace` (the flows pass 1) and `mode` (0).
ReadResult<market::ProductSizeQuote> kream_read_bid_flow_cookie(BracketedRead& read, ReadIdentity& identity,
                                                                CookieRotationCounts& counts,
                                                                const market::CompetitorQuoteRequest& request,
                                                                std::uint8_t pace, CredentialMode mode);

}  // namespace nivra::app
