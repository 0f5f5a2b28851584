#pragma once
// The rate-wait store: a second copy of the market store's per-account rate state
// (cooldowns and rate holds), one small JSON file per account in the folder
// "market-rate-waits" beside "market.sqlite3". Every synchronisation joins the two
// copies so that a cooldown or hold recorded in either survives the loss or rollback
// of the other; the join only ever makes state stricter. The one relaxing path, the
// clearing of an unknown-outcome hold, changes both copies under the store's lock.
//
// Folder layout (nothing else may be there; every operation that lists the folder
// fails on any other entry, and the store never removes foreign entries):
//   ".rate-store.lock"                  empty, only ever locked without waiting
//   "<account hash>.json"               the account's committed snapshot
//   "rate-<hash>-<6..32 alnum>.pending" a snapshot written and not yet renamed
//
// Every failure is the bare code IMAGE_INTERNAL (empty message); callers map it to
// their own reply. Operations never overlap: a second caller fails at once, and a
// second process fails at once while the first holds the folder's lock file.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/error.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/guarded.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::app {

using market::RateSnapshot;

inline constexpr std::string_view kRateWaitFailure = "IMAGE_INTERNAL";
inline constexpr std::string_view kRateWaitFolderName = "market-rate-waits";
inline constexpr std::string_view kRateWaitLockName = ".rate-store.lock";
inline constexpr std::size_t kRateWaitFileMax = 4'096;
inline constexpr std::size_t kRateWaitEntriesMax = 512;
inline constexpr std::size_t kRateWaitAccountsMax = 256;

class RateWaitGuard;

// One per process (kept in the connection state). Creating it touches no file; the
// folder and its lock file appear with the first operation.
class RateWaitStore {
 public:
  // `random` draws the pending files' name suffixes (null: the system's source) and
  // must outlive the store.
  explicit RateWaitStore(std::filesystem::path folder, base::RandomSource* random = nullptr)
      : folder_(std::move(folder)), random_(random) {}
  RateWaitStore(const RateWaitStore&) = delete;
  RateWaitStore& operator=(const RateWaitStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // Set for the rest of the process once an operation ended by an exception while it
  // held the store; such a store refuses every operation.
  bool broken() const { return lock_.poisoned(); }

 private:
  friend class RateWaitGuard;
  friend base::Result<RateWaitGuard> rate_wait_store_lock(RateWaitStore& store);
  friend base::Result<base::PendingFile> rate_wait_pending_write(const RateWaitStore& store,
                                                                 const RateWaitGuard& guard,
                                                                 const RateSnapshot& snapshot);
  std::filesystem::path folder_;
  base::RandomSource* random_;
  base::Guarded<char> lock_;  // only ever tried; its poisoned mark is the broken mark
};

// The store's in-process lock and the folder's lock file with its exclusive lock.
// Dropping it releases both.
class RateWaitGuard {
 public:
  RateWaitGuard(RateWaitGuard&&) noexcept = default;
  RateWaitGuard& operator=(RateWaitGuard&&) = delete;

 private:
  friend base::Result<RateWaitGuard> rate_wait_store_lock(RateWaitStore& store);
  RateWaitGuard(base::Guarded<char>::Guard held, base::OfdLock file) : held_(std::move(held)), file_(std::move(file)) {}
  base::Guarded<char>::Guard held_;
  base::OfdLock file_;
};

using RateSnapshotMap = std::map<std::string, RateSnapshot, std::less<>>;

// The folder as read under the guard.
struct RateWaitLoad {
  struct Pending {
    std::filesystem::path path;
    std::string bytes;
    RateSnapshot snapshot;
  };
  std::vector<Pending> pending_files;  // in listing order
  RateSnapshotMap merged;              // every file of an account merged, by hash
  RateSnapshotMap committed;           // the account files alone
};

// A prepared clearing: the account file's path, the still-held guard and the pending
// file with the new snapshot (none when nothing needs writing). Dropped without a
// commit, it deletes its pending file and releases the guard; after the commit it
// keeps the guard until the caller drops it (after its market store COMMIT).
struct RateWaitPrepared {
  std::filesystem::path account_path;
  RateWaitGuard guard;
  std::optional<base::PendingFile> pending;
};

// ---- the envelope ----

// {"version":1,"snapshot":{"account_hash":..,"known_until":..,"strikes":..,
// "unknown_recheck_at":..,"indefinite":..}}, compact, every key written.
std::string rate_wait_envelope_text(const RateSnapshot& snapshot);
// The strict reader: at most 4,096 bytes; each object in its object form (no unknown,
// repeated or missing key; the two times may be left out) or as an array of exactly
// its values; version 1; the account hash equal to `file_hash`; a valid snapshot.
base::Result<RateSnapshot> rate_wait_envelope_read(std::string_view bytes, std::string_view file_hash);

// ---- operations for callers ----

// Synchronises the files and the market store: afterwards both hold the same merged
// snapshot of every account, and the pending files the load found are gone.
base::Status rate_wait_store_read(RateWaitStore& store, market::MarketStore& market);
// Records `snapshot` in the market store (also when the store is busy) and in the
// files; fails unless both writes succeed.
base::Status rate_wait_store_record(RateWaitStore& store, market::MarketStore& market,
                                    const RateSnapshot& snapshot);
// Prepares the clearing of an unknown-outcome hold: `expected` must be the files'
// state of the account and `next` may differ from it only by the dropped hold.
base::Result<RateWaitPrepared> rate_wait_store_update(RateWaitStore& store, const RateSnapshot& expected,
                                                      const RateSnapshot& next);
// Renames the prepared pending file over the account file (a failed rename deletes it).
base::Status rate_wait_prepared_commit(RateWaitPrepared& prepared);

// ---- inner operations (all but the first under the guard) ----

base::Result<RateWaitGuard> rate_wait_store_lock(RateWaitStore& store);
base::Result<RateWaitLoad> rate_wait_store_load(const RateWaitStore& store, const RateWaitGuard& guard);
base::Result<std::filesystem::path> rate_wait_account_path(const RateWaitStore& store, std::string_view account_hash);
base::Result<base::PendingFile> rate_wait_pending_write(const RateWaitStore& store, const RateWaitGuard& guard,
                                                        const RateSnapshot& snapshot);
base::Status rate_wait_store_merge_commit(const RateWaitStore& store, const RateWaitGuard& guard,
                                          const RateSnapshot& snapshot, const RateWaitLoad& load);

}  // namespace nivra::app
