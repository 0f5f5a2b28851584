#include "nivra-market/market_synthetic.hpp"

#include "nivra-base/json_writer.hpp"
#include "nivra-market/commit_gate.hpp"
#include "nivra-market/kream_fields.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/owned_asks.hpp"
#include "nivra-market/run_pages.hpp"

namespace nivra::market {

SyntheticTransport::SyntheticTransport(MarketBinding identity, MarketplaceAsk ask)
    : identity_(std::move(identity)), ask_(std::move(ask)), pending_price_(ask_.price) {}

MarketResult<MarketBinding> SyntheticTransport::identity() { return identity_; }

MarketResult<PageResponse> SyntheticTransport::read_page(const PageRequest& request) {
  if (!request.replay) ++page_reads_;
  PageResponse page;
  page.category = request.category;
  page.page = request.page;
  page.cursor = request.cursor;
  page.total = 1;
  page.total_basis = TotalBasis::kBusiness;
  page.raw_count = 1;
  page.normalization_complete = true;
  page.observed_at = request.run.started_at;
  BusinessObservation row;
  row.kind = request.category.starts_with("selling_") ? "selling" : "inventory";
  row.external_id = "fake-" + request.category;
  row.product_id = "synthetic-product";
  row.product_name = "합성 상품";
  row.size = "260";
  row.status = "unknown";
  row.sale_price = 100000;
  row.observed_at = request.run.started_at;
  page.rows.push_back(std::move(row));
  return page;
}

MarketResult<MarketplaceAsk> SyntheticTransport::read_ask(std::string_view ask_id) {
  MarketplaceAsk copy = ask_;
  if (ask_id != ask_.ask_id) copy.ask_id = "another-ask";
  return copy;
}

MarketResult<std::string> SyntheticTransport::prepare(const AskPriceChange& change) {
  pending_price_ = static_cast<std::uint64_t>(change.new_price);
  return std::string("fake-request");
}

MarketResult<bool> SyntheticTransport::patch(std::string_view ask_id) {
  if (ask_id != ask_.ask_id) return market_fail("WRITE_BLOCKED");
  ++patch_calls_;
  ask_.price = pending_price_;
  if (uncertain) return market_fail("OUTCOME_UNCERTAIN");
  return true;
}

MarketResult<ReplaySummary> market_replay_pages(MarketTransport& transport, const MarketRunRecord& run,
                                                const std::vector<PageResponse>& stored) {
  ReplaySummary summary;
  summary.complete = true;
  for (const auto& page : stored) {
    auto again = transport.read_page(PageRequest{run, page.category, page.cursor, page.page, true});
    if (!again) return std::unexpected(again.error());
    if (market_page_material_digest(*again) != market_page_material_digest(page)) summary.complete = false;
    summary.row_total += page.rows.size();
    summary.raw_total += page.raw_count;
  }
  auto identity = transport.identity();
  if (!identity) return std::unexpected(identity.error());
  summary.binding = *identity;
  summary.pages_digest = market_pages_digest(run, stored);
  summary.page_count = stored.size();
  summary.contract_version = kPageContractVersion;
  return summary;
}

MarketStatus market_replay_verify(const MarketScope& scope, const MarketRunRecord& run,
                                  const std::vector<PageResponse>& stored, const ReplaySummary& summary) {
  if (auto ok = market_binding_check(scope, summary.binding); !ok) return ok;
  auto expected = market_traversal_proof(summary.binding, run, stored);
  if (!expected) return std::unexpected(expected.error());
  if (!summary.complete || summary.page_count != expected->page_count || summary.row_total != expected->row_total ||
      summary.raw_total != expected->raw_total || summary.contract_version != kPageContractVersion ||
      summary.pages_digest != expected->pages_digest)
    return market_fail(kCollectionIncomplete);
  return {};
}

MarketResult<std::pair<std::string, std::uint64_t>> market_synthetic_ledger_step(
    const std::vector<BusinessObservation>& observations) {
  return std::pair{observations_digest(observations), static_cast<std::uint64_t>(observations.size())};
}

MarketScope market_synthetic_scope() {
  return MarketScope{"synthetic-market",
                     market_digest_hex("fake-owner"),
                     market_digest_hex("fake-member"),
                     market_digest_hex("fake-uid"),
                     market_digest_hex("fake-driver"),
                     market_digest_hex("fake-credential"),
                     1};
}

MarketBinding market_scope_identity(const MarketScope& scope) {
  return MarketBinding{scope.owner_hash,  scope.member_hash,     scope.account_hash,
                       scope.driver_hash, scope.credential_hash, true};
}

namespace {
const MarketplaceAsk kSyntheticAsk{"owned-ask-1", "synthetic-product", "260", 100000, true};
}  // namespace

SyntheticTransport market_synthetic_transport(const MarketScope& scope) {
  return SyntheticTransport(market_scope_identity(scope), kSyntheticAsk);
}

AskPriceChange market_change_request_fixture(std::string_view command_id, std::int64_t new_price,
                                             std::int64_t expected_revision) {
  return AskPriceChange{
      std::string(command_id), kSyntheticAsk.ask_id, kSyntheticAsk.product_id, kSyntheticAsk.option, new_price,
      expected_revision};
}

std::string market_synthetic_report_serialize(const MarketSyntheticReport& r) {
  std::string out;
  base::StringSink sink(out);
  base::JsonWriter w(sink);
  w.begin_object();
  w.key("synthetic").boolean(r.synthetic);
  w.key("liveTransportConfigured").boolean(r.live_transport_configured);
  w.key("ready").boolean(r.ready);
  w.key("observations").u64(r.observations);
  w.key("sameIdConfirmed").boolean(r.same_id_confirmed);
  w.key("uncertainRetryBlocked").boolean(r.uncertain_retry_blocked);
  w.key("patchCalls").u64(r.patch_calls);
  w.key("cancelCalls").u64(r.cancel_calls);
  w.key("collectionPages").u64(r.collection_pages);
  w.end_object();
  return out;
}

MarketResult<MarketRunRecord> market_synthetic_traverse(MarketStore& store, const MarketScope& scope,
                                                        std::string_view group, MarketTransport& transport,
                                                        const LedgerStep& ledger, std::int64_t window,
                                                        std::int64_t now) {
  if (window < 1) return market_fail(kInvalidData);
  const auto categories = market_category_statuses(group);
  if (categories.empty()) return market_fail(kInvalidData);
  std::optional<std::int64_t> step_clock;
  const RunStepDriver driver = run_step_driver_at(now, step_clock);
  auto clock_step = [&]() -> MarketStatus {
    if (now < 0 || (step_clock && *step_clock > now)) return market_fail(kCollectionClockInvalid);
    if (auto ok = market_store_write_gate(store, scope, now); !ok) return ok;
    step_clock = now;
    return {};
  };
  auto identity_step = [&]() -> MarketStatus {
    auto identity = transport.identity();
    if (!identity) return std::unexpected(identity.error());
    return market_binding_check(scope, *identity);
  };
  // clock, identity, clock: the checks around every marketplace step.
  auto bracket = [&]() -> MarketStatus {
    if (auto ok = clock_step(); !ok) return ok;
    if (auto ok = identity_step(); !ok) return ok;
    return clock_step();
  };
  if (auto ok = clock_step(); !ok) return std::unexpected(ok.error());
  auto run = market_run_insert(store, scope, group, now);
  if (!run) return std::unexpected(run.error());
  if (auto ok = identity_step(); !ok) return std::unexpected(ok.error());
  if (auto ok = market_run_pages_load_guarded(store, scope, *run); !ok) return std::unexpected(ok.error());

  for (auto category_number : categories) {
    const std::string category(market_category_name(category_number));
    std::optional<std::string> cursor;
    for (std::uint32_t page = 1;; ++page) {
      if (auto ok = bracket(); !ok) return std::unexpected(ok.error());
      auto reply = transport.read_page(PageRequest{*run, category, cursor, page});
      if (!reply) return std::unexpected(reply.error());
      if (auto ok = bracket(); !ok) return std::unexpected(ok.error());
      if (reply->category != category || reply->page != page || reply->cursor != cursor)
        return market_fail(kCheckpointConflict);
      if (reply->observed_at > now) return market_fail(kCollectionClockInvalid);
      // Checked before the save: the store refuses a page 100 that continues with its own
      // code, and the traversal reports a category it could not finish.
      if (page == kCheckpointPageMax && reply->next_cursor) return market_fail(kCollectionIncomplete);
      if (auto ok = market_run_page_save(store, scope, *run, *reply, now, step_clock); !ok)
        return std::unexpected(ok.error());
      if (!reply->next_cursor) break;
      cursor = reply->next_cursor;
    }
  }

  auto stored = market_run_pages_load_guarded(store, scope, *run);
  if (!stored) return std::unexpected(stored.error());
  if (auto ok = clock_step(); !ok) return std::unexpected(ok.error());
  auto summary = market_replay_pages(transport, *run, stored->pages);
  if (!summary) return std::unexpected(summary.error());
  if (auto ok = clock_step(); !ok) return std::unexpected(ok.error());
  if (auto ok = market_replay_verify(scope, *run, stored->pages, *summary); !ok) return std::unexpected(ok.error());
  if (auto ok = identity_step(); !ok) return std::unexpected(ok.error());
  if (auto ok = clock_step(); !ok) return std::unexpected(ok.error());
  if (auto ok = market_run_mark_validated(store, scope, *run, *summary, driver); !ok)
    return std::unexpected(ok.error());
  if (auto ok = clock_step(); !ok) return std::unexpected(ok.error());
  if (auto ok = identity_step(); !ok) return std::unexpected(ok.error());
  auto merged = market_observations_merge(store, scope, *run);
  if (!merged) return std::unexpected(merged.error());
  if (auto ok = clock_step(); !ok) return std::unexpected(ok.error());
  auto handed = ledger(*merged);
  if (!handed) return std::unexpected(handed.error());
  if (auto ok = bracket(); !ok) return std::unexpected(ok.error());
  if (auto ok = market_run_mark_applied(store, scope, *run, ValidationReceipt{handed->first, handed->second}, driver);
      !ok)
    return std::unexpected(ok.error());
  if (auto ok = bracket(); !ok) return std::unexpected(ok.error());
  if (auto ok = market_run_publish(store, scope, *run, window, driver); !ok) return std::unexpected(ok.error());
  return run;
}

MarketResult<bool> market_synthetic_ready_probe(MarketStore& store, const MarketScope& scope, std::int64_t now) {
  auto readiness = market_ready_read(store, scope, now);
  if (!readiness) return std::unexpected(readiness.error());
  return readiness->ready;
}

namespace {
constexpr std::int64_t kSyntheticNow = 100;
constexpr std::int64_t kSyntheticWindow = 60;
const AskPricePolicy kSyntheticPolicy{1'000, 9'000'000'000'000};
}  // namespace

MarketResult<MarketSyntheticReport> market_synthetic_run() {
  const MarketScope scope = market_synthetic_scope();
  auto store = market_store_open(":memory:");
  if (!store) return std::unexpected(store.error());
  if (auto ok = market_scope_bind(store->bound, scope, market_scope_identity(scope)); !ok)
    return std::unexpected(ok.error());

  SyntheticTransport transport = market_synthetic_transport(scope);
  const LedgerStep ledger = market_synthetic_ledger_step;
  for (std::string_view group : {"active", "history"}) {
    auto run = market_synthetic_traverse(*store, scope, group, transport, ledger, kSyntheticWindow, kSyntheticNow);
    if (!run) return std::unexpected(run.error());
  }

  const MarketplaceAsk& ask = transport.ask();
  if (ask.price > static_cast<std::uint64_t>(kMoneyMax)) return market_fail(kInvalidData);
  const OwnedAskInput input{ask.ask_id, ask.product_id, ask.option, static_cast<std::int64_t>(ask.price), ask.owned};
  auto owned = market_owned_ask_insert(*store, scope, input);
  if (!owned) return std::unexpected(owned.error());

  TransportAskPort port(transport);
  const MarketReadyProbe ready = market_synthetic_ready_probe;
  auto first = market_ask_price_change(*store, scope, market_change_request_fixture("fake-change-1", 99'000, 1), port,
                                       kSyntheticNow, kSyntheticPolicy, ready);
  if (!first) return std::unexpected(first.error());

  // The marketplace applies the second write but its confirmation is lost; the repeat
  // must be refused by the journal before anything reaches the marketplace.
  transport.uncertain = true;
  const AskPriceChange second = market_change_request_fixture("fake-change-2", 98'000, first->revision);
  const bool second_failed =
      !market_ask_price_change(*store, scope, second, port, kSyntheticNow, kSyntheticPolicy, ready).has_value();
  const std::uint64_t patches_after_second = transport.patch_calls();
  const bool repeat_failed =
      !market_ask_price_change(*store, scope, second, port, kSyntheticNow, kSyntheticPolicy, ready).has_value();
  const bool retry_blocked = second_failed && repeat_failed && transport.patch_calls() == patches_after_second;

  if (auto settled = market_ask_price_reconcile(*store, scope, second, port); !settled)
    return std::unexpected(settled.error());
  auto readiness = market_ready_read(*store, scope, kSyntheticNow);
  if (!readiness) return std::unexpected(readiness.error());

  MarketSyntheticReport report;
  report.ready = readiness->ready;
  report.observations = readiness->observations < 0 ? 0 : static_cast<std::uint64_t>(readiness->observations);
  report.same_id_confirmed = first->ask_id == "owned-ask-1" && first->phase == kCommandConfirmed;
  report.uncertain_retry_blocked = retry_blocked;
  report.patch_calls = transport.patch_calls();
  report.cancel_calls = transport.cancel_calls();
  report.collection_pages = transport.page_reads();
  return report;
}

}  // namespace nivra::market
