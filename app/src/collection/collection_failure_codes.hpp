#pragma once
// The collection's failure codes: every failure of the collection feature is one of the
// COLLECTION_* codes of the support catalogue's "collection" group. Replies carry the
// code alone; the front end chooses what the user reads. Native errors carry one of two
// fixed messages (see below).
#include <array>
#include <optional>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::app {

inline constexpr std::string_view kCollectionBudgetPaused = "COLLECTION_BUDGET_PAUSED";
inline constexpr std::string_view kCollectionBusy = "COLLECTION_BUSY";
inline constexpr std::string_view kCollectionCancelled = "COLLECTION_CANCELLED";
inline constexpr std::string_view kCollectionCheckpointConflict = "COLLECTION_CHECKPOINT_CONFLICT";
inline constexpr std::string_view kCollectionClockInvalid = "COLLECTION_CLOCK_INVALID";
inline constexpr std::string_view kCollectionConnectionRequired = "COLLECTION_CONNECTION_REQUIRED";
inline constexpr std::string_view kCollectionIdleExpired = "COLLECTION_IDLE_EXPIRED";
inline constexpr std::string_view kCollectionInternal = "COLLECTION_INTERNAL";
inline constexpr std::string_view kCollectionInvalidInput = "COLLECTION_INVALID_INPUT";
inline constexpr std::string_view kCollectionInvalidPage = "COLLECTION_INVALID_PAGE";
inline constexpr std::string_view kCollectionInvalidRequest = "COLLECTION_INVALID_REQUEST";
inline constexpr std::string_view kCollectionInvalidResponse = "COLLECTION_INVALID_RESPONSE";
inline constexpr std::string_view kCollectionKreamAuthRequired = "COLLECTION_KREAM_AUTH_REQUIRED";
inline constexpr std::string_view kCollectionKreamBrowserClosed = "COLLECTION_KREAM_BROWSER_CLOSED";
inline constexpr std::string_view kCollectionKreamLoginExpired = "COLLECTION_KREAM_LOGIN_EXPIRED";
inline constexpr std::string_view kCollectionKreamPageLost = "COLLECTION_KREAM_PAGE_LOST";
inline constexpr std::string_view kCollectionKreamReloginStopped = "COLLECTION_KREAM_RELOGIN_STOPPED";
inline constexpr std::string_view kCollectionLedgerConflict = "COLLECTION_LEDGER_CONFLICT";
inline constexpr std::string_view kCollectionLedgerLimit = "COLLECTION_LEDGER_LIMIT";
inline constexpr std::string_view kCollectionLedgerUncertain = "COLLECTION_LEDGER_UNCERTAIN";
inline constexpr std::string_view kCollectionNeedsCheck = "COLLECTION_NEEDS_CHECK";
inline constexpr std::string_view kCollectionNetwork = "COLLECTION_NETWORK";
inline constexpr std::string_view kCollectionNotFound = "COLLECTION_NOT_FOUND";
inline constexpr std::string_view kCollectionPageLimit = "COLLECTION_PAGE_LIMIT";
inline constexpr std::string_view kCollectionPageNeedsCheck = "COLLECTION_PAGE_NEEDS_CHECK";
inline constexpr std::string_view kCollectionRateLimited = "COLLECTION_RATE_LIMITED";
inline constexpr std::string_view kCollectionReplayConflict = "COLLECTION_REPLAY_CONFLICT";
inline constexpr std::string_view kCollectionStale = "COLLECTION_STALE";
inline constexpr std::string_view kCollectionStorageUncertain = "COLLECTION_STORAGE_UNCERTAIN";
inline constexpr std::string_view kCollectionTotalBasisUnproven = "COLLECTION_TOTAL_BASIS_UNPROVEN";
inline constexpr std::string_view kCollectionTraversalUnproven = "COLLECTION_TRAVERSAL_UNPROVEN";
inline constexpr std::string_view kCollectionUnavailable = "COLLECTION_UNAVAILABLE";

// Every collection code, in byte order.
inline constexpr std::array<std::string_view, 32> kCollectionCodes = {
    kCollectionBudgetPaused,      kCollectionBusy,
    kCollectionCancelled,         kCollectionCheckpointConflict,
    kCollectionClockInvalid,      kCollectionConnectionRequired,
    kCollectionIdleExpired,       kCollectionInternal,
    kCollectionInvalidInput,      kCollectionInvalidPage,
    kCollectionInvalidRequest,    kCollectionInvalidResponse,
    kCollectionKreamAuthRequired, kCollectionKreamBrowserClosed,
    kCollectionKreamLoginExpired, kCollectionKreamPageLost,
    kCollectionKreamReloginStopped, kCollectionLedgerConflict,
    kCollectionLedgerLimit,       kCollectionLedgerUncertain,
    kCollectionNeedsCheck,        kCollectionNetwork,
    kCollectionNotFound,          kCollectionPageLimit,
    kCollectionPageNeedsCheck,    kCollectionRateLimited,
    kCollectionReplayConflict,    kCollectionStale,
    kCollectionStorageUncertain,  kCollectionTotalBasisUnproven,
    kCollectionTraversalUnproven, kCollectionUnavailable};

// The two messages native collection errors carry.
inline constexpr std::string_view kCollectionStageMessage = "수집 단계를 확인하지 못했습니다.";
inline constexpr std::string_view kCollectionBindingMessage = "수집 작업의 현재 연결을 확인하지 못했습니다.";

// True for exactly the codes above.
bool collection_code_known(std::string_view code);

// An error with `code` and the stage message (COLLECTION_INTERNAL and WORK_BUSY of the
// run claim, IMAGE_INTERNAL of the scope publication, the mapped rate-wait outcome, the
// market run steps the collection uses).
base::Error collection_stage_error(std::string_view code);
// COLLECTION_CANCELLED for a run whose binding to the connection is no longer current.
base::Error collection_binding_cancelled();

// The bare code kept from an error: COLLECTION_CANCELLED when the error's code is exactly
// that, else COLLECTION_STORAGE_UNCERTAIN (COLLECTION_INTERNAL included).
std::string_view collection_outcome_code(const base::Error& error);

// `code` itself (a view of the caller's text) when it is one of the six sign-in failures
// worth another try (MEMBER_TRANSPORT, MEMBER_RATE_LIMITED, MEMBER_SERVER_UNAVAILABLE,
// CHROME_DOWNLOAD_FAILED, CHROME_DRIVER_START, CHROME_DRIVER_UNAVAILABLE), else none.
// The comparison is on the whole text; the list is the connection's own.
std::optional<std::string_view> collection_signin_failure_passing(std::string_view code);

}  // namespace nivra::app
