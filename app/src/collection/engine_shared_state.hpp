#pragma once
// What the collection runs of one marketplace account share: detail bodies already
// read (bounded, evicted oldest first), the signature of every page last saved, the
// rows the marketplace answered "not found" for while still listing them, and the keys
// accepted as late. One object for the program, behind one lock, bound to one account
// at a time. A poisoned lock makes every operation a no-op (lookups miss).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nivra-base/guarded.hpp"

namespace nivra::market {
struct PendingDetailRef;
}

namespace nivra::app {

struct CollectionEngineState;

struct DetailCacheEntry {
  std::string version;
  std::string body;
  std::int64_t stored_at = 0;
};

struct RecentRow {
  std::string key;
  std::uint32_t page = 0;
  std::uint8_t category = 0;
};

struct SharedCollectionData {
  std::optional<std::string> owner;
  std::map<std::string, DetailCacheEntry> cache;
  std::uint64_t cache_bytes = 0;
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::string>> signatures;
  std::deque<RecentRow> recent_rows;
  std::set<std::string> late_keys;
};

inline constexpr std::size_t kDetailCacheEntriesMax = 20'000;
inline constexpr std::uint64_t kDetailCacheBytesMax = 33'554'432;
inline constexpr std::size_t kDetailCacheEntriesKeep = 15'000;
inline constexpr std::uint64_t kDetailCacheBytesKeep = 25'165'824;
inline constexpr std::int64_t kDetailCacheMaxAge = 21'600;
inline constexpr std::size_t kRecentRowsMax = 64;

class EngineSharedState {
 public:
  base::Guarded<SharedCollectionData> data;
};

void shared_state_clear(SharedCollectionData& data);
// Empties everything when `account_hash` is not the current owner, and takes it as owner.
void shared_state_bind(EngineSharedState& shared, const std::string& account_hash);
void detail_cache_put(SharedCollectionData& data, const std::string& row_id, std::string version, std::string body,
                      std::int64_t now);
// A copy of the cached body when it is younger than 21,600 s at `now` (never one stored
// later than now) and carries `version`.
std::optional<std::string> detail_cache_lookup(EngineSharedState& shared, const std::string& row_id,
                                               const std::string& version, std::int64_t now);
void shared_signature_put(EngineSharedState& shared, const std::string& category, std::uint32_t page,
                          std::vector<std::string> signature);
void shared_signature_remove(EngineSharedState& shared, const std::string& category, std::uint32_t page);
// Rebuilds the signature table from a completed normal run (history pages after 1 left out).
void publish_traversal_signatures(const CollectionEngineState& state);
void recent_rows_push(EngineSharedState& shared, std::uint8_t category, std::uint32_t page, const std::string& key);
void recent_rows_retain(EngineSharedState& shared, std::uint8_t category, std::uint32_t page, bool last,
                        const std::set<std::string>& keys);
// The detail keys of a page's pending rows, sorted, duplicates merged.
std::set<std::string> pending_detail_key_set(std::uint8_t category, const std::vector<market::PendingDetailRef>& refs);
// Whether the ring holds an entry of `category` with the text `key` (false when poisoned).
bool shared_list_rows_contain(EngineSharedState& shared, std::uint8_t category, const std::string& key);

}  // namespace nivra::app
