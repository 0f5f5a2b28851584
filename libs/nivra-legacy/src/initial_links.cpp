#include "nivra-legacy/initial_links.hpp"

#include <algorithm>

#include "nivra-legacy/initial_inventory_proof.hpp"
#include "nivra-legacy/initial_inventory_reads.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/snapshot.hpp"

namespace nivra::legacy {

namespace {

const base::RecordMember<InitialLinkRequest> kRequest[] = {
    ledger_field<&InitialLinkRequest::expected_ledger_digest>("expectedLedgerDigest"),
};
const base::RecordMember<InitialLinkTrade> kTrade[] = {
    ledger_field<&InitialLinkTrade::market>("market"),
};
const base::RecordMember<InitialLinkProof> kProof[] = {
    ledger_field<&InitialLinkProof::units>("units"),
    ledger_field<&InitialLinkProof::external_refs>("externalRefs"),
    ledger_field<&InitialLinkProof::publication>("publication"),
    ledger_field<&InitialLinkProof::trade_evidence>("tradeEvidence"),
};
const auto kRequestSpec = ledger_spec("InitialLinkRequest", kRequest, kLedgerSkipUnknownPolicy);
// A stored proof's trade evidence also carries its failure flag and policy; only the
// market state is read here.
const auto kTradeSpec = ledger_spec("InitialLinkTrade", kTrade, kLedgerSkipUnknownPolicy);
const auto kProofSpec = ledger_spec("InitialLinkProof", kProof, kLedgerSkipUnknownPolicy);

constexpr std::int64_t kRegistrationLimit = 100'000;
constexpr std::int64_t kRegistrationByteLimit = 64'000'000;

class UnavailableLinks final : public InitialLinkStore {
 public:
  LedgerResult<std::optional<InitialLinkRegistration>> registration(LegacyStore&, const LegacyScope&,
                                                                    std::string_view) override {
    return ledger_fail(kReconciliationFailed);
  }
  LedgerResult<std::optional<InitialLinkSession>> session(LegacyStore&, const LegacyScope&,
                                                          std::string_view) override {
    return ledger_fail(kReconciliationFailed);
  }
};

// The initial-inventory store's own checked reads. A registration's receipt carries the
// session, the preview file and the units of each registered row; the read has proved
// that its live revision is the expected one plus one.
class StoredLinks final : public InitialLinkStore {
 public:
  LedgerResult<std::optional<InitialLinkRegistration>> registration(LegacyStore& store, const LegacyScope& scope,
                                                                    std::string_view command_id) override {
    auto loaded = initial_inventory_registrations_read(store.db(), scope, command_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::optional<InitialLinkRegistration>{};
    const StoredReceipt& receipt = (*loaded)->receipt;
    InitialLinkRegistration out{receipt.session_id, receipt.live_revision - 1, receipt.preview_file_sha, {}};
    out.file_rows.reserve(receipt.row_units.size());
    for (const auto& row : receipt.row_units) out.file_rows.push_back({row.row_id, row.unit_ids});
    return std::optional<InitialLinkRegistration>(std::move(out));
  }
  LedgerResult<std::optional<InitialLinkSession>> session(LegacyStore& store, const LegacyScope& scope,
                                                          std::string_view session_id) override {
    auto loaded = initial_inventory_sessions_read(store.db(), scope, session_id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return std::optional<InitialLinkSession>{};
    InitialLinkSession out{(*loaded)->live_revision, {}};
    out.row_ids.reserve((*loaded)->plan.rows.size());
    for (const auto& row : (*loaded)->plan.rows) out.row_ids.push_back(row.template_row.row_id);
    return std::optional<InitialLinkSession>(std::move(out));
  }
};

struct RegistrationRow {
  std::string command_id;
  std::string request_body;
  std::string creation_body;
  std::string result;
};

template <class T, class Pred>
void erase_first(std::vector<T>& list, Pred pred) {
  auto found = std::ranges::find_if(list, pred);
  if (found != list.end()) list.erase(found);
}

// The ledger as it was before the registration, rebuilt from its proof; its digest
// must be the one the registration expected.
LedgerResult<bool> rebuilt_digest_matches(const InitialLinkProof& proof, const InitialLinkRequest& request,
                                          const InitialLinkRegistration& registration,
                                          const InitialLinkSession& session, std::string_view command_id) {
  LegacySnapshot rebuilt = proof.publication;
  std::erase_if(rebuilt.units, [&](const PhysicalUnit& u) { return std::ranges::find(proof.units, u) != proof.units.end(); });
  std::erase_if(rebuilt.external_refs, [&](const ExternalRef& r) {
    return std::ranges::find(proof.external_refs, r) != proof.external_refs.end();
  });
  std::erase_if(rebuilt.requests, [&](const RequestRecord& r) { return r.request_id == command_id; });
  for (const auto& file_row : registration.file_rows) {
    auto at = std::ranges::find(session.row_ids, file_row.row_id);
    if (at == session.row_ids.end()) return ledger_fail(kReconciliationFailed);
    const ImportRow expected{registration.preview_file_sha, std::string(kInitialLinkSheetName),
                             static_cast<std::int64_t>(at - session.row_ids.begin()) + 2, file_row.unit_ids};
    erase_first(rebuilt.import_rows, [&](const ImportRow& r) { return r == expected; });
  }
  for (const auto& entry : proof.trade_evidence) {
    auto state = std::ranges::find_if(rebuilt.market_states, [&](const MarketState& m) {
      return m.kind == entry.market.kind && m.external_id == entry.market.external_id;
    });
    if (state == rebuilt.market_states.end()) return ledger_fail(kReconciliationFailed);
    *state = entry.market;
  }
  overlay_snapshot_canonical_sort(rebuilt);
  auto digest = legacy_snapshot_digest(rebuilt);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != request.expected_ledger_digest) return ledger_fail(kReconciliationFailed);
  return true;
}

// Whether one registration proves the link: false when it does not concern the trade,
// true when it proves it, an error when it concerns the trade but does not hold.
LedgerResult<bool> registration_proves(LegacyStore& store, const LegacyScope& scope, const OverlayScopeView& view,
                                       const MarketState& base, const MarketState& overlay,
                                       const RegistrationRow& row, InitialLinkStore& links) {
  auto registration = links.registration(store, scope, row.command_id);
  if (!registration) return std::unexpected(registration.error());
  if (!*registration) return ledger_fail(kReconciliationFailed);
  auto request = ledger_decode<InitialLinkRequest>(row.request_body);
  if (!request) return std::unexpected(request.error());
  auto proof = ledger_decode<InitialLinkProof>(row.creation_body);
  if (!proof) return std::unexpected(proof.error());

  const ExternalRef* selected = nullptr;
  for (const auto& ref : proof->external_refs) {
    if (ref.kind != overlay.kind || ref.external_id != overlay.external_id) continue;
    if (selected) return ledger_fail(kReconciliationFailed);
    selected = &ref;
  }
  if (!selected) return false;
  auto session = links.session(store, scope, (*registration)->session_id);
  if (!session) return std::unexpected(session.error());
  if (!*session) return ledger_fail(kReconciliationFailed);
  const auto& refs = view.snapshot.external_refs;
  // Marking a session issued raises the live revision, and the first registration from
  // it expects exactly that revision: the session must be no newer than the expectation.
  if ((*session)->live_revision > (*registration)->expected_live_revision ||
      (*registration)->expected_live_revision > view.revision || selected->unit_id != overlay.unit_id ||
      std::ranges::find(refs, *selected) == refs.end())
    return ledger_fail(kReconciliationFailed);
  const InitialLinkTrade* evidence = nullptr;
  for (const auto& entry : proof->trade_evidence) {
    if (entry.market.kind != base.kind || entry.market.external_id != base.external_id) continue;
    if (evidence) return ledger_fail(kReconciliationFailed);
    evidence = &entry;
  }
  if (!evidence || !(evidence->market == base)) return ledger_fail(kReconciliationFailed);
  return rebuilt_digest_matches(*proof, *request, **registration, **session, row.command_id);
}

}  // namespace

const base::RecordSpec<InitialLinkRequest>& LedgerRecord<InitialLinkRequest>::spec() { return kRequestSpec; }
const base::RecordSpec<InitialLinkTrade>& LedgerRecord<InitialLinkTrade>::spec() { return kTradeSpec; }
const base::RecordSpec<InitialLinkProof>& LedgerRecord<InitialLinkProof>::spec() { return kProofSpec; }

InitialLinkStore& initial_link_store_stored() {
  static StoredLinks links;
  return links;
}

InitialLinkStore& initial_link_store_unavailable() {
  static UnavailableLinks links;
  return links;
}

LedgerResult<bool> initial_link_proof_check(LegacyStore& store, const LegacyScope& scope, const OverlayScopeView& view,
                                            const MarketState& base, const MarketState& overlay, bool review,
                                            InitialLinkStore& links) {
  if (base.unit_id || !overlay.unit_id) return false;
  MarketState expected = base;
  expected.unit_id = overlay.unit_id;
  if (review) expected.review_required = true;
  if (!(expected == overlay)) return false;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto rows = ledger_query_rows(
      store.db(),
      "SELECT command_id,request_body,creation_body,result FROM initial_inventory_registrations WHERE scope_key=? "
      "LIMIT ?",
      {*key, kRegistrationLimit + 1}, [](const base::Stmt& s) -> base::Result<RegistrationRow> {
        auto id = s.text(0);
        auto request = s.text(1);
        auto creation = s.text(2);
        auto result = s.text(3);
        if (!id || !request || !creation || !result) return std::unexpected(ledger_error_storage());
        return RegistrationRow{*id, *request, *creation, *result};
      });
  if (!rows) return std::unexpected(rows.error());
  std::int64_t examined = 0;
  std::int64_t bytes = 0;
  int proved = 0;
  for (const auto& row : *rows) {
    if (examined == kRegistrationLimit) return ledger_fail(kLimitExceeded);
    bytes += static_cast<std::int64_t>(row.request_body.size() + row.creation_body.size() + row.result.size());
    if (bytes > kRegistrationByteLimit) return ledger_fail(kLimitExceeded);
    ++examined;
    auto proves = registration_proves(store, scope, view, base, overlay, row, links);
    if (!proves) return std::unexpected(proves.error());
    if (*proves) ++proved;
  }
  return proved == 1;
}

LedgerResult<bool> overlay_initial_links_only(LegacyStore& store, const LegacyScope& scope,
                                              const OverlayScopeView& view, InitialLinkStore& links) {
  auto migrated = legacy_snapshot_read(store, scope);
  if (!migrated) return std::unexpected(migrated.error());
  if (!*migrated) return false;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto rows = ledger_query_rows(store.db(), "SELECT kind,record_key FROM ledger_overlay_records WHERE scope_key=?",
                                {*key}, [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
                                  auto kind = s.text(0);
                                  auto record_key = s.text(1);
                                  if (!kind || !record_key) return std::unexpected(ledger_error_storage());
                                  return std::pair{*kind, *record_key};
                                });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [kind, record_key] : *rows) {
    if (kind != "marketStates") return false;
    const auto& states = view.snapshot.market_states;
    auto overlay = std::ranges::find_if(
        states, [&](const MarketState& m) { return ledger_string_pair_encode(m.kind, m.external_id) == record_key; });
    if (overlay == states.end()) return false;
    const auto& base_states = (*migrated)->market_states;
    auto base = std::ranges::find_if(base_states, [&](const MarketState& m) {
      return m.kind == overlay->kind && m.external_id == overlay->external_id;
    });
    if (base == base_states.end()) return false;
    auto proved = initial_link_proof_check(store, scope, view, *base, *overlay, false, links);
    if (!proved) return std::unexpected(proved.error());
    if (!*proved) return false;
  }
  return true;
}

}  // namespace nivra::legacy
