#include "collection/engine_shared_state.hpp"

#include <algorithm>
#include <tuple>

#include "collection/engine_state.hpp"

namespace nivra::app {

namespace {

// Runs fn on the data unless the lock is poisoned.
template <class Fn>
void with_data(EngineSharedState& shared, Fn&& fn) {
  auto guard = shared.data.lock_any();
  if (guard.poisoned()) return;
  fn(*guard);
}

}  // namespace

void shared_state_clear(SharedCollectionData& data) { data = SharedCollectionData{}; }

void shared_state_bind(EngineSharedState& shared, const std::string& account_hash) {
  with_data(shared, [&](SharedCollectionData& data) {
    if (data.owner == account_hash) return;
    shared_state_clear(data);
    data.owner = account_hash;
  });
}

void detail_cache_put(SharedCollectionData& data, const std::string& row_id, std::string version, std::string body,
                      std::int64_t now) {
  if (auto old = data.cache.find(row_id); old != data.cache.end()) {
    data.cache_bytes -= std::min<std::uint64_t>(data.cache_bytes, old->second.body.size());
    data.cache.erase(old);
  }
  data.cache_bytes += body.size();
  data.cache[row_id] = DetailCacheEntry{std::move(version), std::move(body), now};
  if (data.cache.size() <= kDetailCacheEntriesMax && data.cache_bytes <= kDetailCacheBytesMax) return;
  std::vector<std::pair<std::int64_t, std::string>> order;
  order.reserve(data.cache.size());
  for (const auto& [id, entry] : data.cache) order.emplace_back(entry.stored_at, id);
  std::sort(order.begin(), order.end());
  for (const auto& [at, id] : order) {
    if (data.cache.size() <= kDetailCacheEntriesKeep && data.cache_bytes <= kDetailCacheBytesKeep) break;
    auto it = data.cache.find(id);
    data.cache_bytes -= std::min<std::uint64_t>(data.cache_bytes, it->second.body.size());
    data.cache.erase(it);
  }
}

std::optional<std::string> detail_cache_lookup(EngineSharedState& shared, const std::string& row_id,
                                               const std::string& version, std::int64_t now) {
  std::optional<std::string> hit;
  with_data(shared, [&](SharedCollectionData& data) {
    auto it = data.cache.find(row_id);
    if (it == data.cache.end()) return;
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, it->second.stored_at, &age) || age < 0 || age >= kDetailCacheMaxAge) return;
    if (it->second.version != version) return;
    hit = it->second.body;
  });
  return hit;
}

void shared_signature_put(EngineSharedState& shared, const std::string& category, std::uint32_t page,
                          std::vector<std::string> signature) {
  with_data(shared, [&](SharedCollectionData& data) { data.signatures[{category, page}] = std::move(signature); });
}

void shared_signature_remove(EngineSharedState& shared, const std::string& category, std::uint32_t page) {
  with_data(shared, [&](SharedCollectionData& data) { data.signatures.erase({category, page}); });
}

void publish_traversal_signatures(const CollectionEngineState& state) {
  if (!state.shared) return;
  with_data(*state.shared, [&](SharedCollectionData& data) {
    data.signatures.clear();
    for (const auto& record : state.traversal) {
      if (category_is_history(record.category) && record.page != 1) continue;
      data.signatures[{std::string(category_name(record.category)), record.page}] = page_signature(record);
    }
  });
}

void recent_rows_push(EngineSharedState& shared, std::uint8_t category, std::uint32_t page, const std::string& key) {
  with_data(shared, [&](SharedCollectionData& data) {
    std::erase_if(data.recent_rows, [&](const RecentRow& r) { return r.category == category && r.key == key; });
    data.recent_rows.push_back(RecentRow{key, page, category});
    while (data.recent_rows.size() > kRecentRowsMax) data.recent_rows.pop_front();
  });
}

void recent_rows_retain(EngineSharedState& shared, std::uint8_t category, std::uint32_t page, bool last,
                        const std::set<std::string>& keys) {
  with_data(shared, [&](SharedCollectionData& data) {
    std::erase_if(data.recent_rows, [&](const RecentRow& r) {
      if (r.category != category) return false;
      return (r.page == page && !keys.contains(r.key)) || (last && r.page > page);
    });
  });
}

std::set<std::string> pending_detail_key_set(std::uint8_t category, const std::vector<market::PendingDetailRef>& refs) {
  std::set<std::string> keys;
  for (const auto& ref : refs) keys.insert(detail_key(category, ref.ask_id));
  return keys;
}

bool shared_list_rows_contain(EngineSharedState& shared, std::uint8_t category, const std::string& key) {
  bool found = false;
  with_data(shared, [&](SharedCollectionData& data) {
    found = std::any_of(data.recent_rows.begin(), data.recent_rows.end(),
                        [&](const RecentRow& r) { return r.category == category && r.key == key; });
  });
  return found;
}

}  // namespace nivra::app
