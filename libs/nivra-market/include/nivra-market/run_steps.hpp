#pragma once
// The whole-run steps of a collection run: "collecting" -> "validated" -> "applied" ->
// "published", with the observation merge they share, the evidence check that guards
// applying and publishing, and the read of a scope's readiness.
//
// There is one set of steps. What differs between the market library's own driver (the
// synthetic self-check: the caller hands in the time) and the collection engine (the
// system clock, every closing routine under the job's lock) is injected through
// RunStepDriver. Each step reads and checks what it needs before its transaction, opens
// "BEGIN IMMEDIATE", repeats the decisive checks under the lock, moves the phase by one
// conditional UPDATE and ends in the closing routine: time, step clock, rate decision,
// the step's statements, COMMIT, clock to now. Any failure rolls the whole step back and
// leaves the step clock as it was, so a refused step can be run again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nivra-market/business_observation.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nivra::market {

// Time and guard of the closing routines, and the run's step clock.
struct RunStepDriver {
  // The step's current time, asked once per closing routine. The library's driver gives
  // the caller's value; the application reads the system clock and fails with its own
  // error when it cannot.
  std::function<MarketResult<std::int64_t>()> now;
  // Runs a closing routine. Empty: the routine runs directly. The collection engine
  // runs it under its job's lock and refuses (COLLECTION_CANCELLED) when the job was
  // stopped or its connection binding changed; a refusal rolls the step back.
  std::function<MarketStatus(const std::function<MarketStatus()>&)> guard;
  // Nothing, or the time of the run's last committed step; never moves back.
  std::optional<std::int64_t>* step_clock = nullptr;
};

// The library's driver: a fixed `now`, no guard, the caller's clock cell.
RunStepDriver run_step_driver_at(std::int64_t now, std::optional<std::int64_t>& step_clock);

// The closing routine every step ends in, on the open transaction `tx`: the driver's
// time (negative: COLLECTION_CLOCK_INVALID), not earlier than the step clock
// (COLLECTION_CLOCK_INVALID), the rate decision for `scope` with the bound-scope copy
// and the hold (its errors; its code or WRITE_BLOCKED when it refuses), then `body` with
// that time, COMMIT (STORAGE_ERROR) and the step clock set to the time. All of it runs
// under the driver's guard; any failure rolls `tx` back and leaves the clock.
MarketStatus market_step_close(base::Tx& tx, const RunStepDriver& driver, const MarketScope& scope,
                               const MarketBoundState& bound,
                               const std::function<MarketStatus(std::int64_t now)>& body = {});

// The collection engine's ends of a page save, on its open transaction `tx` (which has
// written the page, cursor, typed page and resume row, or found them stored).
// A new page: after the close's time, clock and rate checks, the time must not be before
// the page's observedAt or the run's start (COLLECTION_CLOCK_INVALID); the page's
// receipt is built with saved_at = that time and stored; returns it.
MarketResult<ReceiptWithDigest> market_typed_receipt_save(base::Tx& tx, MarketStore& store, const RunStepDriver& driver,
                                                          const MarketScope& scope, const MarketBoundState& bound,
                                                          const MarketRunRecord& run, const PageResponse& page,
                                                          const TypedPage& typed);
// A page saved before: the time must not be before the stored receipt's saved_at
// (COLLECTION_CLOCK_INVALID); nothing more is written; returns the stored receipt.
MarketResult<ReceiptWithDigest> market_page_replay_close(base::Tx& tx, const RunStepDriver& driver,
                                                         const MarketScope& scope, const MarketBoundState& bound,
                                                         const ReceiptWithDigest& stored);

// The proof the validated step is given about the run's traversal: the identity it was
// made for (bound = false when none), the pages digest, counts and totals of the stored
// pages, the page contract and whether the traversal saw every page the same twice.
struct TraversalProof {
  MarketBinding binding;
  std::string pages_digest;
  std::uint64_t page_count = 0;
  std::uint64_t row_total = 0;
  std::uint64_t raw_total = 0;
  std::uint32_t contract_version = kPageContractVersion;
  bool complete = false;
};

