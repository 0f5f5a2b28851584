#include "market_read/connection_chrome_read.hpp"

#include <nlohmann/json.hpp>

#include "browser/browser_capture.hpp"
#include "browser/chrome_failure.hpp"
#include "browser/kream_identity_proof.hpp"
#include "browser/kream_trace.hpp"
#include "connection/connection.hpp"
#include "market_read/read_reply_log.hpp"
#include "market_read/request_clock.hpp"
#include "market_read/request_step.hpp"
#include "nivra-base/hex.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using nlohmann::json;
using K = ChromeFailureKind;
using Mode = CredentialMode;

constexpr std::string_view kMePath = "/api/users/me";
constexpr std::int64_t kRefreshHeadroomSeconds = 180;

ReadFailure failure_of(const ReadIdentity& context, K code, ReadStage stage = ReadStage::kNone) {
  ReadFailure f = read_failure_blank(context, code);
  f.stage = stage;
  return f;
}

ReadFailure failure_of(const ReadIdentity& context, const base::Error& error) {
  return failure_of(context, chrome_failure_kind(error).value_or(K::kTransport));
}

// Identities compared by the mode: all three digests when the credential must not
// change, else the account and driver digests. Stamps never count.
bool identity_matches(const KreamAccountIdentity& a, const ReadIdentity& expected, Mode mode) {
  return a.account_hash == expected.account_digest && a.driver_hash == expected.driver_digest &&
         (mode != Mode::kFixed || a.credential_hash == expected.credential_digest);
}

bool identity_matches(const KreamAccountIdentity& a, const KreamAccountIdentity& b, Mode mode) {
  return a.account_hash == b.account_hash && a.driver_hash == b.driver_hash &&
         (mode != Mode::kFixed || a.credential_hash == b.credential_hash);
}

// The failure of a credential the read was not bound to: on a thread of the
// automatic runs it reads as a renewal to be retried, elsewhere as another account.
ReadFailure credential_changed(const ReadIdentity& context) {
  if (read_scope().bid_read) return failure_of(context, K::kTransport, ReadStage::kCredentialRenewed);
  return failure_of(context, K::kIdentityChanged);
}

ReadReplyLog& log_of(const CredentialReader& reader) {
  return reader.reply_log != nullptr ? *reader.reply_log : read_reply_log();
}

ChromeGate capture_gate(const CredentialReader& reader, const ReadIdentity& context) {
  return [&reader, &context] { return read_gate_passes(reader.guard, context); };
}

std::optional<ReadFailure> credential_match(const CredentialReader& reader, const ReadIdentity& context) {
  return read_gate_check(reader.guard, context);
}

// After a 401 on the proof: how much life the access token had left, kept in the
// session, and the failure it makes.
ReadFailure refresh_state_test(const CredentialReader& reader, ReadFailure failure) {
  const CookieObservation seen = reader.session.cookie_observation();
  const std::int64_t now = base::epoch_seconds_saturating(*reader.wall);
  RefreshState state = RefreshState::kLifeUnknown;
  if (seen.expiry && seen.token_state == 1) {
    // expiry - now, without overflow at the ends of the range.
    const bool ample = *seen.expiry >= now && *seen.expiry - now >= kRefreshHeadroomSeconds;
    state = ample ? RefreshState::kRejected : RefreshState::kNearExpiry;
  }
  reader.session.set_refresh_state(state);
  failure.code = state == RefreshState::kNearExpiry ? K::kLoginRequired : K::kAuthRejected;
  return failure;
}

}  // namespace

ReadResult<std::string> credential_proof_step(const CredentialReader& reader, std::string_view path,
                                              const BrowserCredential& credential, const ReadIdentity& context) {
  ReadStepWorld world;
  if (reader.step_world != nullptr) {
    world = *reader.step_world;
  } else {
    world.reply_log = reader.reply_log;
    world.wall = reader.wall;
  }
  world.origins = &reader.origins;
  return kream_request_step(reader.session, path, credential, context, reader.guard, kIdentityReadLimit, 0, world);
}

// ---- me-reply cache ----

void MeReplyCache::clear() {
  auto record = record_.lock_any();
  if (!record.poisoned()) record->reset();
}

std::optional<KreamAccountIdentity> MeReplyCache::lookup(std::string_view driver_digest,
                                                         std::string_view credential_digest,
                                                         std::optional<std::uint64_t> bound_user_id) const {
  if (!read_scope().page_fetch || !bound_user_id) return std::nullopt;
  auto record = record_.lock_any();
  if (record.poisoned() || !*record) return std::nullopt;
  const Record& r = **record;
  if (r.identity.driver_hash != driver_digest || r.identity.credential_hash != credential_digest ||
      r.user_id != *bound_user_id)
    return std::nullopt;
  const auto age = std::chrono::floor<std::chrono::seconds>(clock_->now() - r.stored_at);
  if (age > std::chrono::seconds(89)) return std::nullopt;
  return r.identity;
}

