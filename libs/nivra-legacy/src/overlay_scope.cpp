#include "nivra-legacy/overlay_scope.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <tuple>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/snapshot.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

struct StoredRecord {
  std::string kind;
  std::string record_key;
  std::string body;
};

// Decodes each row of `kind` into T, checks its derived key and merges it over `list`
// by record key; the result is in key order.
template <class T>
LedgerStatus merge_kind(std::vector<T>& list, std::span<const StoredRecord> rows, std::string_view kind) {
  bool any = false;
  for (const auto& row : rows) any = any || row.kind == kind;
  if (!any) return {};
  std::map<std::string, T> overlay;
  for (const auto& row : rows) {
    if (row.kind != kind) continue;
    auto decoded = ledger_decode<T>(row.body);
    if (!decoded) return err(decoded.error());
    if (overlay_record_key(*decoded) != row.record_key) return ledger_fail(kReconciliationFailed);
    overlay.insert_or_assign(row.record_key, std::move(*decoded));
  }
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& item : list) keys.push_back(overlay_record_key(item));
  if (std::ranges::adjacent_find(keys, std::greater_equal<>{}) != keys.end()) {
    // Not in strict key order (the base holds a record twice or out of order): sorted
    // through a map, the later of two equal keys kept.
    std::map<std::string, T> merged;
    for (std::size_t i = 0; i < list.size(); ++i) merged.insert_or_assign(std::move(keys[i]), std::move(list[i]));
    for (auto& [key, item] : overlay) merged.insert_or_assign(key, std::move(item));
    list.clear();
    for (auto& [key, item] : merged) list.push_back(std::move(item));
    return {};
  }
  // The usual case, a list in strict key order as read: one merge pass.
  std::vector<T> merged;
  ledger_list_reserve(merged, list.size() + overlay.size());
  auto next = overlay.begin();
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (; next != overlay.end() && next->first < keys[i]; ++next) merged.push_back(std::move(next->second));
    if (next != overlay.end() && next->first == keys[i]) {
      merged.push_back(std::move(next->second));
      ++next;
    } else {
      merged.push_back(std::move(list[i]));
    }
  }
  for (; next != overlay.end(); ++next) merged.push_back(std::move(next->second));
  list = std::move(merged);
  return {};
}

// Initial-inventory references only add: an equal reference adds nothing, one that
// names another unit for the same trade is refused.
LedgerStatus add_external_refs(std::vector<ExternalRef>& list, std::span<const StoredRecord> rows) {
  for (const auto& row : rows) {
    if (row.kind != "externalRefs") continue;
    auto ref = ledger_decode<ExternalRef>(row.body);
    if (!ref) return err(ref.error());
    if (overlay_record_key(*ref) != row.record_key) return ledger_fail(kReconciliationFailed);
    auto same = std::ranges::find_if(list, [&](const ExternalRef& r) {
      return r.kind == ref->kind && r.external_id == ref->external_id;
    });
    if (same == list.end())
      list.push_back(std::move(*ref));
    else if (!(*same == *ref))
      return ledger_fail(kReconciliationFailed);
  }
  return {};
}

// One row of (kind, record_key, body, body_digest).
base::Result<std::tuple<StoredRecord, std::string>> read_stored_record(const base::Stmt& s) {
  auto kind = s.text(0);
  auto record_key = s.text(1);
  auto body = s.text(2);
  auto digest = s.text(3);
  if (!kind || !record_key || !body || !digest) return std::unexpected(ledger_error_storage());
  return std::tuple{StoredRecord{std::move(*kind), std::move(*record_key), std::move(*body)}, std::move(*digest)};
}

LedgerResult<std::vector<StoredRecord>> initial_inventory_records_read(base::Db& db, const std::string& key) {
  auto rows = ledger_query_rows(
      db, "SELECT kind,record_key,body,body_digest FROM initial_inventory_records WHERE scope_key=? ORDER BY "
          "kind,record_key LIMIT ?",
      {key, kOverlayReadRowLimit + 1}, read_stored_record);
  if (!rows) return err(rows.error());
  if (static_cast<std::int64_t>(rows->size()) > kOverlayReadRowLimit) return ledger_fail(kLimitExceeded);
  static const std::set<std::string, std::less<>> kKinds = {"units", "externalRefs", "requests", "importRows",
                                                            "templateRows"};
  std::vector<StoredRecord> out;
  std::int64_t bytes = 0;
  for (auto& [record, digest] : *rows) {
    bytes += static_cast<std::int64_t>(record.body.size());
    if (bytes > kOverlayReadByteLimit) return ledger_fail(kLimitExceeded);
    if (!kKinds.contains(record.kind) || ledger_digest_hex(record.body) != digest)
      return ledger_fail(kReconciliationFailed);
    out.push_back(std::move(record));
  }
  return out;
}

