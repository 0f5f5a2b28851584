#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

namespace {
const base::MessageTable& table() {
  static const base::MessageTable kTable(
      {
          {"CANCELLED", "이전을 중단했습니다. 저장된 원장은 바뀌지 않았습니다."},
          {"SOURCE_BUSY", "실행 중인 원본은 읽지 않습니다. 앱을 종료한 뒤 일관된 복사본을 선택해 주세요."},
          {"UNISSUED_ROW", "발급한 양식에 없는 행은 등록할 수 없습니다. 원래 양식에 입력해 주세요."},
          {"INVALID_DATA", "기존 자료의 형식 또는 금액을 확인할 수 없습니다."},
          {"OUTBOX_LIMIT", "확인하지 않은 이전 요청이 보관 한도를 넘었습니다. 기존 요청 결과를 먼저 확인해 주세요."},
          {"DUPLICATE_ROW", "같은 등록행이 두 번 들어 있습니다. 중복 행을 확인해 주세요."},
          {"INVALID_SCOPE", "작업공간과 계정 지문을 확인해 주세요."},
          {"BACKUP_INVALID", "원장 백업의 형식이나 원문 증거를 대조하지 못했습니다."},
          {"SCOPE_MISMATCH", "선택한 소유자와 계정 범위가 파일 자료와 다릅니다."},
          {"LIMIT_EXCEEDED", "파일 크기 또는 자료 수가 이전 허용 한도를 넘었습니다."},
          {"IMPORT_BLOCKED", "관계 오류나 지원하지 않는 자료가 있어 이전 적용을 보류했습니다."},
          {"SOURCE_CHANGED", "미리보기 이후 이전 대상 자료가 바뀌었습니다. 다시 확인해 주세요."},
          {"OUTBOX_CORRUPT", "보관한 이전 요청을 대조하지 못했습니다. 원래 요청은 유지했습니다."},
          {"COMMAND_CONFLICT", "같은 요청 번호에 다른 자료를 사용할 수 없습니다."},
          {"ALREADY_IMPORTED", "이 범위는 이미 이전됐습니다. 기존 기록을 먼저 확인해 주세요."},
          {"REVISION_CONFLICT", "새 원장의 자료가 바뀌었습니다. 다시 미리보기해 주세요."},
          {"INVALID_ISSUE_PLAN", "원래 발급 기록을 대조하지 못했습니다. 새 양식과 발급 기록을 확인해 주세요."},
          {"TRADE_NOT_ELIGIBLE", "이미 연결됐거나 현재 상태를 확인할 수 없는 거래입니다. 이 행의 등록을 보류했습니다."},
          {"UNSUPPORTED_SCHEMA", "지원하는 기존 재고 SQLite 스키마가 아닙니다."},
          {"UNSUPPORTED_FORMAT", "이 파일 형식은 아직 이전을 지원하지 않습니다."},
          {"RESULT_UNCONFIRMED", "실제 저장 기록을 확인하기 전에는 원래 요청을 지울 수 없습니다."},
          {"ISSUED_ROW_MISMATCH", "양식의 숨김 정보나 연결된 제품 정보가 바뀌었습니다. 원래 양식을 다시 확인해 주세요."},
          {"SAFETY_BACKUP_FAILED", "현재 원장의 안전 백업을 확인하지 못해 복원을 보류했습니다."},
          {"INVALID_INITIAL_ROWS", "제품명·수량·날짜·원가를 확인해 주세요. 한 행의 수량은 1~1,000개입니다."},
          {"TRADE_BINDING_CHANGED", "연결된 거래 정보가 바뀌었습니다. 엑셀 내용을 다시 확인해 주세요."},
          {"TARGET_NOT_STONELEAF", "새 Stoneleaf 전용 이전 원장만 적용 대상으로 사용할 수 있습니다."},
          {"RECONCILIATION_FAILED", "이전 전후 자료가 일치하지 않아 저장을 모두 되돌렸습니다."},
          {"RESTORE_FENCE_REQUIRED", "복원 요청의 현재 권한을 확인하지 못해 저장을 보류했습니다."},
      },
      "이전 자료를 읽거나 저장하지 못했습니다. 선택한 복사본을 확인해 주세요.");
  return kTable;
}
}  // namespace

std::string_view ledger_message(std::string_view code) { return table().message_for(code); }

LedgerError ledger_error_new(std::string_view code) { return table().error(code); }

LedgerError ledger_error_storage() { return ledger_error_new(kStorageError); }
LedgerError ledger_error_invalid_data() { return ledger_error_new(kInvalidData); }
LedgerError ledger_error_outbox_corrupt_json() { return ledger_error_new(kOutboxCorrupt); }
LedgerError ledger_error_outbox_corrupt(const LedgerError&) { return ledger_error_new(kOutboxCorrupt); }

LedgerStatus ledger_cancel_check(const std::atomic<bool>* cancel_flag) {
  if (cancel_flag && cancel_flag->load()) return ledger_fail("CANCELLED");
  return {};
}

LedgerResult<std::string> archive_cell_text(const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  return ledger_fail(kBackupInvalid);
}

namespace {
constexpr std::string_view kReadableTags[] = {
    "nivra-initial-v1:inventory:in_stock",           "nivra-initial-v2:inventory:received",
    "nivra-initial-v2:inventory:storage_waiting",    "nivra-initial-v2:inventory:warehouse_moving",
    "nivra-initial-v2:inventory:inspection_passed",  "nivra-initial-v2:inventory:receiving",
    "nivra-initial-v2:inventory:inspecting",         "nivra-initial-v2:inventory:shipping_requested",
    "nivra-initial-v2:inventory:shipping_completed",
};
constexpr std::string_view kBidTags[] = {"nivra-initial-v1:selling:bid", "nivra-initial-v2:inventory:bid"};
}  // namespace

LedgerStatus initial_source_tag_check(std::string_view tag) {
  for (auto known : kReadableTags)
    if (tag == known) return {};
  return ledger_fail(kOutboxCorrupt);
}

bool initial_source_tag_writable(std::string_view tag) {
  if (initial_source_tag_check(tag)) return true;
  for (auto bid : kBidTags)
    if (tag == bid) return true;
  return false;
}

}  // namespace nivra::legacy
