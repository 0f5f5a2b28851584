#include "nivra-core/workspaces.hpp"

#include <cstdio>

#include "nivra-core/kst.hpp"
#include "store_internal.hpp"

namespace nivra::core {

using namespace detail;

BootstrapInfo workspace_list(bool lab) {
  BootstrapInfo info;
  info.mode = lab ? "lab" : "local";
  if (lab)
    info.workspaces = {{"lab-main", "기본 검수 공간"}, {"lab-alt", "격리 검수 공간"}, {"lab-stress", "대량 검수 공간"}};
  else
    info.workspaces = {{"lab-main", "내 재고"}, {"lab-alt", "추가 작업공간"}};
  return info;
}

namespace {
std::string padded(std::int64_t n, int width) {
  char b[32];
  int len = std::snprintf(b, sizeof b, "%0*lld", width, static_cast<long long>(n));
  return std::string(b, static_cast<std::size_t>(len));
}
InventoryItem new_row(std::string_view workspace, std::string id, const InventoryInput& in, const std::string& now) {
  return {std::move(id), std::string(workspace), in.name, in.sku,   in.size,    in.quantity, in.buy_price,
          in.buy_date,   in.store,               in.memo, "in_stock", 1,       now,         now,
          in.product_id};
}
}  // namespace

Result<BootstrapInfo> store_bootstrap(const CoreStore& store) {
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return std::unexpected(b.error());
  Stmt* marker = db->cached("SELECT value FROM app_meta WHERE key='demo_seed_v1'");
  if (!marker) return storage_fail();
  auto row = marker->step();
  if (!row) return storage_fail();
  if (!*row) {
    auto count = workspace_count(*db, "lab-main");
    if (!count) return std::unexpected(count.error());
    if (*count == 0) {
      std::string now = store_timestamp(store.now());
      static const char* kSizes[] = {"M", "L", "270", "ONE SIZE"};
      for (std::int64_t n = 1; n <= 24; ++n) {
        std::int64_t k = n - 1;
        InventoryInput in{"검수용 상품 " + padded(n, 2),
                          "LAB-" + padded(n, 4),
                          kSizes[k % 4],
                          k % 3 + 1,
                          k % 5 == 0 ? std::nullopt : std::optional<std::int64_t>(50000 + 3000 * k),
                          "2026-09-30",
                          "합성 시험 자료",
                          "실제 계정과 관계없는 예시입니다.",
                          std::nullopt};
        if (auto r = insert_item(*db, new_row("lab-main", "demo-" + padded(n, 4), in, now)); !r)
          return std::unexpected(r.error());
      }
      if (auto r = bump_revision(*db, "lab-main"); !r) return std::unexpected(r.error());
    }
    if (!run(db->cached("INSERT INTO app_meta VALUES('demo_seed_v1','yes')"))) return storage_fail();
  }
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  return workspace_list(true);
}

Result<FixtureResult> fixture_generate(const CoreStore& store, std::string_view workspace, std::int64_t count,
                                       const std::atomic<bool>& cancel, JobProgress* progress) {
  if (workspace != "lab-stress") return std::unexpected(errors::invalid_workspace());
  if (count < 1 || count > 10000) return std::unexpected(errors::invalid_input());
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  if (progress) progress->counts(0, 0);
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return std::unexpected(b.error());
  std::string now = store_timestamp(store.now());
  FixtureResult out;
  for (std::int64_t n = 1; n <= count; ++n) {
    if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
    std::string id = "fixture-" + padded(n, 5);
    auto exists = row_exists(*db, workspace, id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      InventoryInput in{"합성 부하 상품 " + padded(n, 5),
                        "LOAD-" + padded(n, 5),
                        "M",
                        n % 4 + 1,
                        n % 10 == 0 ? std::nullopt : std::optional<std::int64_t>(25000 + 10 * n),
                        "2026-09-30",
                        "성능 시험",
                        "합성 자료",
                        std::nullopt};
      if (auto r = insert_item(*db, new_row(workspace, std::move(id), in, now)); !r)
        return std::unexpected(r.error());
      ++out.inserted;
    }
    if (progress && (n % 64 == 0 || n == count)) progress->counts(static_cast<std::uint64_t>(n), out.inserted);
  }
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  if (out.inserted > 0)
    if (auto r = bump_revision(*db, workspace); !r) return std::unexpected(r.error());
  auto total = workspace_count(*db, workspace);
  if (!total) return std::unexpected(total.error());
  out.total = static_cast<std::uint64_t>(*total);
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  return out;
}

}  // namespace nivra::core