// Stable sort by `key`; a list already in order (the usual case: rows come from SQL by
// record key) is only checked. Returns whether the order changed.
template <class T, class Key>
bool stable_sort_by(std::vector<T>& list, Key key) {
  auto less = [&](const T& a, const T& b) { return key(a) < key(b); };
  if (std::ranges::is_sorted(list, less)) return false;
  std::ranges::stable_sort(list, less);
  return true;
}

// Sorts every keyed list and calls `reordered` with the member name of each list whose
// order changed.
template <class Reordered>
void canonical_sort(LegacySnapshot& s, Reordered reordered) {
  auto trade = [](const auto& x) { return std::tie(x.kind, x.external_id); };
  if (stable_sort_by(s.units, [](const PhysicalUnit& u) { return std::tie(u.unit_id); })) reordered("units");
  if (stable_sort_by(s.external_refs, trade)) reordered("externalRefs");
  if (stable_sort_by(s.sales, trade)) reordered("sales");
  if (stable_sort_by(s.market_states, trade)) reordered("marketStates");
  if (stable_sort_by(s.observations, [](const Observation& o) { return std::tie(o.event_id); }))
    reordered("observations");
  if (stable_sort_by(s.reviews, [](const Review& r) { return std::tie(r.review_id); })) reordered("reviews");
  if (stable_sort_by(s.requests, [](const RequestRecord& r) { return std::tie(r.request_id); }))
    reordered("requests");
  if (stable_sort_by(s.import_rows,
                     [](const ImportRow& r) { return std::tie(r.file_hash, r.sheet_name, r.row_number); }))
    reordered("importRows");
  if (stable_sort_by(s.template_rows, [](const TemplateRow& r) { return std::tie(r.row_id); }))
    reordered("templateRows");
}

// The snapshot digest (the hash of the snapshot's compact record text), streamed
// member by member with the hash state kept at each member's start, so that the digest
// of a later state of the same snapshot resumes at the first member marked as changed
// since and writes only from there on. The read hashes the base and then the view,
// which mostly share their largest list (the units), written before the lists the
// overlay changes.
class SnapshotDigest {
 public:
  // Marks the member named `name` as changed; names of no member are ignored.
  void touch(std::string_view name) {
    const auto members = LedgerRecord<LegacySnapshot>::spec().members;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i].name == name) first_changed_ = std::min(first_changed_, i);
  }

  // The digest of `s`, which must equal the snapshot of the last call but for the
  // members touched since. The same bytes as legacy_snapshot_digest.
  LedgerResult<std::string> digest(const LegacySnapshot& s) {
    const auto members = LedgerRecord<LegacySnapshot>::spec().members;
    const std::size_t from = std::min(first_changed_, starts_.size());
    base::Sha256Builder hash;
    bool any = false;
    if (from == 0) {
      hash.put("{");
    } else {
      hash = starts_[from].hash.clone();
      any = starts_[from].any;
    }
    starts_.resize(from);
    first_changed_ = members.size();
    for (std::size_t i = from; i <= members.size(); ++i) {
      starts_.push_back({hash.clone(), any});
      if (i == members.size()) break;
      const auto& member = members[i];
      if (!member.write || (member.omit && member.omit(s))) continue;
      if (any) hash.put(",");
      base::json_write_string(hash, member.name);
      hash.put(":");
      base::JsonWriter part(hash);
      member.write(part, s);
      if (!part.ok()) {
        starts_.clear();
        first_changed_ = 0;
        return ledger_fail(kInvalidData);
      }
      any = true;
    }
    hash.put("}");
    return hash.finish_hex();
  }

 private:
  // One per member and one for the closing brace.
  struct Start {
    base::Sha256Builder hash;  // every byte before the member
    bool any = false;          // a member was written before it
  };
  std::vector<Start> starts_;
  std::size_t first_changed_ = 0;
};

}  // namespace

