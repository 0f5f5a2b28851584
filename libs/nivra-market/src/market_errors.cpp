#include "nivra-market/market_errors.hpp"

#include "nivra-base/hex.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"
#include "nivra-market/market_records.hpp"

namespace nivra::market {

namespace {

const base::MessageTable& market_messages() {
  static const base::MessageTable table(
      {
          {"INVALID_DATA", "자료의 신원·금액·날짜 형식을 확인해 주세요."},
          {"RATE_LIMITED", "계정의 저장된 서버 대기가 끝나기 전에는 다시 요청할 수 없습니다."},
          {"WRITE_BLOCKED", "소유한 입찰과 명시적인 변경 조건을 확인하지 못했습니다."},
          {"SCOPE_MISMATCH", "현재 회원·계정·브라우저 범위가 달라 작업을 차단했습니다."},
          {"TEMPORARY_HOLD", "계정의 임시 대기 중입니다. 명시적으로 다시 확인할 수 있습니다."},
          {"WORKSHOP_EXPIRED", "수집 작업의 보관 시간이 지나 중단 지점 재사용을 보류했습니다."},
          {"COMMAND_CONFLICT", "같은 요청 번호에 다른 변경을 사용할 수 없습니다."},
          {"REVISION_CONFLICT", "입찰 자료가 바뀌었습니다. 같은 요청을 새 자료로 바꾸지 마세요."},
          {"OUTCOME_UNCERTAIN", "거래 결과를 확인하기 전에는 같은 쓰기를 다시 보내지 않습니다."},
          {"CHECKPOINT_CONFLICT", "페이지 위치나 이전 자료가 달라 저장을 보류했습니다."},
          {"TRADE_WORKROOM_LIMIT", "거래 근거의 저장 범위를 넘어 새 자료 저장을 보류했습니다."},
          {"STORAGE_ASK_UNPROVEN", "읽은 보관판매 입찰에 확인된 판매번호가 없어 자동입찰 후보로 쓰지 않았습니다."},
          {"COLLECTION_INCOMPLETE", "전체 페이지 검증·원장 반영·게시를 마치기 전에는 준비 완료로 표시하지 않습니다."},
          {"TARGET_NOT_STONELEAF", "새 Stoneleaf 전용 시장 원장만 사용할 수 있습니다."},
          {"TRADE_EVIDENCE_INVALID", "보존한 거래 근거의 형식이나 연결이 달라 사용을 보류했습니다."},
          {"TRADE_EVIDENCE_MISSING", "이전 페이지에 거래 근거가 없어 자동 보충을 보류했습니다."},
          {"COLLECTION_CLOCK_INVALID", "현재 시각과 수집 기록의 순서가 달라 진행을 보류했습니다."},
      },
      "시장 작업의 저장 결과를 확인하지 못했습니다. 원래 요청은 보존합니다.");
  return table;
}

bool workspace_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool same_identity(const MarketScope& s, const MarketBinding& b) {
  return s.owner_hash == b.owner_hash && s.member_hash == b.member_hash && s.account_hash == b.account_hash &&
         s.driver_hash == b.driver_hash && s.credential_hash == b.credential_hash;
}

}  // namespace

MarketError market_error_new(std::string_view code) { return market_messages().error(code); }

MarketError market_store_error_storage(const base::Error&) { return market_error_new("STORAGE_ERROR"); }
MarketError market_error_invalid_data(const base::JsonError&) { return market_error_new(kInvalidData); }

MarketStatus market_scope_check(const MarketScope& s) {
  if (s.workspace.empty() || s.workspace.size() > 80) return market_fail(kInvalidData);
  for (char c : s.workspace)
    if (!workspace_byte(c)) return market_fail(kInvalidData);
  if (s.generation < 1 || s.generation > kScopeGenerationMax) return market_fail(kInvalidData);
  for (const std::string* h : {&s.owner_hash, &s.member_hash, &s.account_hash, &s.driver_hash, &s.credential_hash})
    if (!base::is_lower_hex(*h, 64)) return market_fail(kInvalidData);
  return {};
}

MarketResult<std::string> market_scope_key(const MarketScope& s) {
  if (auto ok = market_scope_check(s); !ok) return std::unexpected(ok.error());
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array().string(s.workspace).string(s.owner_hash).string(s.member_hash).string(s.account_hash).end_array();
  return digest.finish_hex();
}

std::string market_scope_digest(const MarketScope& scope) { return market_digest_hex(market_scope_serialize(scope)); }

MarketStatus market_scope_bound_check(const std::optional<MarketScope>& bound, const MarketScope& scope) {
  if (auto ok = market_scope_check(scope); !ok) return ok;
  if (!bound || *bound != scope) return market_fail(kScopeMismatch);
  return {};
}

MarketStatus market_binding_check(const MarketScope& scope, const MarketBinding& binding) {
  if (auto ok = market_scope_check(scope); !ok) return ok;
  if (!binding.bound || !same_identity(scope, binding)) return market_fail(kScopeMismatch);
  return {};
}

MarketStatus market_session_scope_check(const std::optional<MarketScope>& bound, const MarketScope& scope,
                                        const std::function<MarketBinding()>& session) {
  if (auto ok = market_scope_bound_check(bound, scope); !ok) return ok;
  return market_binding_check(scope, session());
}

MarketStatus market_scope_bind(std::optional<MarketScope>& slot, const MarketScope& scope,
                               const MarketBinding& binding) {
  if (auto ok = market_binding_check(scope, binding); !ok) return ok;
  slot = scope;
  return {};
}

std::string market_digest_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

MarketStatus market_id_text_check(std::string_view text) {
  if (!base::identifier_text_valid(text)) return market_fail(kInvalidData);
  return {};
}

bool market_text_is_url_like(std::string_view text) { return text.find("://") != std::string_view::npos; }

bool market_token_invalid(std::string_view text) {
  if (text.empty() || text.size() > 40 || text[0] < 'a' || text[0] > 'z') return true;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return true;
  return false;
}

MarketStatus market_long_text_check(std::string_view text) {
  if (text.empty() || text.size() > 2000 || text.find('\0') != std::string_view::npos || market_text_is_url_like(text))
    return market_fail(kInvalidData);
  auto chars = base::char_count(text);
  if (!chars || *chars > 500) return market_fail(kInvalidData);
  return {};
}

}  // namespace nivra::market
