#include "market_read/read_failure.hpp"

#include <array>

#include "browser/chrome_session.hpp"

namespace nivra::app {

namespace {

constexpr std::array<std::string_view, 12> kStageTexts = {
    "none",          "identity_before", "target",          "decode",
    "identity_after", "cookie_before",  "cookie_after",    "cookie_reverify",
    "cookie_rotation_limit", "credential_renewed", "identity_reverify", "member_check",
};

constexpr std::array<std::string_view, 17> kClassTexts = {
    "none",        "401",           "403",          "429",           "5xx",          "3xx_redirect",
    "2xx_unexpected", "other_4xx",  "other_status", "body_error",    "connection_lost", "unparsable",
    "member_timeout", "member_transport", "member_5xx", "member_429", "member_rejected",
};

bool lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool binding_gate_holds(const BindingGate& gate, const ReadIdentity& identity) {
  if (gate.key.key != identity.key || gate.key.generation != identity.generation) return false;
  if (gate.deadline && gate.clock->now() >= *gate.deadline) return false;
  if (gate.binding && !connection_binding_check(*gate.binding)) return false;
  if (!gate.state) return false;
  auto status = gate.state->status.lock_any();
  if (status.poisoned()) return false;
  return status->generation == gate.expected_generation;
}

}  // namespace

std::string_view read_stage_text(ReadStage stage) { return kStageTexts.at(static_cast<std::size_t>(stage)); }

std::string_view read_class_text(ReadClass read_class) {
  return kClassTexts.at(static_cast<std::size_t>(read_class));
}

ReadFailure read_failure_blank(const ReadIdentity& identity, ChromeFailureKind code) {
  ReadFailure failure;
  failure.account = identity.account_digest;
  failure.code = code;
  return failure;
}

ReadResult<ReadIdentity> read_session_account_check(const ChromeSession& session, std::string_view key,
                                                    std::uint64_t generation) {
  ReadFailure revoked;
  revoked.code = ChromeFailureKind::kSessionRevoked;
  if (session.closed() || generation == 0 || !lower_hex64(key)) return std::unexpected(revoked);
  auto bound = chrome_session_identity(session);
  if (!bound) return std::unexpected(revoked);
  return ReadIdentity{
      .key = std::string(key),
      .generation = generation,
      .account_digest = bound->account_hash,
      .driver_digest = bound->driver_hash,
      .credential_digest = bound->credential_hash,
      .stamp = bound->checked_at_ms < 0 ? 0 : static_cast<std::uint64_t>(bound->checked_at_ms),
  };
}

bool read_failure_code_untrustworthy(ChromeFailureKind code) {
  switch (code) {
    case ChromeFailureKind::kCancelled:
    case ChromeFailureKind::kDriverUnavailable:
    case ChromeFailureKind::kDriverProtocol:
    case ChromeFailureKind::kAuthRejected:
    case ChromeFailureKind::kIdentityChanged:
    case ChromeFailureKind::kInvalidResponse:
    case ChromeFailureKind::kSessionRevoked:
      return true;
    default:
      return false;
  }
}

bool read_failure_is_reply_shape(const ReadFailure& failure) {
  return failure.code == ChromeFailureKind::kInvalidResponse &&
         (failure.stage == ReadStage::kTarget || failure.stage == ReadStage::kDecode) &&
         (failure.read_class == ReadClass::kOther4xx || failure.read_class == ReadClass::kUnparsable ||
          failure.read_class == ReadClass::k2xxUnexpected);
}

bool read_gate_passes(const ReadGate& gate, const ReadIdentity& identity) noexcept {
  if (!gate) return true;
  try {
    return gate(identity);
  } catch (...) {
    return false;
  }
}

std::optional<ReadFailure> read_gate_check(const ReadGate& gate, const ReadIdentity& identity) {
  if (read_gate_passes(gate, identity)) return std::nullopt;
  return read_failure_blank(identity, ChromeFailureKind::kCancelled);
}

ReadGate read_gate_snapshot(std::function<std::optional<ReadGateKey>()> snapshot) {
  return [snapshot = std::move(snapshot)](const ReadIdentity& identity) {
    auto now = snapshot();
    return now && now->key == identity.key && now->generation == identity.generation;
  };
}

ReadGate read_gate_cached(std::function<std::optional<ReadGateKey>()> cached) {
  return read_gate_snapshot(std::move(cached));
}

ReadGate read_gate_binding(BindingGate gate) {
  return [gate = std::move(gate)](const ReadIdentity& identity) { return binding_gate_holds(gate, identity); };
}

bool command_gate_binding(const BindingGate& gate, const ReadIdentity& identity) {
  try {
    return binding_gate_holds(gate, identity);
  } catch (...) {
    return false;
  }
}

bool read_gate_binding_fails(const BindingGate& gate, const ReadIdentity& identity) {
  return !command_gate_binding(gate, identity);
}

}  // namespace nivra::app