std::string overlay_record_key(const PhysicalUnit& unit) { return unit.unit_id; }
std::string overlay_record_key(const ExternalRef& ref) { return ledger_string_pair_encode(ref.kind, ref.external_id); }
std::string overlay_record_key(const Sale& sale) { return ledger_string_pair_encode(sale.kind, sale.external_id); }
std::string overlay_record_key(const Observation& observation) { return observation.event_id; }
std::string overlay_record_key(const Review& review) { return review.review_id; }
std::string overlay_record_key(const MarketState& state) {
  return ledger_string_pair_encode(state.kind, state.external_id);
}
std::string overlay_record_key(const RequestRecord& request) { return request.request_id; }
std::string overlay_record_key(const ImportRow& row) {
  return ledger_row_json_encode(row.file_hash, row.sheet_name, row.row_number);
}
std::string overlay_record_key(const TemplateRow& row) { return row.row_id; }

LegacySnapshot overlay_snapshot_empty(const LegacyScope& scope) {
  LegacySnapshot snapshot;
  snapshot.scope = scope;
  snapshot.schema = std::string(kOverlaySnapshotSchema);
  return snapshot;
}

void overlay_snapshot_canonical_sort(LegacySnapshot& s) {
  canonical_sort(s, [](std::string_view) {});
}

LedgerResult<OverlayScopeRead> overlay_revisions_read(LegacyStore& store, const LegacyScope& scope) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  base::Db& db = store.db();
  auto base_row = ledger_query_one(
      db,
      "SELECT revision,fingerprint,data_digest FROM legacy_scopes WHERE scope_key=? AND workspace=? AND owner_hash=? "
      "AND account_hash=?",
      {*key, scope.workspace, scope.owner_hash, scope.account_hash},
      [](const base::Stmt& s) -> base::Result<ScopeBase> {
        auto revision = s.i64(0);
        auto fingerprint = s.text(1);
        auto digest = s.text(2);
        if (!revision || !fingerprint || !digest) return std::unexpected(ledger_error_storage());
        return ScopeBase{*fingerprint, *digest, *revision};
      });
  if (!base_row) return err(base_row.error());
  auto overlay_row = ledger_query_i64(db,
                                      "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=? AND workspace=? AND "
                                      "owner_hash=? AND account_hash=?",
                                      {*key, scope.workspace, scope.owner_hash, scope.account_hash});
  if (!overlay_row) return err(overlay_row.error());

  OverlayScopeRead out;
  if (!*base_row && !*overlay_row) {
    out.initial_snapshot = overlay_snapshot_empty(scope);
    return out;
  }
  LegacySnapshot working;
  // The base is checked against its digest and the view hashed at the end; the member
  // texts of the base are kept for the view's digest, which re-encodes only the lists
  // the initial inventory, the overlay or the sort below changed.
  SnapshotDigest digests;
  if (!*base_row) {
    working = overlay_snapshot_empty(scope);
  } else {
    auto snapshot = legacy_snapshot_read(store, scope);
    if (!snapshot) return err(snapshot.error());
    if (!*snapshot || (*base_row)->revision <= 0) return ledger_fail(kReconciliationFailed);
    auto digest = digests.digest(**snapshot);
    if (!digest) return err(digest.error());
    if (*digest != (*base_row)->data_digest) return ledger_fail(kReconciliationFailed);
    working = std::move(**snapshot);
  }
  const std::int64_t overlay_revision = overlay_row->value_or(0);
  if (overlay_revision < 0) return ledger_fail(kReconciliationFailed);

  auto initial = initial_inventory_records_read(db, *key);
  if (!initial) return err(initial.error());
  for (const auto& row : *initial) digests.touch(row.kind);
  for (auto step : {merge_kind(working.units, *initial, "units"), add_external_refs(working.external_refs, *initial),
                    merge_kind(working.requests, *initial, "requests"),
                    merge_kind(working.import_rows, *initial, "importRows"),
                    merge_kind(working.template_rows, *initial, "templateRows")})
    if (!step) return err(step.error());
  {
    // The initial snapshot's readers use its references and market states only; its
    // units and sales, the largest lists by far, are not copied (the view's snapshot
    // holds the effective ones).
    auto units = std::move(working.units);
    auto sales = std::move(working.sales);
    auto states = std::move(working.market_states);
    working.units.clear();
    working.sales.clear();
    working.market_states.clear();
    out.initial_snapshot = working;
    ledger_list_reserve(out.initial_snapshot.market_states, states.size());
    out.initial_snapshot.market_states.assign(states.begin(), states.end());
    working.units = std::move(units);
    working.sales = std::move(sales);
    working.market_states = std::move(states);
  }

  auto rows = ledger_query_rows(
      db, "SELECT kind,record_key,body,body_digest FROM ledger_overlay_records WHERE scope_key=? ORDER BY kind,record_key LIMIT ?",
      {*key, kOverlayReadRowLimit + 1},
      read_stored_record);
  if (!rows) return err(rows.error());
  if (static_cast<std::int64_t>(rows->size()) > kOverlayReadRowLimit) return ledger_fail(kLimitExceeded);
  static const std::set<std::string, std::less<>> kKinds = {"units",        "sales",        "reviews",      "compaction",
                                                            "marketStates", "observations", "tradeEvidence"};
  std::int64_t bytes = 0;
  std::vector<StoredRecord> kept;
  kept.reserve(rows->size());
  for (auto& [record, digest] : *rows) {
    bytes += static_cast<std::int64_t>(record.body.size());
    if (bytes > kOverlayReadByteLimit) return ledger_fail(kLimitExceeded);
    if (!kKinds.contains(record.kind)) return ledger_fail(kReconciliationFailed);
    if (ledger_digest_hex(record.body) != digest) return ledger_fail(kReconciliationFailed);
    digests.touch(record.kind);
    kept.push_back(std::move(record));
  }
  for (auto step : {merge_kind(working.units, kept, "units"), merge_kind(working.sales, kept, "sales"),
                    merge_kind(working.market_states, kept, "marketStates"),
                    merge_kind(working.observations, kept, "observations"),
                    merge_kind(working.reviews, kept, "reviews")})
    if (!step) return err(step.error());
  for (auto& row : kept) {
    if (row.kind == "compaction") {
      out.compactions.emplace_back(row.record_key, row.body);
    } else if (row.kind == "tradeEvidence") {
      auto evidence = ledger_decode<LedgerObservation>(row.body);
      if (!evidence) return err(evidence.error());
      if (auto ok = ledger_reference_check(*evidence); !ok) return err(ok.error());
      out.trade_evidence.insert_or_assign(row.record_key, std::move(*evidence));
    }
  }
  canonical_sort(working, [&](std::string_view member) { digests.touch(member); });

  OverlayScopeView view;
  view.scope = scope;
  view.base = *base_row;
  view.overlay_revision = overlay_revision;
  const std::int64_t base_revision = view.base ? view.base->revision : 0;
  if (__builtin_add_overflow(base_revision, overlay_revision, &view.revision)) return ledger_fail(kLimitExceeded);
  auto digest = digests.digest(working);
  if (!digest) return err(digest.error());
  view.unit_set_digest = std::move(*digest);
  view.snapshot = std::move(working);
  out.view = std::move(view);
  return out;
}

