#pragma once
// List totals keyed by (scope, status, query, workspace revision): at most 32 entries,
// oldest first, a hit moves to the newest end. The lock is only ever tried: a busy
// cache is a miss and a store is skipped.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "nivra-base/guarded.hpp"
#include "nivra-core/store.hpp"

namespace nivra::core {

class CountCache {
 public:
  std::optional<std::int64_t> find(const std::string& scope, const std::string& status, const std::string& query,
                                   std::int64_t revision);
  void store(const std::string& scope, const std::string& status, const std::string& query,
             std::int64_t revision, std::int64_t total);

 private:
  struct Entry {
    std::string scope, status, query;
    std::int64_t revision, total;
  };
  base::Guarded<std::deque<Entry>> entries_;
};

}  // namespace nivra::core
