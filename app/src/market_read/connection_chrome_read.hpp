#pragma once
// The credential checks around every marketplace read and write that goes
// through the controlled browser: the credentialed read (is the browser still
// signed in as the account the read was bound to, and which credential may it
// carry), its renewal in three modes, the identity re-verification between the
// steps of long operations, the cookie check and cookie rotation of the
// cookie-bracketed reads, and the credential check of a write session.
//
// A read's context is its ReadIdentity: the expected credential key (key text and
// generation) and the expected account identity. Its guard is one ReadGate (a
// binding gate, a recorded-key gate or the auto-bid check), asked as the
// credential match before, between and after the steps, as the gate of every
// WebDriver command of its captures and before a capture's driver retry; a
// refusal anywhere is CHROME_CANCELLED.
//
// Everything runs on the calling read's thread, which holds the browser session
// exclusively; no lock is held across a driver or marketplace request. Failures
// carry stage "none" (unless said otherwise), kind "none", no status, and the
// context's expected account digest.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chrome_session.hpp"
#include "browser/kream_request_headers.hpp"
#include "browser/origins.hpp"
#include "connection/connection_member.hpp"
#include "market_read/read_failure.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

class ReadReplyLog;
struct BrowserHolder;
struct ReadStepWorld;

// ---- the me-reply cache: the last identity proof, for reuse within 90 s ----

// One process-wide record of the last proof: the account identity it made, the
// monotonic instant it was stored and the marketplace user id it proved. It is
// used and filled only on a thread whose in-page read flag is set, and emptied
// before every proof request on any thread. A poisoned lock makes a lookup answer
// nothing and a clear or store do nothing.
class MeReplyCache {
 public:
  explicit MeReplyCache(const base::MonotonicClock& clock = base::system_monotonic_clock()) : clock_(&clock) {}
  void clear();
  // The cached identity when the in-page read flag is set, a record is held, its
  // driver and credential digests are these, `bound_user_id` is present and is
  // the record's, and at most 89 whole seconds have passed since it was stored.
  // The account digest is not compared here.
  std::optional<KreamAccountIdentity> lookup(std::string_view driver_digest, std::string_view credential_digest,
                                             std::optional<std::uint64_t> bound_user_id) const;
  // Replaces the record (in-page read flag only).
  void store(const KreamAccountIdentity& identity, std::uint64_t user_id);

 private:
  struct Record {
    KreamAccountIdentity identity;
    base::MonotonicClock::time_point stored_at;
    std::uint64_t user_id = 0;
  };
  const base::MonotonicClock* clock_;
  mutable base::Guarded<std::optional<Record>> record_;
};

// The process's one cache.
MeReplyCache& me_reply_cache();

// ---- the recorded-key source of the reads bound to a member session ----

// What a read recorded when it was bound: the connection's generation then, the
// kept member session's identity then, and the key it vouches for. `state` gives
// the current generation; `kept_member` the member session's identity now (none
// while it is cleared).
struct RecordedKeySource {
  std::shared_ptr<ConnectionState> state;
  std::function<std::optional<MemberIdentity>()> kept_member;
  std::uint64_t generation = 0;
  MemberIdentity member;
  ReadGateKey key;
};

// The recorded key while the read still stands on what it was bound to: the
// member session is present, the generation has not moved, and the member digest,
// member-name digest and check time are the recorded ones. None otherwise (a
// later successful member check changes the check time and ends the read too).
// The page wait's key source is whether this answers.
std::optional<ReadGateKey> read_credential_snapshot(const RecordedKeySource& source);
// The source as a read gate: the answer must equal the read's key and generation.
ReadGate read_gate_recorded(RecordedKeySource source);
// The identity of the member session the caller holds in `holder` (the caller
// holds the browser lock for the whole read, so the reader takes no lock).
std::function<std::optional<MemberIdentity>()> kept_member_reader(const BrowserHolder& holder);

// ---- how one read is wired ----

// The renewal mode a read runs under. kFixed: the captured credential must be
// the expected one and the whole account identity must match. kRenewable: the
// credential may have changed (it must hold still across the proof), the account
// and driver digests must match. kCollection: as kRenewable, plus the session's
// one driver retry of a capture and the refresh-state test of a 401 proof.
enum class CredentialMode : std::uint8_t { kFixed = 0, kRenewable = 1, kCollection = 2 };

// The identity proof request: GET `path` on the marketplace API with `credential`,
// body limit 65,536, paced 2 s after the last marketplace request;
// the reply body of a 200, or the request step's failure as that step builds it.
using ProofStep = std::function<ReadResult<std::string>(ChromeSession& session, std::string_view path,
                                                        const BrowserCredential& credential,
                                                        const ReadIdentity& context)>;

struct CredentialReader {
  ChromeSession& session;
  const OriginTable& origins;
  ReadGate guard;   // empty: always passes
  ProofStep proof;  // empty: credential_proof_step
  MeReplyCache* cache = &me_reply_cache();
  ReadReplyLog* reply_log = nullptr;  // none: the process's read reply log
  const base::WallClock* wall = &base::system_wall_clock();  // proof stamps, the 401 expiry test
  const ReadStepWorld* step_world = nullptr;  // the default proof's request step world; none: the process's
};

