#pragma once
// What every marketplace read carries: the failure value a read ends with, the
// identity the read is bound to, and the read gates the request step and the
// bracketed reads ask before and after each of their steps. Callers map a
// ReadFailure to their own error codes and messages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chrome_failure.hpp"
#include "browser/kream_request_headers.hpp"
#include "connection/connection_binding.hpp"
#include "nivra-base/clock.hpp"

namespace nivra::app {

class ChromeSession;

// Where in a read it failed. The texts are stored and logged as they stand.
enum class ReadStage : std::uint8_t {
  kNone,
  kIdentityBefore,
  kTarget,
  kDecode,
  kIdentityAfter,
  kCookieBefore,
  kCookieAfter,
  kCookieReverify,
  kCookieRotationLimit,
  kCredentialRenewed,
  kIdentityReverify,
  kMemberCheck,
};
// "none", "identity_before", "target", ...
std::string_view read_stage_text(ReadStage stage);

// What the reply or the transport did.
enum class ReadClass : std::uint8_t {
  kNone,
  k401,
  k403,
  k429,
  k5xx,
  k3xxRedirect,
  k2xxUnexpected,
  kOther4xx,
  kOtherStatus,
  kBodyError,
  kConnectionLost,
  kUnparsable,
  kMemberTimeout,
  kMemberTransport,
  kMember5xx,
  kMember429,
  kMemberRejected,
};
// "none", "401", "403", "429", "5xx", "3xx_redirect", ...
std::string_view read_class_text(ReadClass read_class);

// The failure of a browser read. `request` is a read kind ("me", "list",
// "detail", "quote", "other") or "none" until the frame fills it.
struct ReadFailure {
  std::optional<RetryAfter> retry_after;  // only for a 429 reply
  std::string account;                    // the read identity's account digest
  ReadStage stage = ReadStage::kNone;
  ReadClass read_class = ReadClass::kNone;
  std::string request = "none";
  std::uint16_t status = 0;
  bool login_redirect = false;
  ChromeFailureKind code = ChromeFailureKind::kCancelled;
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

// The identity a read is bound to: the caller's key digest and its generation,
// and the browser session's bound identity (account, driver and credential
// digests and the instant they were established, epoch milliseconds).
struct ReadIdentity {
  std::string key;  // 64 lowercase hex
  std::uint64_t generation = 0;
  std::string account_digest;
  std::string driver_digest;
  std::string credential_digest;
  std::uint64_t stamp = 0;
  friend bool operator==(const ReadIdentity&, const ReadIdentity&) = default;
};

// A failure in its blank form: no stage, class or request, status 0, and the
// account of `identity`.
ReadFailure read_failure_blank(const ReadIdentity& identity, ChromeFailureKind code);

// Builds the caller's ReadIdentity from the session's bound identity. Refuses with
// CHROME_SESSION_REVOKED and an empty account when the session is closed, the
// generation is 0, the key is not exactly 64 of 0-9 and a-f, or the session holds
// no bound identity. Compares nothing with the identity; the frames do.
ReadResult<ReadIdentity> read_session_account_check(const ChromeSession& session, std::string_view key,
                                                    std::uint64_t generation);

// True when the failure says the reply had an unexpected shape: CHROME_INVALID_RESPONSE
// at the target or decode stage with class "other_4xx", "unparsable" or "2xx_unexpected".
bool read_failure_is_reply_shape(const ReadFailure& failure);

// Whether a failure code leaves the browser session untrustworthy (the reads
// that fail with it close the browser): cancelled, driver unavailable or
// protocol, auth rejected, identity changed, invalid response, session revoked.
bool read_failure_code_untrustworthy(ChromeFailureKind code);

// The key and generation a gate currently vouches for.
struct ReadGateKey {
  std::string key;
  std::uint64_t generation = 0;
  friend bool operator==(const ReadGateKey&, const ReadGateKey&) = default;
};

// A read gate: answers, against a read's identity, whether the read may go on.
// An empty gate always passes; an exception inside counts as a refusal.
using ReadGate = std::function<bool(const ReadIdentity&)>;

// Nothing when the gate lets the read go on; otherwise the blank CHROME_CANCELLED
// failure with the read's account.
std::optional<ReadFailure> read_gate_check(const ReadGate& gate, const ReadIdentity& identity);
// The same as yes (go on) or no.
bool read_gate_passes(const ReadGate& gate, const ReadIdentity& identity) noexcept;

// The recorded-key gates: `snapshot` (the product photo reads) or `cached` (the
// collection's member re-check and run) yields the key and generation the read's
// recorded-key source vouches for now (read_credential_snapshot in
// connection_chrome_read: none once the session generation moved or the member
// session was cleared, replaced or re-checked); go on when they equal the read's.
ReadGate read_gate_snapshot(std::function<std::optional<ReadGateKey>()> snapshot);
ReadGate read_gate_cached(std::function<std::optional<ReadGateKey>()> cached);

// The binding gate: the checked binding, when present, still passes
// connection_binding_check; the connection's generation still equals `expected`;
// and the gate's key and generation equal the read's. With a deadline, also the
// deadline has not passed on `clock`.
struct BindingGate {
  std::optional<CheckedBinding> binding;
  std::shared_ptr<ConnectionState> state;  // whose status generation is compared
  std::uint64_t expected_generation = 0;
  ReadGateKey key;
  std::optional<base::MonotonicClock::time_point> deadline;
  const base::MonotonicClock* clock = &base::system_monotonic_clock();
};
ReadGate read_gate_binding(BindingGate gate);

// The binding gate as a yes-or-no for commands that only need the answer.
bool command_gate_binding(const BindingGate& gate, const ReadIdentity& identity);
// The binding gate turned round: true when it would refuse (asked before a
// capture's one retry).
bool read_gate_binding_fails(const BindingGate& gate, const ReadIdentity& identity);

}  // namespace nivra::app