LedgerResult<std::vector<LegacyScope>> ledger_scopes_list(LegacyStore& store, std::string_view workspace) {
  if (!ledger_workspace_valid(workspace)) return ledger_fail(kInvalidScope);
  auto read = [](const base::Stmt& s) -> base::Result<LegacyScope> {
    auto w = s.text(0);
    auto o = s.text(1);
    auto a = s.text(2);
    if (!w || !o || !a) return std::unexpected(ledger_error_storage());
    return LegacyScope{*w, *o, *a};
  };
  auto base_scopes = ledger_query_rows(
      store.db(), "SELECT workspace,owner_hash,account_hash FROM legacy_scopes WHERE workspace=? ORDER BY owner_hash,account_hash",
      {workspace}, read);
  if (!base_scopes) return err(base_scopes.error());
  auto overlay_scopes = ledger_query_rows(store.db(),
                                          "SELECT workspace,owner_hash,account_hash FROM ledger_overlay_scopes WHERE "
                                          "workspace=? ORDER BY owner_hash,account_hash",
                                          {workspace}, read);
  if (!overlay_scopes) return err(overlay_scopes.error());
  std::vector<LegacyScope> out = std::move(*base_scopes);
  for (auto& scope : *overlay_scopes) {
    if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
    if (std::ranges::find(out, scope) == out.end()) out.push_back(std::move(scope));
  }
  std::ranges::stable_sort(out, [](const LegacyScope& a, const LegacyScope& b) {
    return std::tie(a.owner_hash, a.account_hash) < std::tie(b.owner_hash, b.account_hash);
  });
  return out;
}

}  // namespace nivra::legacy
