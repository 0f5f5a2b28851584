#pragma once
// The synthetic marketplace and the transport-driven traversal of the market
// self-check: one run of a task group collected page by page through a transport, read
// a second time, verified against its stored pages, and carried through the library's
// run steps to "published", every step behind a clock step (time not going back, the
// account's rate gate) and an identity step (the session still the scope's).
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nivra-market/market_transport.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/run_steps.hpp"

namespace nivra::market {

// The in-memory marketplace: one ask, counters of what it was asked to do, and a switch
// that answers every accepted price write OUTCOME_UNCERTAIN (after applying it).
class SyntheticTransport final : public MarketTransport {
 public:
  SyntheticTransport(MarketBinding identity, MarketplaceAsk ask);

  MarketResult<MarketBinding> identity() override;
  // The fixture page of the request: one observation of the category, observed at the
  // run's start. Counts one page read unless it is a replay.
  MarketResult<PageResponse> read_page(const PageRequest& request) override;
  // A copy of the ask; asked for another id, the copy is named "another-ask".
  MarketResult<MarketplaceAsk> read_ask(std::string_view ask_id) override;
  // Keeps the new price and answers "fake-request".
  MarketResult<std::string> prepare(const AskPriceChange& change) override;
  // WRITE_BLOCKED for another ask; else one patch call, the kept price applied, then
  // OUTCOME_UNCERTAIN when `uncertain` is set.
  MarketResult<bool> patch(std::string_view ask_id) override;

  const MarketplaceAsk& ask() const { return ask_; }
  std::uint64_t patch_calls() const { return patch_calls_; }
  std::uint64_t cancel_calls() const { return cancel_calls_; }
  std::uint64_t page_reads() const { return page_reads_; }
  bool uncertain = false;

 private:
  MarketBinding identity_;
  MarketplaceAsk ask_;
  std::uint64_t pending_price_ = 0;
  std::uint64_t patch_calls_ = 0;
  std::uint64_t cancel_calls_ = 0;
  std::uint64_t page_reads_ = 0;
};

// What the replay of a run found (TraversalProof: `complete` is whether every replayed
// page had its stored page's time-free digest).
using ReplaySummary = TraversalProof;

// Reads every stored page again through the transport, then its identity.
MarketResult<ReplaySummary> market_replay_pages(MarketTransport& transport, const MarketRunRecord& run,
                                                const std::vector<PageResponse>& stored);
// The session identity the scope's, and the summary that of the stored pages (matched,
// count, totals, contract, digest); else COLLECTION_INCOMPLETE (INVALID_DATA when the
// stored totals overflow).
MarketStatus market_replay_verify(const MarketScope& scope, const MarketRunRecord& run,
                                  const std::vector<PageResponse>& stored, const ReplaySummary& summary);

// The hand-over of merged observations to the ledger: their digest and count.
using LedgerStep =
    std::function<MarketResult<std::pair<std::string, std::uint64_t>>(const std::vector<BusinessObservation>&)>;
// The self-check's ledger: the observations digest and the count, nothing kept.
MarketResult<std::pair<std::string, std::uint64_t>> market_synthetic_ledger_step(
    const std::vector<BusinessObservation>& observations);

// Collects one run of `group` ("active" or "history") at `now` through `transport` and
// publishes it with the readiness window `window`. INVALID_DATA for a window below 1 or
// another group (before any run is made); COLLECTION_CLOCK_INVALID for a negative now
// or a served page observed after now; CHECKPOINT_CONFLICT for a served page of another
// category, page or cursor; COLLECTION_INCOMPLETE for a category still continuing after
// page 100 or a replay that disagrees; the rate gate's, identity's and steps' codes.
// The phases a run reached stay stored when a later step fails.
MarketResult<MarketRunRecord> market_synthetic_traverse(MarketStore& store, const MarketScope& scope,
                                                        std::string_view group, MarketTransport& transport,
                                                        const LedgerStep& ledger, std::int64_t window,
                                                        std::int64_t now);

// ---- the self-check's fixtures and report ----

// The self-check's scope: workspace "synthetic-market", the five digests of "fake-owner",
// "fake-member", "fake-uid", "fake-driver" and "fake-credential", generation 1.
MarketScope market_synthetic_scope();
// The identity a scope stands for: its five digests, bound.
MarketBinding market_scope_identity(const MarketScope& scope);
// The synthetic marketplace of the self-check: the scope's identity and the ask
// "owned-ask-1" of "synthetic-product", option "260", at 100000, owned.
SyntheticTransport market_synthetic_transport(const MarketScope& scope);
// A price change of the fixture ask.
AskPriceChange market_change_request_fixture(std::string_view command_id, std::int64_t new_price,
                                             std::int64_t expected_revision);

// The self-check's reply.
struct MarketSyntheticReport {
  bool synthetic = true;
  bool live_transport_configured = false;
  bool ready = false;
  std::uint64_t observations = 0;
  bool same_id_confirmed = false;
  bool uncertain_retry_blocked = false;
  std::uint64_t patch_calls = 0;
  std::uint64_t cancel_calls = 0;
  std::uint64_t collection_pages = 0;
};
// Compact JSON, members in the order above (camelCase names).
std::string market_synthetic_report_serialize(const MarketSyntheticReport& report);

// The self-check's readiness probe of a price change: `ready` of market_ready_read.
MarketResult<bool> market_synthetic_ready_probe(MarketStore& store, const MarketScope& scope, std::int64_t now);

// The whole self-check on a private in-memory store, at time 100: the synthetic scope
// bound, the groups "active" and "history" collected and published (window 60), the
// fixture ask registered as owned, its price changed to 99000, then a change to 98000
// whose write is answered OUTCOME_UNCERTAIN, repeated (refused before any write) and
// reconciled, and the scope's readiness read. The first failing step's error, else the
// report (whatever its flags say). Nothing is written to disk.
MarketResult<MarketSyntheticReport> market_synthetic_run();

}  // namespace nivra::market
