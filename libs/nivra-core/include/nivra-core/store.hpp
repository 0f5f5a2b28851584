#pragma once
// The inventory store file "stoneleaf-v1.sqlite": the handle every operation takes,
// opening and binding to a member (each brings the file to schema version 4), the
// commit guard that ends transactions, and the job interface (cancel flag + progress)
// through which bulk operations report to whoever drives them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nivra-base/guarded.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-core/records.hpp"

namespace nivra::core {

inline constexpr int kSchemaVersion = 4;
inline constexpr std::string_view kStoreFileName = "stoneleaf-v1.sqlite";

// Ends every transaction of a handle that carries one: checks its owner's conditions,
// then commits (tx.commit()) or refuses with its own {code, message}; a refused or
// failed commit is rolled back. Shared between handle copies and may be called from
// several threads.
using CommitGuard = base::CommitGuard;

class CountCache;  // list totals keyed by scope, status, query and workspace revision

// Progress of a bulk job: stage text and counters. Calls come from the job's worker.
class JobProgress {
 public:
  virtual ~JobProgress() = default;
  virtual void report(std::string_view stage, std::uint64_t completed, std::uint64_t total) = 0;
  // Fixture jobs report completed and inserted counts instead.
  virtual void counts(std::uint64_t completed, std::uint64_t inserted) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The store handle. Copies share the migration lock, the count cache and the guard;
// path and member key are per copy. Every operation opens its own connection.
struct CoreStore {
  std::filesystem::path path;
  std::optional<std::string> member_key;
  // Serialises the schema check of bindings; a holder that failed by an exception
  // leaves it poisoned, and later bindings answer STORAGE_ERROR.
  std::shared_ptr<base::Guarded<std::monostate>> migration_lock;
  std::shared_ptr<CountCache> count_cache;
  std::shared_ptr<CommitGuard> guard;
  // Source of "now" for timestamps and the Korean day; the system clock unless a test
  // puts in a fake. Shared by copies.
  std::shared_ptr<Clock> clock;

  std::chrono::system_clock::time_point now() const;
};

// Creates missing parent folders, makes the unbound handle and brings its file to
// version 4 (WAL). STORAGE_ERROR on any failure, including a file whose user_version
// is above 4 (such a file is left untouched).
Result<CoreStore> store_open(const std::filesystem::path& path);

// Binds a copy to a member: the key must be 64 lowercase hex characters (else
// INVALID_INPUT); a handle already bound accepts only its own key and is returned
// unchanged. Moves to <data folder>/members/<key>/stoneleaf-v1.sqlite and migrates it
// under the shared migration lock.
Result<CoreStore> store_open_for_member(CoreStore store, std::string_view member_key);

// Returns a copy that ends its transactions through `guard` (none: plain COMMIT).
CoreStore store_set_authority(CoreStore store, std::shared_ptr<CommitGuard> guard);

// A cancel flag check: CANCELLED once the flag is set.
Status cancel_flag_check(const std::atomic<bool>& cancel);

}  // namespace nivra::core
