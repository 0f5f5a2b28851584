#include "nivra-core/envelope.hpp"

#include <limits>
#include <unordered_set>

#include "json_records.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-core/kst.hpp"
#include "sale_tables.hpp"

namespace nivra::core {

using namespace detail;

Status export_checksum_input(base::ByteSink& s, std::uint32_t version, const std::vector<InventoryItem>& items,
                             const SaleSnapshot* sale) {
  bool v3 = version == 3 && sale;
  if (!v3 && !((version == 1 || version == 2) && !sale)) return std::unexpected(errors::invalid_export());
  bool ok = s.put(v3 ? "[[" : "[");
  for (std::size_t i = 0; ok && i < items.size(); ++i) ok = (i == 0 || s.put(",")) && write_item(s, items[i]);
  ok = ok && s.put("]");
  if (v3) ok = ok && s.put(",") && write_sale_snapshot(s, *sale) && s.put("]");
  if (!ok) return storage_fail();
  return {};
}

Result<std::string> export_checksum(std::uint32_t version, const std::vector<InventoryItem>& items,
                                    const SaleSnapshot* sale) {
  base::Sha256Builder sha;
  if (auto r = export_checksum_input(sha, version, items, sale); !r) return std::unexpected(r.error());
  return sha.finish_hex();
}

std::string export_envelope_serialize(const ExportEnvelope& e) {
  std::string out;
  out.reserve(e.items.size() * 360 + 256);
  base::StringSink s(out);
  s.put("{\"schemaVersion\":" + std::to_string(e.schema_version) + ",\"workspace\":");
  base::json_write_string(s, e.workspace);
  s.put(",\"exportedAt\":");
  base::json_write_string(s, e.exported_at);
  s.put(",\"items\":[");
  for (std::size_t i = 0; i < e.items.size(); ++i) {
    if (i) s.put(",");
    write_item(s, e.items[i]);
  }
  s.put("]");
  if (e.sale) {
    s.put(",\"sale\":");
    write_sale_snapshot(s, *e.sale);
  }
  if (e.origin) {
    s.put(",\"origin\":");
    base::json_write_string(s, *e.origin);
  }
  s.put(",\"checksum\":");
  base::json_write_string(s, e.checksum);
  s.put("}");
  return out;
}

namespace {

void report(JobProgress* p, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (p) p->report(stage, done, total);
}

bool origin_ok(const ExportEnvelope& e) {
  if (!e.origin) return true;
  if (*e.origin != "register" || e.schema_version != 2 || e.sale) return false;
  for (const auto& it : e.items)
    if (it.status != "in_stock" || it.revision != 1 || it.created_at != e.exported_at ||
        it.updated_at != e.exported_at)
      return false;
  return true;
}

}  // namespace

Result<VerifiedEnvelope> export_envelope_verify(std::string_view workspace, std::string_view text,
                                                const std::atomic<bool>& cancel, JobProgress* progress) {
  auto bad = [] { return std::unexpected(errors::invalid_export()); };
  if (auto c = cancel_flag_check(cancel); !c) return std::unexpected(c.error());
  report(progress, "parsing", 0, 0);
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  if (text.size() > kMaxEnvelopeBytes) return bad();
  // Read straight into the records by the strict streaming reader: no tree is built.
  base::JsonReadPolicy policy;
  policy.max_nesting = base::json_nesting_from_budget(128);
  auto parsed = base::json_read_record_text(text, kEnvelopeSpec, policy);
  if (!parsed) return bad();
  ExportEnvelope& e = *parsed;
  if (auto c = cancel_flag_check(cancel); !c) return std::unexpected(c.error());
  if (e.schema_version < 1 || e.schema_version > 3 || (e.schema_version == 3) != e.sale.has_value()) return bad();
  if (e.schema_version == 1)
    for (const auto& it : e.items)
      if (it.product_id) return bad();
  if (e.workspace != workspace || !origin_ok(e) || !rfc3339_check(e.exported_at)) return bad();
  if (e.items.size() > kMaxEnvelopeItems) return bad();
  std::uint64_t n = e.items.size();
  report(progress, "validating", 0, n);
  std::unordered_set<std::string_view> ids;
  ids.reserve(e.items.size());
  for (std::uint64_t c = 1; c <= n; ++c) {
    if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
    const auto& it = e.items[c - 1];
    if (!inventory_item_check(it, workspace) || !ids.insert(it.id).second) return bad();
    if (c % 64 == 0 || c == n) report(progress, "validating", c, n);
  }
  if (e.sale)
    if (!sale_snapshot_check(*e.sale, ids)) return bad();
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  auto sum = export_checksum(e.schema_version, e.items, e.sale ? &*e.sale : nullptr);
  if (!sum) return bad();
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  if (*sum != e.checksum) return bad();
  return VerifiedEnvelope{std::move(e), digest_hex(text)};
}

Result<std::string> store_export(const CoreStore& store, std::string_view workspace) {
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  ExportEnvelope env;
  {
    TxScope scope(*db);  // the read transaction ends with ROLLBACK: it changed nothing
    if (auto b = begin_deferred(*db); !b) return std::unexpected(b.error());
    auto count = workspace_count(*db, workspace);
    if (!count) return std::unexpected(count.error());
    if (*count > static_cast<std::int64_t>(kMaxEnvelopeItems)) return std::unexpected(errors::export_too_large());
    auto s = db->prepare(std::string("SELECT ") + kItemColumns + " FROM inventory WHERE workspace=?1 ORDER BY id");
    if (!s) return storage_fail();
    if (!s->bind({workspace})) return storage_fail();
    env.items.reserve(static_cast<std::size_t>(*count));
    for (;;) {
      auto row = s->step();
      if (!row) return storage_fail();
      if (!*row) break;
      if (env.items.size() >= kMaxEnvelopeItems) return std::unexpected(errors::export_too_large());
      auto it = read_item_row(*s);
      if (!it) return storage_fail();
      env.items.push_back(std::move(*it));
    }
    auto snap = sale_snapshot_read(*db, workspace);
    if (!snap) return std::unexpected(snap.error());
    env.sale = std::move(*snap);
  }
  auto sum = export_checksum(3, env.items, &*env.sale);
  if (!sum) return storage_fail();
  env.schema_version = 3;
  env.workspace = std::string(workspace);
  env.exported_at = store_timestamp(store.now());
  env.checksum = std::move(*sum);
  std::string text = export_envelope_serialize(env);
  if (text.size() > kMaxEnvelopeBytes) return std::unexpected(errors::export_too_large());
  return text;
}

}  // namespace nivra::core
