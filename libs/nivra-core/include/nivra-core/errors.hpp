#pragma once
// The inventory store's error vocabulary: each code with the Korean message the
// front end shows. Every store operation returns one of these or a commit guard's own.
#include "nivra-base/error.hpp"

namespace nivra::core::errors {

inline base::Error storage() { return {"STORAGE_ERROR", "저장소 처리에 실패했습니다. 다시 시도해 주세요."}; }
inline base::Error invalid_input() { return {"INVALID_INPUT", "입력값을 확인해 주세요."}; }
inline base::Error invalid_workspace() { return {"INVALID_WORKSPACE", "시험 작업공간을 확인해 주세요."}; }
inline base::Error not_found() { return {"NOT_FOUND", "이 작업공간에서 항목을 찾을 수 없습니다."}; }
inline base::Error revision_conflict() {
  return {"REVISION_CONFLICT", "다른 변경이 먼저 저장되었습니다. 새로고침 후 다시 시도해 주세요."};
}
inline base::Error command_id_reused() {
  return {"COMMAND_ID_REUSED", "명령 식별자가 다른 요청에 이미 사용되었습니다."};
}
inline base::Error cancelled() { return {"CANCELLED", "작업이 취소되어 변경사항을 저장하지 않았습니다."}; }
inline base::Error invalid_export() {
  return {"INVALID_EXPORT", "내보내기 자료가 손상되었거나 형식이 맞지 않습니다."};
}
inline base::Error import_conflict() {
  return {"IMPORT_CONFLICT", "같은 식별자의 다른 자료가 이미 있어 가져오기를 중단했습니다."};
}
inline base::Error export_too_large() {
  return {"EXPORT_TOO_LARGE", "내보내기 상한인 64MB 또는 10만 건을 넘었습니다."};
}
inline base::Error outbox_full() {
  return {"OUTBOX_FULL", "확인이 필요한 저장 요청이 많습니다. 남은 요청을 먼저 확인해 주세요."};
}
inline base::Error outbox_unconfirmed() {
  return {"OUTBOX_UNCONFIRMED", "저장 결과가 확인되지 않아 원래 요청을 보존했습니다."};
}
inline base::Error import_file_required() {
  return {"IMPORT_FILE_REQUIRED", "같은 파일을 다시 선택해 저장 결과를 확인해 주세요."};
}
inline base::Error sold_out_locked() {
  return {"INVALID_INPUT",
          "판매로 모두 팔린 재고입니다. 재고 정보를 열어 수량을 확인해 저장하면 되돌릴 수 있습니다. 판매가 "
          "취소·반송되면 저절로 돌아옵니다."};
}
inline base::Error sold_out_from_old_file() {
  return {"INVALID_INPUT",
          "가져온 옛 형식 파일에는 이 정리된 재고가 판매로 팔린 것인지 담겨 있지 않습니다. 재고 정보를 열어 "
          "수량을 확인해 저장하면 되돌릴 수 있습니다."};
}

}  // namespace nivra::core::errors
