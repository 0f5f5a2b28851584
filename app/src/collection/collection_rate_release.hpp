#pragma once
// The end of a rate-hold release: the staged rate file moved over the live one, then
// the market store transaction that cleared the hold committed. A file that cannot be
// moved leaves the hold in force in both places; a commit that fails leaves it unknown.
#include <optional>

#include "connection/rate_wait_store.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/sqlite.hpp"

namespace nivra::app {

// A prepared release: the market store transaction that cleared the hold (its Db must
// outlive it) and, when the rate files change too, the staged file with its lock.
struct RateHoldRelease {
  base::Tx market_tx;
  std::optional<RateWaitPrepared> files;
};

// Moves the staged rate file into place (failure: the market transaction rolled back,
// IMAGE_INTERNAL), then commits the market transaction (failure:
// COLLECTION_STORAGE_UNCERTAIN, the hold may or may not be cleared). The file lock is
// released and the staged file closed before it returns, whatever the outcome.
base::Status collection_rate_hold_release_commit(RateHoldRelease release);

}  // namespace nivra::app
