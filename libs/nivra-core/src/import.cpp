#include "nivra-core/import.hpp"

#include "nivra-core/kst.hpp"
#include "sale_tables.hpp"

namespace nivra::core {

using namespace detail;

namespace {

void report(JobProgress* p, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (p) p->report(stage, done, total);
}

struct Counts {
  std::uint64_t new_count = 0, duplicates = 0;
};

// Classifies every item against the stored row of the same id.
Result<Counts> count_rows(Db& db, std::string_view workspace, const std::vector<InventoryItem>& items,
                          const std::atomic<bool>& cancel, JobProgress* progress) {
  std::uint64_t n = items.size();
  report(progress, "validating", 0, n);
  Counts out;
  for (std::uint64_t c = 1; c <= n; ++c) {
    if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
    const auto& item = items[c - 1];
    auto row = load_item(db, workspace, item.id);
    if (row) {
      if (!(*row == item)) return std::unexpected(errors::import_conflict());
      ++out.duplicates;
    } else if (row.error().code == "NOT_FOUND") {
      ++out.new_count;
    } else {
      return std::unexpected(row.error());
    }
    if (c % 64 == 0 || c == n) report(progress, "validating", c, n);
  }
  return out;
}

}  // namespace

Result<ImportPreview> import_preview_job(const CoreStore& store, std::string_view workspace, std::string_view text,
                                         const std::atomic<bool>& cancel, JobProgress* progress) {
  auto verified = export_envelope_verify(workspace, text, cancel, progress);
  if (!verified) return std::unexpected(verified.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  const auto& items = verified->envelope.items;
  auto counts = count_rows(*db, workspace, items, cancel, progress);
  if (!counts) return std::unexpected(counts.error());
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  return ImportPreview{std::move(verified->fingerprint), items.size(), counts->new_count, counts->duplicates,
                       items.size()};
}

Result<ImportPreview> import_preview(const CoreStore& store, std::string_view workspace, std::string_view text) {
  static const std::atomic<bool> kNever{false};
  return import_preview_job(store, workspace, text, kNever, nullptr);
}

Result<ImportApply> import_apply(const CoreStore& store, const ImportApplyRequest& req,
                                 const std::atomic<bool>& cancel, JobProgress* progress) {
  if (auto c = record_id_check(req.command_id); !c) return std::unexpected(c.error());
  if (auto c = workspace_check(req.workspace); !c) return std::unexpected(c.error());
  if (req.text.size() > kMaxEnvelopeBytes) return std::unexpected(errors::invalid_export());
  std::string fingerprint = digest_hex(req.text);
  if (fingerprint != req.expected_fingerprint) return std::unexpected(errors::invalid_export());
  std::string request = request_import(fingerprint);
  {
    auto db = connect(store);
    if (!db) return std::unexpected(db.error());
    TxScope scope(*db);
    if (auto b = begin_deferred(*db); !b) return std::unexpected(b.error());
    auto prior = journal_lookup(*db, req.workspace, req.command_id, request);
    if (!prior) return std::unexpected(prior.error());
    if (*prior) return parse_import_apply_json(**prior);
  }
  auto verified = export_envelope_verify(req.workspace, req.text, cancel, progress);
  if (!verified) return std::unexpected(verified.error());
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());

  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return std::unexpected(b.error());
  auto prior = journal_lookup(*db, req.workspace, req.command_id, request);
  if (!prior) return std::unexpected(prior.error());
  if (*prior) return parse_import_apply_json(**prior);
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  const ExportEnvelope& env = verified->envelope;
  auto counts = count_rows(*db, req.workspace, env.items, cancel, progress);
  if (!counts) return std::unexpected(counts.error());

  std::uint64_t n = env.items.size();
  report(progress, "applying", 0, n);
  std::vector<const InventoryItem*> inserted;
  for (std::uint64_t c = 1; c <= n; ++c) {
    if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
    const auto& item = env.items[c - 1];
    auto exists = row_exists(*db, req.workspace, item.id);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) {
      if (auto r = insert_item(*db, item); !r) return std::unexpected(r.error());
      inserted.push_back(&item);
    }
    if (c % 64 == 0 || c == n) report(progress, "applying", c, n);
  }
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  if (auto r = sale_snapshot_apply(*db, req.workspace, env.sale ? &*env.sale : nullptr, inserted); !r)
    return std::unexpected(r.error());
  if (counts->new_count >= 1) {
    if (auto r = bump_revision(*db, req.workspace); !r) return std::unexpected(r.error());
    if (!env.origin)
      if (auto r = sale_activation_advance(*db, req.workspace, kst_day(store.now())); !r)
        return std::unexpected(r.error());
  }
  ImportApply result{static_cast<std::int64_t>(counts->new_count), static_cast<std::int64_t>(counts->duplicates)};
  if (auto r = journal_record(*db, req.workspace, req.command_id, request, "import", import_apply_json(result)); !r)
    return std::unexpected(r.error());
  report(progress, "committing", n, n);
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  return result;
}

}  // namespace nivra::core
