#include "collection/collection_rate_release.hpp"

#include "collection/collection_failure_codes.hpp"

namespace nivra::app {

base::Status collection_rate_hold_release_commit(RateHoldRelease release) {
  if (release.files && release.files->pending) {
    if (!rate_wait_prepared_commit(*release.files)) {
      release.files.reset();
      release.market_tx.rollback();
      return base::fail("IMAGE_INTERNAL", "");
    }
  }
  const bool committed = static_cast<bool>(release.market_tx.commit());
  release.files.reset();
  if (!committed) return std::unexpected(collection_stage_error(kCollectionStorageUncertain));
  return {};
}

}  // namespace nivra::app