void MeReplyCache::store(const KreamAccountIdentity& identity, std::uint64_t user_id) {
  if (!read_scope().page_fetch) return;
  auto record = record_.lock_any();
  if (!record.poisoned()) *record = Record{identity, clock_->now(), user_id};
}

MeReplyCache& me_reply_cache() {
  static MeReplyCache cache;
  return cache;
}

// ---- recorded-key source ----

std::optional<ReadGateKey> read_credential_snapshot(const RecordedKeySource& source) {
  if (!source.state || !source.kept_member) return std::nullopt;
  const std::optional<MemberIdentity> now = source.kept_member();
  if (!now || now->member_hash.empty()) return std::nullopt;
  {
    auto status = source.state->status.lock_any();
    if (status.poisoned() || status->generation != source.generation) return std::nullopt;
  }
  if (now->member_hash != source.member.member_hash || now->member_name_hash != source.member.member_name_hash ||
      now->verified_at != source.member.verified_at)
    return std::nullopt;
  return source.key;
}

ReadGate read_gate_recorded(RecordedKeySource source) {
  return read_gate_snapshot([source = std::move(source)] { return read_credential_snapshot(source); });
}

std::function<std::optional<MemberIdentity>()> kept_member_reader(const BrowserHolder& holder) {
  return [&holder]() -> std::optional<MemberIdentity> {
    if (!holder.member) return std::nullopt;
    return member_session_identity(*holder.member);
  };
}

// ---- the checks ----

ReadResult<CredentialProof> credential_renew(const CredentialReader& reader, const ReadIdentity& context, Mode mode) {
  ChromeSession& session = reader.session;
  const ChromeGate gate = capture_gate(reader, context);
  const bool collection = mode == Mode::kCollection;

  if (auto refused = credential_match(reader, context)) return std::unexpected(*refused);
  if (session.closed() || session.driver_hash() != context.driver_digest)
    return std::unexpected(failure_of(context, K::kIdentityChanged));

  auto first = browser_capture_step(session, reader.origins, gate, collection);
  if (!first) return std::unexpected(failure_of(context, first.error()));
  if (mode == Mode::kFixed && first->digest != context.credential_digest)
    return std::unexpected(credential_changed(context));

  // A proof of the last 89 seconds for this browser, credential and user.
  if (auto cached = reader.cache->lookup(session.driver_hash(), first->digest, session.bound_user_id())) {
    if (identity_matches(*cached, context, mode)) {
      if (auto refused = credential_match(reader, context)) return std::unexpected(*refused);
      kream_trace_write("reuse-me", "GET", kMePath, "reused");
      return CredentialProof{*cached, *first};
    }
  }

  reader.cache->clear();
  auto path = kream_me_path();
  if (!path) return std::unexpected(failure_of(context, path.error()));
  auto body = reader.proof ? reader.proof(session, *path, *first, context) : credential_proof_step(reader, *path, *first, context);
  if (!body) {
    if (collection && body.error().code == K::kAuthRejected && body.error().read_class == ReadClass::k401)
      return std::unexpected(refresh_state_test(reader, body.error()));
    return std::unexpected(body.error());
  }
  auto unparsable = [&] {
    log_of(reader).log_failure(kMePath, "unparsable", 200, *body);
    ReadFailure f = failure_of(context, K::kInvalidResponse);
    f.read_class = ReadClass::kUnparsable;
    return std::unexpected(f);
  };
  const json reply = json::parse(*body, nullptr, false);
  if (reply.is_discarded()) return unparsable();
  auto user_id = kream_me_user_id(reply);
  if (!user_id) return unparsable();
  if (session.bound_user_id() != *user_id) return std::unexpected(failure_of(context, K::kIdentityChanged));

  auto second = browser_capture_step(session, reader.origins, gate, collection);
  if (!second) return std::unexpected(failure_of(context, second.error()));
  if (second->digest != first->digest || (mode == Mode::kFixed && second->digest != context.credential_digest))
    return std::unexpected(mode == Mode::kFixed ? credential_changed(context)
                                                : failure_of(context, K::kTransport, ReadStage::kCookieRotationLimit));
  if (auto refused = credential_match(reader, context)) return std::unexpected(*refused);

  auto stamp = unix_time_ms_now(*reader.wall);
  if (!stamp) return std::unexpected(failure_of(context, K::kTransport));
  KreamAccountIdentity fresh{kream_account_digest(reader.origins, *user_id), session.driver_hash(), first->digest,
                             *stamp};
  if (!identity_matches(fresh, context, mode)) return std::unexpected(failure_of(context, K::kIdentityChanged));
  if (auto refused = credential_match(reader, context)) return std::unexpected(*refused);

  log_of(reader).log_me(reply);
  reader.cache->store(fresh, *user_id);
  return CredentialProof{fresh, *second};
}