// The proof of a traversal whose pages were verified (whole-run verification or the
// replay check): the pages' digest, count and totals, complete. INVALID_DATA when a
// total overflows.
MarketResult<TraversalProof> market_traversal_proof(const MarketBinding& identity, const MarketRunRecord& run,
                                                    const std::vector<PageResponse>& pages);

// What the validated step hands on: the merged observations' digest and count, which
// the ledger must repeat and the applied step requires again.
struct ValidationReceipt {
  std::string observations_digest;
  std::uint64_t count = 0;
  friend bool operator==(const ValidationReceipt&, const ValidationReceipt&) = default;
};

// The run's observations from its stored pages (page-contract check, any phase; the
// load's errors): one per (kind, externalId), in kind then externalId byte order. Rows
// of one key must agree in everything but observedAt (else CHECKPOINT_CONFLICT); the
// latest observedAt wins, the first on a tie.
MarketResult<std::vector<BusinessObservation>> market_observations_merge(MarketStore& store, const MarketScope& scope,
                                                                         const MarketRunRecord& run);

// The check before applying or publishing, on the store's connection as the caller's
// transaction shows it: the stored validation evidence verified against the stored
// pages (market_validation_evidence_check), or, for a run without evidence, the
// observation completeness check; then the stored pages_evidence_digest must be present
// and equal the digest of the stored pages (COLLECTION_INCOMPLETE).
MarketStatus market_run_evidence_check(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run);

// "collecting" -> "validated". The stored phase must be "collecting", the proof
// complete, the step clock not before the run's start (COLLECTION_INCOMPLETE), and the
// proof's binding the scope's (INVALID_DATA, SCOPE_MISMATCH). The stored pages must
// pass the completeness check and match the proof (page contract, count, totals,
// digest; COLLECTION_INCOMPLETE), once before and once inside the transaction.
// With `evidence` (the collection engine's whole-run verification) the check inside the
// transaction is the evidence entries and trade evidence check instead, the step's time
// must not be before the evidence's verified_at (COLLECTION_CLOCK_INVALID), and the
// evidence is stored with the phase (a second evidence row is STORAGE_ERROR).
// Sets verified_at to the step's time and pages_evidence_digest to the pages digest.
MarketResult<ValidationReceipt> market_run_mark_validated(MarketStore& store, const MarketScope& scope,
                                                          const MarketRunRecord& run, const TraversalProof& proof,
                                                          const RunStepDriver& driver,
                                                          const Evidence* evidence = nullptr);

// "validated" -> "applied": the evidence check before and inside the transaction, and
// the merged observations' digest and count equal to `expected` (COLLECTION_INCOMPLETE).
MarketStatus market_run_mark_applied(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                     const ValidationReceipt& expected, const RunStepDriver& driver);

// The collection engine's readiness window.
inline constexpr std::int64_t kReadyWindowSeconds = 300;

// "applied" -> "published": the merged observations become the scope's standing
// observations (a stored row later than the run's is kept; one at the same time with a
// different body is CHECKPOINT_CONFLICT), the scope's ready row is created or, when it
// belongs to another full scope, cleared and claimed, the run's verified_at is recorded
// as its task's time, `ready` is recomputed (1: active time within [now - window, now]
// and a history time; 2: active time within the window and no history time; else 0),
// and the phase moves, all in one transaction. COLLECTION_INCOMPLETE for another phase,
// a window below 1 or a step clock before the run's start; INVALID_DATA for a task that
// is neither "active" nor "history".
MarketStatus market_run_publish(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                std::int64_t window, const RunStepDriver& driver);

// A scope's readiness at `now`.
struct MarketReadiness {
  MarketScope scope;
  RateDecision rate;
  std::int64_t observations = 0;  // observation rows under the scope key
  bool ready = false;             // ready 1 for this very scope
  bool ready_or_partial = false;  // ready 1 or 2 for this very scope
  bool history_ready = false;     // a history time for this very scope
};
// The scope check (INVALID_DATA), the store bound to this scope (SCOPE_MISMATCH), the
// ready row (no row: three false flags), the observation count, then the rate decision
// (its errors).
MarketResult<MarketReadiness> market_ready_read(MarketStore& store, const MarketScope& scope, std::int64_t now);

}  // namespace nivra::market
