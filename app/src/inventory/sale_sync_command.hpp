#pragma once
// inventory_sale_sync: the marketplace sales the ledger observed for the bound
// account take units off the member's stock (or wait for the member's answer),
// and undone sales give them back, in one store transaction.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "inventory/ledger_reader.hpp"
#include "nivra-core/store.hpp"

namespace nivra::app {

inline constexpr std::string_view kHoldingsStorageMessage =
    "저장된 KREAM 자료를 확인하지 못했습니다. 화면 위쪽의 KREAM 자료 읽기 상태를 확인해 주세요.";

// Bound callers only (AUTH_REQUIRED otherwise, also for a binding of another
// workspace or another connection state). Reads the strict payload {workspace,
// mode ("auto" or "confirm"), answers?} (INVALID_INPUT, INVALID_WORKSPACE), takes
// the single writer ticket at once (WORK_BUSY), reads the observations (none when
// the ledger file does not exist; HOLDINGS_STORAGE when it cannot be read) and runs
// the sale sync on the member's store. Replies {workspace, authorityGeneration,
// deducted, restored, pending}; the binding is checked before and after each step.
base::Result<std::string> inventory_sale_sync(const CommandAuth& auth, const core::CoreStore& core,
                                              const LedgerState& ledger,
                                              const std::shared_ptr<ConnectionState>& connection,
                                              Admission& admission, std::string_view payload_json);

struct CommandHandler;
// The handlers of this module's commands, for the road's joined lookup.
std::span<const CommandHandler> sale_sync_handlers();

}  // namespace nivra::app