ReadResult<CredentialProof> read_with_credential(const CredentialReader& reader, const ReadIdentity& context,
                                                 bool accept_renewal) {
  return credential_renew(reader, context, accept_renewal ? Mode::kRenewable : Mode::kFixed);
}

ReadResult<CredentialProof> write_credential_precheck(const CredentialReader& reader, const ReadIdentity& context) {
  auto bound = chrome_session_identity(reader.session);
  if (!bound || bound->account_hash != context.account_digest || bound->driver_hash != context.driver_digest ||
      bound->credential_hash != context.credential_digest)
    return std::unexpected(failure_of(context, K::kSessionRevoked));
  if (!chrome_driver_alive(reader.session)) return std::unexpected(failure_of(context, K::kSessionRevoked));
  return read_with_credential(reader, context, false);
}

ReadResult<KreamAccountIdentity> identity_reverify(const CredentialReader& reader, const ReadIdentity& context,
                                                   Mode mode, CookieRotationCounts* counts) {
  ChromeSession& session = reader.session;
  const std::optional<KreamAccountIdentity> held = chrome_session_identity(session);
  session.forget_identity();

  auto attempt = [&]() -> ReadResult<KreamAccountIdentity> {
    if (auto refused = credential_match(reader, context)) return std::unexpected(*refused);
    if (context.generation == 0 || !base::is_lower_hex(context.key, 64))
      return std::unexpected(failure_of(context, K::kSessionRevoked));
    if (session.closed() || !session.bound_user_id()) return std::unexpected(failure_of(context, K::kSessionRevoked));
    if (held) {
      const KreamAccountIdentity expected{context.account_digest, context.driver_digest, context.credential_digest, 0};
      if (!identity_matches(*held, expected, mode)) return std::unexpected(failure_of(context, K::kIdentityChanged));
    }
    auto renewed = credential_renew(reader, context, mode);
    if (!renewed) {
      ReadFailure f = renewed.error();
      if (f.stage == ReadStage::kNone) f.stage = ReadStage::kIdentityReverify;
      return std::unexpected(f);
    }
    if (auto refused = credential_match(reader, context)) return std::unexpected(*refused);
    (void)chrome_session_bind_identity(session, renewed->identity);
    if (mode != Mode::kFixed && counts != nullptr && renewed->identity.credential_hash != context.credential_digest)
      base::saturating_increment(counts->same_account);
    return renewed->identity;
  };

  auto result = attempt();
  if (result) return result;
  const ReadFailure& f = result.error();
  if (mode != Mode::kFixed && counts != nullptr) {
    if (f.stage == ReadStage::kCookieRotationLimit)
      base::saturating_increment(counts->limited);
    else if (f.code == K::kIdentityChanged)
      base::saturating_increment(counts->changed);
  }
  session.forget_identity();
  if (read_failure_code_untrustworthy(f.code)) chrome_session_close(session);
  return result;
}

base::Result<BrowserCredential> cookie_check_capture(const CredentialReader& reader, const ReadIdentity& context,
                                                     Mode mode) {
  return browser_capture_step(reader.session, reader.origins, capture_gate(reader, context),
                              mode == Mode::kCollection);
}

ReadResult<BrowserCredential> cookie_rotation(const CredentialReader& reader, ReadIdentity& context,
                                              CookieRotationCounts& counts, Mode mode) {
  if (counts.attempts >= kCookieRotationsAllowed) {
    base::saturating_increment(counts.limited);
    return std::unexpected(failure_of(context, K::kTransport, ReadStage::kCookieRotationLimit));
  }
  base::saturating_increment(counts.attempts);
  auto renewed = credential_renew(reader, context, mode);
  if (renewed) {
    base::saturating_increment(counts.same_account);
    context.account_digest = renewed->identity.account_hash;
    context.driver_digest = renewed->identity.driver_hash;
    context.credential_digest = renewed->identity.credential_hash;
    context.stamp = renewed->identity.checked_at_ms < 0 ? 0 : static_cast<std::uint64_t>(renewed->identity.checked_at_ms);
    return std::move(renewed->credential);
  }
  ReadFailure f = renewed.error();
  if (f.stage == ReadStage::kCookieRotationLimit)
    base::saturating_increment(counts.limited);
  else if (f.code == K::kIdentityChanged)
    base::saturating_increment(counts.changed);
  else
    base::saturating_increment(counts.failed);
  if (f.stage == ReadStage::kNone) f.stage = ReadStage::kCookieReverify;
  return std::unexpected(f);
}

}  // namespace nivra::app
