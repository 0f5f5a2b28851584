#include "nivra-legacy/effective_view_reads.hpp"

#include <algorithm>

#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/stored_rows.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

LedgerResult<base::Tx> read_begin(LegacyStore& store) {
  return ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
}

LedgerResult<std::int64_t> revision_or_zero(LegacyStore& store, std::string_view sql, const std::string& key) {
  auto revision = ledger_query_i64(store.db(), sql, {key});
  if (!revision) return err(revision.error());
  return revision->value_or(0);
}

LedgerResult<std::int64_t> count_of(LegacyStore& store, const std::string& sql, const std::string& key) {
  auto n = ledger_query_i64(store.db(), sql, {key, "units"});
  if (!n) return err(n.error());
  if (!*n) return err(ledger_error_storage());
  return **n;
}

class NoManualEntriesView final : public ManualConsumerView {
 public:
  LedgerResult<UnitsPage> page(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                               std::uint64_t limit) override {
    if (limit < 1 || limit > kUnitsViewMaxLimit || offset > kUnitsViewMaxOffset) return ledger_fail(kLimitExceeded);
    if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
    // Manual entries would need the manual layer to read them.
    auto state = ledger_manual_state_code(store.db());
    if (!state || *state != kManualStateSound) return ledger_fail(kBackupInvalid);
    auto view = overlay_effective_view_get(store, scope);
    if (!view) return ledger_fail(kBackupInvalid);
    UnitsPage page;
    if (!*view) return page;
    auto sets = overlay_unconfirmed_trades_read(store, scope);
    if (!sets) return err(sets.error());
    auto flagged = overlay_consumer_unconfirmed_units(store, scope, *sets);
    if (!flagged) return err(flagged.error());
    std::vector<PhysicalUnit>& units = (*view)->snapshot.units;
    std::stable_sort(units.begin(), units.end(),
                     [](const PhysicalUnit& a, const PhysicalUnit& b) { return a.unit_id < b.unit_id; });
    page.total = units.size();
    page.revision = (*view)->revision;
    for (std::size_t i = offset; i < units.size() && page.items.size() < limit; ++i) {
      page.items.push_back(std::move(units[i]));
      if (flagged->contains(page.items.back().unit_id)) page.items.back().status_unconfirmed = true;
    }
    return page;
  }
};

}  // namespace

ManualConsumerView& manual_consumer_view_none() {
  static NoManualEntriesView view;
  return view;
}

LedgerResult<std::optional<OverlayScopeView>> overlay_effective_view_get(LegacyStore& store, const LegacyScope& scope,
                                                                        const EffectiveViewServices& services) {
  auto manual_v3 = overlay_manual_v3_present(store, scope);
  if (!manual_v3) return err(manual_v3.error());
  if (*manual_v3) {
    auto built = overlay_effective_view_build(store, scope, services);
    if (!built) return err(built.error());
    if (!*built) return std::optional<OverlayScopeView>{};
    return std::optional<OverlayScopeView>(std::move((*built)->view));
  }
  auto read = overlay_revisions_read(store, scope);
  if (!read) return err(read.error());
  return std::move(read->view);
}

LedgerResult<std::optional<OverlayScopeView>> overlay_effective_view_read_tx(LegacyStore& store,
                                                                            const LegacyScope& scope,
                                                                            const EffectiveViewServices& services) {
  auto tx = read_begin(store);
  if (!tx) return err(tx.error());
  auto view = overlay_effective_view_get(store, scope, services);
  if (!view) return view;
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return view;
}

LedgerResult<std::optional<std::pair<OverlayScopeView, UnconfirmedTradeSets>>> overlay_effective_view_snapshot_tx(
    LegacyStore& store, const LegacyScope& scope, const EffectiveViewServices& services) {
  using Answer = std::optional<std::pair<OverlayScopeView, UnconfirmedTradeSets>>;
  auto tx = read_begin(store);
  if (!tx) return err(tx.error());
  auto view = overlay_effective_view_get(store, scope, services);
  if (!view) return err(view.error());
  Answer answer;
  if (*view) {
    auto sets = overlay_unconfirmed_trades_read(store, scope, services);
    if (!sets) return err(sets.error());
    answer.emplace(std::move(**view), std::move(*sets));
  }
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return answer;
}