// The default proof: the read request step with the reader's guard and origins,
// its step world (else the reader's reply log and wall clock), body limit 65,536 and pace 0, so the proof is paced
// against the request clock and goes out (natively or inside the tab) like every
// other read.
ReadResult<std::string> credential_proof_step(const CredentialReader& reader, std::string_view path,
                                              const BrowserCredential& credential, const ReadIdentity& context);

// What a successful check establishes: the proved account identity and the
// credential the read may carry.
struct CredentialProof {
  KreamAccountIdentity identity;
  BrowserCredential credential;
};

// ---- the checks ----

// The credential renewal. In order: credential match; the session open with the
// expected driver digest (CHROME_IDENTITY_CHANGED); a capture (kCollection: with
// the driver retry); kFixed: its digest must be the expected credential digest
// (CHROME_IDENTITY_CHANGED, or CHROME_TRANSPORT at "credential_renewed" on a thread
// with the automatic-run flag); reuse of a cached proof that equals the expected
// identity (credential match, a "reuse-me" trace line, the cached identity with its
// stamp and this credential); else the cache is emptied and the proof sent under a
// new request key (a failed step passes unchanged; kCollection turns a 401 into
// CHROME_LOGIN_REQUIRED when the access token had at most 179 s left, recording the
// session's refresh state); the reply must be JSON with a user id (class
// "unparsable", CHROME_INVALID_RESPONSE, logged as a failed users_me read) that is
// the session's bound user id (CHROME_IDENTITY_CHANGED); a second capture that must
// carry the same credential (kFixed: the failure above; else CHROME_TRANSPORT at
// "cookie_rotation_limit"); credential match; the new identity (CHROME_TRANSPORT
// when the clock is before 1970) must equal the expected one (all three digests in
// kFixed, account and driver digests otherwise; CHROME_IDENTITY_CHANGED); credential
// match; the reply's shape logged, the proof cached (in-page read flag only).
ReadResult<CredentialProof> credential_renew(const CredentialReader& reader, const ReadIdentity& context,
                                             CredentialMode mode);

// The credentialed read of the identity-bracketed reads and of the write checks:
// the renewal in kFixed mode, or with `accept_renewal` (the write session's one
// second attempt) in kRenewable mode: a renewed credential of the same account and
// browser is accepted as long as it does not move during the check.
ReadResult<CredentialProof> read_with_credential(const CredentialReader& reader, const ReadIdentity& context,
                                                 bool accept_renewal = false);

// The write session's check before the page check, before the request and after
// the script, and the storage-sale page read's check: the session's bound identity must carry the expected three digests
// and chromedriver must still run (else CHROME_SESSION_REVOKED, nothing sent; a
// dead driver also drops the bound identity), then read_with_credential.
ReadResult<CredentialProof> write_credential_precheck(const CredentialReader& reader, const ReadIdentity& context);

// The counters of the cookie rotations of one flow (the flow owns the record).
struct CookieRotationCounts {
  std::uint32_t same_account = 0;
  std::uint32_t changed = 0;
  std::uint32_t failed = 0;
  std::uint32_t limited = 0;
  std::uint32_t attempts = 0;  // rotations begun; three are allowed per record
  friend bool operator==(const CookieRotationCounts&, const CookieRotationCounts&) = default;
};
inline constexpr std::uint32_t kCookieRotationsAllowed = 3;

// The re-verification between the steps of a long operation. Takes the session's
// bound identity out (the session holds none from here on), then: credential
// match; a key of generation above 0 and 64 lowercase hex (CHROME_SESSION_REVOKED);
// the session open with a bound user id (CHROME_SESSION_REVOKED); the identity it
// held, if any, must match the expected one by the mode (CHROME_IDENTITY_CHANGED);
// the renewal (its stage "none" becomes "identity_reverify"); credential match;
// then the fresh identity is bound and returned. Modes other than kFixed count in
// `counts` (a changed credential: sameAccount; failures at "cookie_rotation_limit":
// limited; other CHROME_IDENTITY_CHANGED: changed). After a failure the session
// holds no identity and is closed for the codes that make it untrustworthy
// (cancelled, driver unavailable or protocol, auth rejected, identity changed,
// invalid response, session revoked).
ReadResult<KreamAccountIdentity> identity_reverify(const CredentialReader& reader, const ReadIdentity& context,
                                                   CredentialMode mode, CookieRotationCounts* counts = nullptr);

// A cookie-bracketed read's cookie check: one capture under the read's guard,
// with the session's one driver retry in kCollection mode.
base::Result<BrowserCredential> cookie_check_capture(const CredentialReader& reader, const ReadIdentity& context,
                                                     CredentialMode mode);

// The cookie rotation after a cookie check saw another credential. Past the
// budget (three begun rotations) it fails at once with CHROME_TRANSPORT at
// "cookie_rotation_limit" (limited +1) and sends nothing. Otherwise it counts an
// attempt and renews in `mode`: on success the context takes the renewed account
// identity (sameAccount +1) and the new credential is returned; a failure is
// counted (limited / changed / failed) and its stage "none" becomes
// "cookie_reverify".
ReadResult<BrowserCredential> cookie_rotation(const CredentialReader& reader, ReadIdentity& context,
                                              CookieRotationCounts& counts, CredentialMode mode);

}  // namespace nivra::app