LedgerResult<UnitsPage> legacy_units_consumer_page(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                                   std::uint64_t limit, ManualConsumerView* consumer) {
  if (!store.manual_layer() || !consumer) return ledger_fail(kBackupInvalid);
  auto tx = read_begin(store);
  if (!tx) return err(tx.error());
  auto page = consumer->page(store, scope, offset, limit);
  if (!page) return err(page.error());
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return page;
}

LedgerResult<UnitsPage> legacy_units_view(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                          std::uint64_t limit, const EffectiveViewServices& services,
                                          ManualConsumerView* consumer) {
  if (store.manual_layer()) return legacy_units_consumer_page(store, scope, offset, limit, consumer);
  auto overlay_revision = overlay_scope_revision(store, scope);
  if (!overlay_revision) return err(overlay_revision.error());
  if (limit < 1 || limit > kUnitsViewMaxLimit || offset > kUnitsViewMaxOffset) return ledger_fail(kLimitExceeded);
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto tx = read_begin(store);
  if (!tx) return err(tx.error());
  const auto page_limit = static_cast<std::int64_t>(limit);
  const auto page_offset = static_cast<std::int64_t>(offset);
  UnitsPage page;
  if (*overlay_revision > 0) {
    const std::string merged(overlay_merged_records_sql());
    auto n = count_of(store, "SELECT count(*) FROM (" + merged + ")", *key);
    if (!n) return err(n.error());
    auto rows = ledger_query_rows(
        store.db(), "SELECT body,body_digest FROM (" + merged + ") ORDER BY record_key LIMIT ?3 OFFSET ?4",
        {*key, "units", page_limit, page_offset}, [](const base::Stmt& s) -> base::Result<StoredBodyRow> {
          auto body = s.text(0);
          if (!body) return std::unexpected(body.error());
          auto digest = s.text_opt(1);
          if (!digest) return std::unexpected(digest.error());
          return StoredBodyRow{std::move(*body), std::move(*digest)};
        });
    if (!rows) return err(rows.error());
    auto units = stored_unit_rows_decode(*rows);
    if (!units) return err(units.error());
    page.items = std::move(*units);
    auto base_revision = revision_or_zero(store, "SELECT revision FROM legacy_scopes WHERE scope_key=?", *key);
    if (!base_revision) return err(base_revision.error());
    auto overlay = revision_or_zero(store, "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=?", *key);
    if (!overlay) return err(overlay.error());
    if (__builtin_add_overflow(*base_revision, *overlay, &page.revision)) return ledger_fail(kLimitExceeded);
    auto sets = overlay_unconfirmed_trades_read(store, scope, services);
    if (!sets) return err(sets.error());
    std::set<std::string> flagged;
    if (!sets->ask_linked_trades.empty() || !sets->unresolved_ask_keys.empty()) {
      auto units_of = overlay_unconfirmed_unit_ids(store, *key, merged, overlay_unconfirmed_keys(*sets),
                                                   sets->unresolved_ask_keys, sets->supported_trade_keys);
      if (!units_of) return err(units_of.error());
      flagged = std::move(*units_of);
    }
    if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
    if (*n < 0) return ledger_fail(kReconciliationFailed);
    page.total = static_cast<std::uint64_t>(*n);
    for (auto& unit : page.items)
      if (flagged.contains(unit.unit_id)) unit.status_unconfirmed = true;
    return page;
  }
  auto n = count_of(store, "SELECT count(*) FROM legacy_records WHERE scope_key=? AND kind=?", *key);
  if (!n) return err(n.error());
  auto rows = ledger_query_rows(
      store.db(), "SELECT body FROM legacy_records WHERE scope_key=? AND kind=? ORDER BY record_key LIMIT ? OFFSET ?",
      {*key, "units", page_limit, page_offset}, [](const base::Stmt& s) -> base::Result<StoredBodyRow> {
        auto body = s.text(0);
        if (!body) return std::unexpected(body.error());
        return StoredBodyRow{std::move(*body), std::nullopt};
      });
  if (!rows) return err(rows.error());
  auto units = stored_unit_rows_decode(*rows);
  if (!units) return err(units.error());
  page.items = std::move(*units);
  auto revision = revision_or_zero(store, "SELECT revision FROM legacy_scopes WHERE scope_key=?", *key);
  if (!revision) return err(revision.error());
  page.revision = *revision;
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  return page;
}

}  // namespace nivra::legacy
