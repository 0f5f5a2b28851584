#include "collection/collection_engine.hpp"

#include <algorithm>
#include <array>

#include "collection/engine_shared_state.hpp"
#include "collection/photo_harvest.hpp"
#include "nivra-base/hex.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_json.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/run_verify.hpp"

namespace nivra::app {

namespace cc = collection_code;
namespace nm = market;

namespace {

// What a step tells the loop.
enum class Flow : std::uint8_t { kContinue, kYield };
using StepResult = base::Result<Flow>;

constexpr std::uint64_t kEvidenceMax = 67'108'864;
constexpr std::size_t kMaxPages = 900;
constexpr std::uint64_t kMaxRows = 45'000;

std::string json_string_array_digest(const std::vector<std::string>& texts) {
  std::string out;
  out.reserve(128);
  base::StringSink sink(out);
  base::JsonWriter writer(sink);
  writer.begin_array();
  for (const auto& t : texts) writer.string(t);
  writer.end_array();
  return base::sha256_hex(out);
}

std::size_t positions_of(const CollectionEngineState& state) {
  return state.active_only ? kActivePositions : kWalkOrder.size();
}

void diagnostic(CollectionEngineState& state, std::string_view point, std::string_view code,
                std::optional<std::uint8_t> category = std::nullopt, std::uint32_t page = 0,
                std::string_view detail_code = {}, std::vector<std::string> reasons = {}) {
  EngineDiagnostic d;
  d.failure_point = std::string(point);
  d.code = std::string(code);
  d.detail_code = std::string(detail_code);
  d.reasons = std::move(reasons);
  if (category) d.category = std::string(category_name(*category));
  d.page = page;
  state.last_diagnostic = std::move(d);
}

// The boundary check and the clock rule: the time, or the code that ends the call.
base::Result<std::int64_t> boundary_now(CollectionEngineState& state, EngineWindowContext& context) {
  context.stage = "boundary";
  auto now = collection_boundary_check(context);
  if (!now) return now;
  if (*now < 1 || (state.clock_seen && *now < state.last_now)) return collection_fail(cc::kClockInvalid);
  state.clock_seen = true;
  state.last_now = *now;
  if (!state.first_now) state.first_now = *now;
  return now;
}

bool window_time_over(const EngineWindowContext& context) {
  return context.monotonic->now() - context.window_start >= kWindowTime;
}

// The yield rule of a non-refresh call: the next call replays the seam when pages were
// saved in this call (or a restart forced it).
Flow yield_with_replay(CollectionEngineState& state, std::size_t entry_pages) {
  if (state.refresh) return Flow::kYield;
  const std::size_t recorded = state.traversal.size();
  if (!state.full_replay_started && recorded > 0 && (recorded > entry_pages || state.replay_forced)) {
    state.replay_position = state.replay_end = recorded;
    state.replay_requested = true;
  }
  return Flow::kYield;
}

// The replayed page `index` matched its record: the replay moves past it, and after
// its last page the walk goes on (from the recorded pages when it re-derives).
StepResult replay_page_matched(CollectionEngineState& state, std::size_t index) {
  state.replay_position = index + 1;
  if (state.replay_position >= state.replay_end) {
    state.boundary_replay = false;
    if (state.rederive)
      if (!resume_position_from_traversal(state)) return collection_fail(cc::kReplayConflict);
  }
  return Flow::kContinue;
}

base::Status publish(CollectionEngineState& state, EngineWindowContext& context, std::string_view text) {
  if (context.quiet || !context.connection) return {};
  auto snapshot = progress_snapshot(state, text);
  context.progress = snapshot;
  return context.connection->publish(snapshot);
}

// Other work waits for the connection: the window gives way (never in a foreground run).
bool other_work_waits(EngineWindowContext& context) {
  return !context.foreground && context.connection && context.connection->yield_requested();
}

// A marketplace row id: 1 to 20 decimal digits, no leading zero, within 64 bits.
bool row_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 20 || id[0] == '0') return false;
  std::uint64_t value = 0;
  for (char ch : id) {
    if (ch < '0' || ch > '9') return false;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<unsigned>(ch - '0'), &value))
      return false;
  }
  return true;
}

struct ListFacts {
  std::optional<std::uint64_t> total;
  std::optional<std::string> next_cursor;
  std::optional<std::string> raw_list_material;
  std::uint64_t raw_count = 0;
};

// The version text of each pending row: the digest of its list item; an id that occurs
// twice on the page has none.
std::map<std::string, std::string> list_item_versions(const nm::KreamPageDraft& draft) {
  std::map<std::string, std::string> versions;
  std::set<std::string> repeated;
  for (const auto& pending : draft.pending) {
    auto version = base::sha256_hex(nm::json_compact_text(*pending.raw_item));
    auto [it, added] = versions.emplace(pending.ask_id, version);
    if (!added) repeated.insert(pending.ask_id);
  }
  for (const auto& id : repeated) versions[id].clear();
  return versions;
}

// ---- list step ----

constexpr std::size_t kListOnlyLabelsMax = 500;

// Notes the rows of a page stored from the list alone, by reason, for the diagnostics.
void list_only_rows_note(CollectionEngineState& state, std::uint8_t category,
                         const std::vector<nm::UnresolvedAsk>& unresolved) {
  for (const auto& row : unresolved) {
    if (row.missing.empty()) continue;
    const std::string label = detail_key(category, row.ask_id);
    auto note = [&](const std::string& reason) {
      auto& labels = state.list_only_rows[reason];
      if (labels.size() < kListOnlyLabelsMax) labels.push_back(label);
    };
    note("LIST_ONLY_STORAGE");
    for (const auto& field : row.missing) note("LIST_ONLY_MISSING_" + field);
  }
}

StepResult list_step(CollectionEngineState& state, EngineWindowContext& context, std::size_t entry_pages) {
  const bool replay = state.replay_position < state.replay_end;
  PageMode mode = replay ? PageMode::kReplay : PageMode::kFirstPass;
  std::size_t replay_index = 0;
  std::uint8_t category = 0;
  std::uint32_t page = 1;
  std::optional<std::string> cursor;
  if (replay) {
    replay_index = state.replay_position;
    if (replay_index >= state.traversal.size()) return collection_fail(cc::kReplayConflict);
    const auto& record = state.traversal[replay_index];
    category = record.category;
    page = record.page;
    cursor = record.cursor;
  } else {
    if (state.position >= kWalkOrder.size()) return collection_fail(cc::kInternal);  // category in range
    category = kWalkOrder[state.position];
    page = state.page_number;
    cursor = page > 1 ? state.next_cursor : std::nullopt;
  }
  // Window limits, before the read.
  const std::uint64_t reads = state.window_list_reads + state.window_detail_reads;
  const std::uint64_t cap = state.refresh ? kWindowReadsRefresh : kWindowReads;
  if (window_time_over(context) || state.window_list_reads >= kWindowListReads || reads >= cap)
    return yield_with_replay(state, entry_pages);
  // The anchor of an earlier detail failure is used by this one list step only.
  auto anchor = std::exchange(state.anchor, std::nullopt);

  ++state.window_list_reads;
  context.stage = "list";
  auto boundary = collection_boundary_check(context);
  if (!boundary) return std::unexpected(boundary.error());
  auto reply = other_work_waits(context) ? collection_fail(cc::kBudgetPaused) : context.port->list(category, cursor);
  if (!reply) {
    if (reply.error().code == cc::kBudgetPaused) {
      --state.window_list_reads;
      return yield_with_replay(state, entry_pages);
    }
    if (reply.error().code != cc::kCancelled) diagnostic(state, "executor_list", reply.error().code, category, page);
    return std::unexpected(reply.error());
  }
  if (context.photo_harvest) photo_harvest_list_page(*context.photo_harvest, category, *reply, context.wall->now());
  auto now = boundary_now(state, context);
  if (!now) return std::unexpected(now.error());

  const auto cat = *nm::market_category_from_value(category);
  auto& list = reply;
  if (list->rows.size() > 50 || list->rows.size() + list->skipped_rows != list->raw_count) {
    diagnostic(state, "list_parse_counts", cc::kInvalidPage, category, page);
    return collection_fail(cc::kInvalidPage);
  }
  std::string rows_text;
  rows_text.reserve(128);
  rows_text += '[';
  for (std::size_t i = 0; i < list->rows.size(); ++i) {
    if (i) rows_text += ',';
    rows_text += list->rows[i];
  }
  rows_text += ']';
  std::string list_digest = base::sha256_hex(rows_text);
  ListFacts facts;
  facts.total = list->total;
  facts.next_cursor = list->next_cursor;
  facts.raw_count = list->raw_count;
  if (auto material = nm::kream_list_page_material_digest(*list)) facts.raw_list_material = base::hex_lower(*material);

  auto draft = nm::normalized_observations_for_engine(cat, std::move(*list), *now);
  if (!draft) {
    diagnostic(state, "list_parse", cc::kInvalidPage, category, page,
               nm::normalize_failure_code(draft.error()));
    return collection_fail(cc::kInvalidPage);
  }
  auto pending = nm::kream_pending_detail_refs(*draft);
  // The anchored row has left the list: its "not found" was the marketplace catching up.
  if (anchor && page_rows_lack_id(pending, anchor->id) && context.last_read_failure) {
    context.last_read_failure->stage.clear();
    context.last_read_failure->status = 0;
  }
  if (pending.size() > 50) {
    diagnostic(state, "list_pending_limit", cc::kInvalidPage, category, page);
    return collection_fail(cc::kInvalidPage);
  }
  std::optional<std::string> traversal_material;
  if (draft->traversal_link) traversal_material = base::hex_lower(*draft->traversal_link);

  if (mode == PageMode::kReplay && !state.full_replay_started) {
    const auto& record = state.traversal[replay_index];
    // The list digest may change while the raw list material does not (the rows were
    // written differently): the recorded digest is taken over and the case counted.
    if (list_digest != record.list_digest && record.raw_list_material && facts.raw_list_material &&
        *record.raw_list_material == *facts.raw_list_material && record.next_cursor == facts.next_cursor &&
        record.total == facts.total && (record.restored || record.raw_count == facts.raw_count)) {
      list_digest = record.list_digest;
      ++state.reason_counts["LIST_RAW_ONLY"];
    }
    std::vector<std::string> reasons;
    if (list_digest != record.list_digest) {
      reasons.emplace_back("LIST_CHANGED");
      if (record.raw_list_material && facts.raw_list_material &&
          *record.raw_list_material == *facts.raw_list_material)
        reasons.emplace_back("LIST_RAW_ONLY");
    }
    if (record.next_cursor != facts.next_cursor) reasons.emplace_back("CURSOR_CHANGED");
    if (record.total != facts.total) reasons.emplace_back("TOTAL_CHANGED");
    // A record rebuilt from the store knows the page's stored count, not the reply's.
    if (!record.restored && record.raw_count != facts.raw_count) reasons.emplace_back("RAW_COUNT_CHANGED");
    if (reasons.empty()) return replay_page_matched(state, replay_index);
    reasons.insert(reasons.begin(), "REPLAY_MISMATCH");
    RestartRequest request{state.rederive ? "rederive" : "boundary", page, false,
                           record.unresolved_ids.size(), std::nullopt, record.rows, std::nullopt};
    auto resolved = replay_mismatch_resolve(state, context, replay_index, category, page, facts.raw_count,
                                            std::move(reasons), request);
    if (!resolved) return std::unexpected(resolved.error());
    return Flow::kContinue;
  }

  const bool anchored = anchor && !page_rows_lack_id(pending, anchor->id);
  state.anchor_ids = anchor ? std::move(anchor->resolved_ids) : std::set<std::string>{};
  if (!category_is_history(category) && state.shared)
    recent_rows_retain(*state.shared, category, page, !facts.next_cursor, pending_detail_key_set(category, pending));
  list_only_rows_note(state, category, draft->unresolved);

  OpenPage open;
  open.mode = mode;
  open.replay_index = replay_index;
  open.pending = std::move(pending);
  open.list_digest = std::move(list_digest);
  open.raw_list_material = facts.raw_list_material;
  open.traversal_material = std::move(traversal_material);
  open.cursor = cursor;
  open.reply_raw_count = facts.raw_count;
  open.page = page;
  open.category = category;
  state.pending_detail_versions = list_item_versions(*draft);
  open.draft = std::move(*draft);
  state.open_page = std::move(open);
  state.page_opened_this_call = true;
  if (!anchored) return Flow::kContinue;
  // The row answered "not found" while its page still lists it: remembered for the
  // runs that read this page next, and reported; the page stays open.
  if (state.shared) recent_rows_push(*state.shared, category, page, anchor->text);
  EngineDiagnostic d;
  d.failure_point = "executor_detail";
  d.code = std::string(cc::kInvalidPage);
  d.same_key_failures = state.last_failed_detail_id == anchor->text ? state.same_detail_failures : 0;
  d.category = std::string(category_name(category));
  d.page = page;
  d.raw_count = facts.raw_count;
  state.last_diagnostic = std::move(d);
  return collection_fail(cc::kInvalidPage);
}

// ---- pending detail step ----

std::string_view reply_parse_failure_name(nm::ReplyParseFailure failure) {
  switch (failure) {
    case nm::ReplyParseFailure::kTooLarge: return "KREAM_READ_TOO_LARGE";
    case nm::ReplyParseFailure::kInvalidJson: return "KREAM_READ_JSON_INVALID";
    case nm::ReplyParseFailure::kNotObject: return "KREAM_READ_NOT_OBJECT";
  }
  return "OTHER";
}

constexpr std::int64_t kStoredRowFreshSecs = 86'400;

// A canceled or settled stored row whose Korean business day its dates establish.
bool stored_row_settled_day(const nm::TradeEvidenceRow& stored) {
  const auto& row = stored.row;
  return (row.status == "canceled" || row.status == "settled") && (row.settled_date || row.sale_date);
}

// A stored row observed at most a day before `now`, or an older one settled for good.
bool stored_row_fresh(const nm::TradeEvidenceRow& stored, std::int64_t now) {
  std::int64_t age = 0;
  if (!__builtin_sub_overflow(now, stored.row.observed_at, &age) && age <= kStoredRowFreshSecs) return true;
  return stored_row_settled_day(stored);
}

// Appends the open page's per-row results of the row resolved last and moves on.
void resolved_row_record(OpenPage& open, const std::string& id) {
  const auto& resolved = open.draft.resolved.back();
  open.resolved_detail_texts.push_back(resolved.ledger_digest);
  open.resolved_field_digests.push_back(resolved.fingerprints);
  open.resolved_detail_ids.push_back(id);
  ++open.next_pending;
}

// The detail reply of one row: the stage label, a fresh read-failure record, the
// boundary check, the window's time and waiting work, the row id, and the reply's own id.
base::Result<std::string> detail_read_budgeted(EngineWindowContext& context, const std::string& row_id) {
  context.stage = "detail";
  context.last_read_failure.reset();
  if (auto boundary = collection_boundary_check(context); !boundary) return std::unexpected(boundary.error());
  if (window_time_over(context) || other_work_waits(context)) return collection_fail(cc::kBudgetPaused);
  if (!row_id_valid(row_id)) return collection_fail(cc::kInvalidPage);
  auto reply = context.port->detail(row_id);
  if (!reply) return std::unexpected(reply.error());
  if (reply->id != row_id) return collection_fail(cc::kInvalidPage);
  if (context.photo_harvest) photo_harvest_detail(*context.photo_harvest, row_id, reply->body, context.wall->now());
  return std::move(reply->body);
}

// What the stored-detail path of a history row tells the step.
enum class StoredWay : std::uint8_t { kApplied, kRead };

base::Result<StoredWay> stored_detail_step(CollectionEngineState& state, EngineWindowContext& context,
                                           const nm::PendingDetailRef& ref, const std::string& key) {
  OpenPage& open = *state.open_page;
  const std::uint8_t c = open.category;
  const bool first_pass = open.mode == PageMode::kFirstPass;
  auto conflict = [&](std::string_view code) -> base::Result<StoredWay> {
    if (auto ok = stored_detail_conflict(state, context, c, code); !ok) return std::unexpected(ok.error());
    return StoredWay::kApplied;  // restarted: the loop goes on from the category's first page
  };
  if (!state.stored_details && context.store) {
    auto loaded = nm::market_scope_history_state(*context.store, context.scope, state.last_now);
    if (loaded) state.stored_details = std::move(*loaded);
  }
  if (!state.stored_details) return first_pass ? base::Result<StoredWay>(StoredWay::kRead) : conflict("STORED_DETAIL_UNAVAILABLE");
  auto found = state.stored_details->find({std::string(category_name(c)), ref.ask_id});
  if (found == state.stored_details->end()) return StoredWay::kRead;
  const nm::TradeEvidenceRow stored = found->second;
  auto now = boundary_now(state, context);
  if (!now) return std::unexpected(now.error());
  if (!first_pass && !stored_row_fresh(stored, *now)) return conflict("STORED_DETAIL_EXPIRED");
  if (state.audit && !stored_row_settled_day(stored))
    return first_pass ? base::Result<StoredWay>(StoredWay::kRead) : conflict("STORED_DETAIL_AUDIT");
  if (!state.open_page) return collection_fail(cc::kInternal);
  if (nm::kream_resolve_pending_stored(open.draft, ref, ref.ask_id, stored, *now) != nm::NormalizeFailure::kNormalizeOk)
    return first_pass ? base::Result<StoredWay>(StoredWay::kRead) : conflict("STORED_DETAIL_MISMATCH");
  resolved_row_record(open, ref.ask_id);
  ++state.window_stored_details;
  if (first_pass) state.used_stored_details.insert(key);
  return StoredWay::kApplied;
}

StepResult detail_step(CollectionEngineState& state, EngineWindowContext& context, std::size_t entry_pages) {
  OpenPage& open = *state.open_page;
  const std::uint8_t c = open.category;
  if (c >= 3) {
    diagnostic(state, "storage_detail_refused", cc::kInternal, c, open.page);
    return collection_fail(cc::kInternal);
  }
  const nm::PendingDetailRef ref = open.pending[open.next_pending];  // a copy: the page may close
  const std::string key = detail_key(c, ref.ask_id);
  std::optional<std::string> version;
  if (auto it = state.pending_detail_versions.find(ref.ask_id);
      it != state.pending_detail_versions.end() && !it->second.empty())
    version = it->second;

  std::optional<std::string> body;
  if (version && state.shared && (state.refresh || state.anchor_ids.contains(ref.ask_id)))
    body = detail_cache_lookup(*state.shared, ref.ask_id, *version, state.last_now);
  // A row accepted as late, or left unconfirmed by a replay, stays out of later passes
  // of its history page.
  if (!state.refresh && state.left_out_keys.contains(key) && category_is_history(c)) {
    if (nm::kream_hold_pending_detail(open.draft, ref) != nm::NormalizeFailure::kNormalizeOk)
      return collection_fail(cc::kInternal);
    ++open.next_pending;
    return Flow::kContinue;
  }
  bool fetched = false;
  if (body) {
    ++state.window_cache_hits;
  } else {
    if (category_is_history(c) &&
        (open.mode == PageMode::kFirstPass || state.used_stored_details.contains(key))) {
      auto way = stored_detail_step(state, context, ref, key);
      if (!way) return std::unexpected(way.error());
      if (*way == StoredWay::kApplied) return Flow::kContinue;
    }
    if (window_time_over(context)) return yield_with_replay(state, entry_pages);
    const std::uint64_t reads = state.window_list_reads + state.window_detail_reads;
    const std::uint64_t cap = state.refresh ? kWindowReadsRefresh : kWindowDetailReads;
    if (state.refresh ? reads >= kWindowReadsRefresh : reads >= kWindowReads)
      return yield_with_replay(state, entry_pages);
    if (state.window_detail_reads >= cap) return yield_with_replay(state, entry_pages);
    ++state.window_detail_reads;
    ++state.detail_reads_total;
    if (auto ok = publish(state, context, "readingDetail"); !ok) return std::unexpected(ok.error());
    auto reply = detail_read_budgeted(context, ref.ask_id);
    if (!reply) {
      if (reply.error().code == cc::kBudgetPaused) {
        --state.window_detail_reads;
        --state.detail_reads_total;
        return yield_with_replay(state, entry_pages);
      }
      if (auto ok = executor_detail_failure(state, context, ref, key, reply.error().code); !ok)
        return std::unexpected(ok.error());
      return Flow::kContinue;
    }
    state.last_failed_detail_id.reset();
    state.same_detail_failures = 0;
    state.detail_fetched = true;
    if (state.shared) {
      auto guard = state.shared->data.lock_any();
      if (!guard.poisoned()) {
        guard->late_keys.erase(key);
        std::erase_if(guard->recent_rows, [&](const RecentRow& r) { return r.key == key; });
      }
    }
    body = std::move(*reply);
    fetched = true;
  }

  auto now = boundary_now(state, context);
  if (!now) return std::unexpected(now.error());
  if (!state.open_page) return collection_fail(cc::kInternal);
  auto parsed = nm::kream_reply_json_parse(*body);
  if (!parsed) {
    diagnostic(state, "strict_detail", cc::kInvalidPage, c, open.page, reply_parse_failure_name(parsed.error()));
    return collection_fail(cc::kInvalidPage);
  }
  const auto before = open.draft.resolved.size();
  const auto applied = nm::kream_resolve_pending_detail(open.draft, ref, ref.ask_id, *body, *now);
  if (applied != nm::NormalizeFailure::kNormalizeOk || open.draft.resolved.size() != before + 1) {
    // What the reply looked like against its row, without any of its values.
    auto probe = collection_path_conflicts(collection_detail_probe(ref.ask_id, *parsed),
                                           nm::kream_detail_reply_normalize(open.draft, ref, *body));
    diagnostic(state, "resolve_pending", cc::kPageNeedsCheck, c, open.page, nm::normalize_failure_code(applied));
    state.last_diagnostic->detail = std::move(probe);
    return collection_fail(cc::kPageNeedsCheck);
  }
  resolved_row_record(open, ref.ask_id);
  if (fetched && version && state.shared && (open.page == 1 || !category_is_history(c))) {
    auto guard = state.shared->data.lock_any();
    if (!guard.poisoned()) detail_cache_put(*guard, ref.ask_id, *version, *body, *now);
  }
  return Flow::kContinue;
}

// ---- finalization and replay comparison ----

std::uint64_t raw_before_of(const CollectionEngineState& state, std::uint8_t category, std::uint32_t page) {
  if (page <= 1) return 0;
  for (const auto& record : state.traversal)
    if (record.category == category && record.page == page - 1) return record.page_raw;
  return 0;
}

StepResult finalize_step(CollectionEngineState& state, EngineWindowContext& context) {
  // Rows the normalization could not place hold the page back; it stays open.
  if (const auto held = state.open_page->draft.rejected.size(); held > 0) {
    diagnostic(state, "held_rows", cc::kPageNeedsCheck, state.open_page->category, state.open_page->page);
    state.last_diagnostic->held_rows = held;
    state.last_diagnostic->raw_count = state.open_page->reply_raw_count;
    return collection_fail(cc::kPageNeedsCheck);
  }
  OpenPage open = std::move(*state.open_page);
  state.open_page.reset();
  auto evidence = nm::kream_page_evidence_build(std::move(open.draft));
  if (!evidence) {
    open.draft = std::move(evidence.error().first);
    const auto failure = evidence.error().second;
    const auto category = open.category;
    const auto page = open.page;
    state.open_page = std::move(open);
    diagnostic(state, "finalize", cc::kPageNeedsCheck, category, page, nm::normalize_failure_code(failure));
    return collection_fail(cc::kPageNeedsCheck);
  }
  nm::NormalizedListPage n;
  n.total = evidence->total;
  n.observations = evidence->rows;
  n.trade_rows = evidence->trade_evidence;
  n.unresolved = evidence->unresolved;
  n.next_cursor = evidence->next_cursor;
  n.raw_before = raw_before_of(state, open.category, open.page);
  n.running_raw_count = n.raw_before + n.observations.size() + n.unresolved.size();
  n.observed_at = evidence->observed_at;
  n.category = open.category;
  auto traversal = nm::market_traversal_page_check(n, open.traversal_material, open.page, open.cursor);
  if (!traversal) {
    diagnostic(state, "project_page", cc::kInvalidPage, open.category, open.page, traversal.error().code);
    return collection_fail(cc::kInvalidPage);
  }
  if (n.trade_rows.size() != traversal->page.rows.size()) {
    diagnostic(state, "evidence_check", cc::kInvalidPage, open.category, open.page);
    return collection_fail(cc::kInvalidPage);
  }
  std::uint64_t evidence_bytes = 0;
  for (std::size_t i = 0; i < n.trade_rows.size(); ++i) {
    const auto& row = n.trade_rows[i];
    if (row.row.kind != traversal->page.rows[i].kind || row.row.external_id != traversal->page.rows[i].external_id ||
        row.evidence_length == 0) {
      diagnostic(state, "evidence_check", cc::kInvalidPage, open.category, open.page);
      return collection_fail(cc::kInvalidPage);
    }
    if (__builtin_add_overflow(evidence_bytes, row.evidence_length, &evidence_bytes))
      return collection_fail(cc::kPageLimit);
  }
  if (evidence_bytes > kEvidenceMax) return collection_fail(cc::kPageLimit);

  TraversalPageRecord record;
  record.total = traversal->page.total;
  record.material_digest = traversal->material_digest;
  record.list_digest = open.list_digest;
  record.details_digest = json_string_array_digest(open.resolved_detail_texts);
  record.field_digests = open.resolved_field_digests;
  for (const auto& row : n.trade_rows) {
    record.trade_groups.push_back(row.business_material_digest);
    record.ship_deadlines.push_back(row.ship_deadline);
    record.row_keys.emplace_back(row.row.kind, row.row.external_id);
  }
  record.trade_digest = json_string_array_digest(record.trade_groups);
  for (const auto& u : n.unresolved) {
    record.unresolved_ids.push_back(u.ask_id);
    record.unresolved_asks.push_back(UnresolvedPair{u.ask_id, u.list_digest});
  }
  for (const auto& ref : open.pending) record.pending_ids.push_back(ref.ask_id);
  record.cursor = open.cursor;
  record.traversal_material = open.traversal_material;
  record.next_cursor = traversal->page.next_cursor;
  record.raw_list_material = open.raw_list_material;
  record.evidence_bytes = evidence_bytes;
  record.rows = n.trade_rows.size();
  record.raw_count = open.reply_raw_count;
  record.page_raw = traversal->page.raw_count;
  record.page = open.page;
  record.category = open.category;
  nm::typed_page_resume_set(traversal->typed, record.list_digest, record.details_digest, record.traversal_material,
                            evidence_bytes);

  if (open.mode == PageMode::kFirstPass) {
    state.pending_save = PendingSave{std::move(*traversal), std::move(record), evidence_bytes,
                                     static_cast<std::uint64_t>(n.trade_rows.size()), open.category};
    return Flow::kContinue;
  }

  const std::size_t k = open.replay_index;
  if (k >= state.traversal.size()) return collection_fail(cc::kReplayConflict);
  const TraversalPageRecord& old = state.traversal[k];
  std::vector<std::string> reasons;
  if (record.material_digest != old.material_digest) reasons.emplace_back("MATERIAL_CHANGED");
  if (record.list_digest != old.list_digest) {
    reasons.emplace_back("LIST_CHANGED");
    if (record.raw_list_material && old.raw_list_material && *record.raw_list_material == *old.raw_list_material)
      reasons.emplace_back("LIST_RAW_ONLY");
  }
  if (record.details_digest != old.details_digest) {
    reasons.emplace_back("DETAILS_CHANGED");
    if (record.field_digests.size() == old.field_digests.size() && !record.field_digests.empty()) {
      static constexpr std::array<std::string_view, 20> kFields = {
          "FIELD_KIND",           "FIELD_EXTERNAL_ID",     "FIELD_PRODUCT_ID",        "FIELD_PRODUCT_NAME",
          "FIELD_MODEL_CODE",     "FIELD_SIZE",            "FIELD_STATUS",            "FIELD_CANCEL_REASON",
          "FIELD_SALE_PRICE",     "FIELD_FEE",             "FIELD_PAYOUT",            "FIELD_SALE_DATE",
          "FIELD_SETTLED_DATE",   "FIELD_REFERENCES",      "FIELD_LIST_CYCLE",        "FIELD_DETAIL_CYCLE",
          "FIELD_LIST_TRADE_DATE", "FIELD_DETAIL_TRADE_DATE", "FIELD_LIST_SETTLED_DATE", "FIELD_DETAIL_SETTLED_DATE"};
      for (std::size_t f = 0; f < kFields.size(); ++f)
        for (std::size_t r = 0; r < record.field_digests.size(); ++r)
          if (record.field_digests[r][f] != old.field_digests[r][f]) {
            reasons.emplace_back(kFields[f]);
            break;
          }
    }
  }
  if (record.trade_digest != old.trade_digest || record.trade_groups != old.trade_groups)
    reasons.emplace_back("TRADE_CHANGED");
  if (record.unresolved_ids != old.unresolved_ids) reasons.emplace_back("UNRESOLVED_CHANGED");
  if (record.traversal_material != old.traversal_material) reasons.emplace_back("TRAVERSAL_CHANGED");

  if (reasons.empty()) {
    if (state.full_replay_started) {
      state.replayed_pages.push_back(std::move(*traversal));
      if (state.clock_seen && context.store) {
        (void)nm::market_run_activity_touch(*context.store, context.scope, context.runs, state.last_now);
      }
    }
    return replay_page_matched(state, k);
  }
  reasons.insert(reasons.begin(), "REPLAY_MISMATCH");
  if (record.next_cursor != old.next_cursor) reasons.emplace_back("CURSOR_CHANGED");
  if (record.total != old.total) reasons.emplace_back("TOTAL_CHANGED");
  if (record.row_keys != old.row_keys) reasons.emplace_back("ROWS_CHANGED");

  // Rows whose asks are still unconfirmed: wait for the marketplace to settle.
  if (!old.restored && !record.restored && page_list_identity_equal(old, record) &&
      old.pending_ids == record.pending_ids) {
    std::vector<std::string> newly;
    for (const auto& id : record.unresolved_ids)
      if (std::find(old.unresolved_ids.begin(), old.unresolved_ids.end(), id) == old.unresolved_ids.end())
        newly.push_back(id);
    bool kept = std::all_of(old.unresolved_ids.begin(), old.unresolved_ids.end(), [&](const std::string& id) {
      return std::find(record.unresolved_ids.begin(), record.unresolved_ids.end(), id) != record.unresolved_ids.end();
    });
    if (kept && !newly.empty() && pairs_all_contained(record.unresolved_asks, old.unresolved_asks) &&
        ids_all_contained(old.unresolved_asks, newly, record.unresolved_asks)) {
      for (const auto& id : newly) {
        const auto key = detail_key(record.category, id);
        state.left_out_keys.insert(key);
        if (state.shared) {
          auto guard = state.shared->data.lock_any();
          if (!guard.poisoned()) guard->late_keys.erase(key);
        }
      }
      state.last_failed_detail_id.reset();
      diagnostic(state, "replay_unconfirmed", cc::kNetwork, record.category, record.page, {}, {"UNRESOLVED_CHANGED"});
      return collection_fail(cc::kNetwork);
    }
  }
  const std::string_view mode = state.full_replay_started ? "fullReplay" : state.rederive ? "rederive" : "boundary";
  RestartRequest request{mode,
                         record.page,
                         page_list_identity_equal(old, record),
                         old.unresolved_ids.size(),
                         record.unresolved_ids.size(),
                         old.rows,
                         record.rows};
  auto resolved = replay_mismatch_resolve(state, context, k, record.category, record.page, record.raw_count,
                                          std::move(reasons), request);
  if (!resolved) return std::unexpected(resolved.error());
  return Flow::kContinue;
}

// ---- save step ----

StepResult save_step(CollectionEngineState& state, EngineWindowContext& context) {
  if (auto now = boundary_now(state, context); !now) return std::unexpected(now.error());
  PendingSave& pending = *state.pending_save;
  const auto& page = pending.traversal.page;
  const std::uint8_t c = pending.category;
  if (state.save_precheck) {
    std::optional<std::string> reason;
    for (const auto& record : state.traversal)
      if (record.category == c && record.page + 1 == pending.record.page && record.total != pending.record.total)
        reason = "TOTAL_CHANGED";
    if (!reason) {
      std::set<std::pair<std::string, std::string>> keys;
      for (const auto& record : state.traversal) keys.insert(record.row_keys.begin(), record.row_keys.end());
      for (const auto& key : pending.record.row_keys)
        if (!keys.insert(key).second) {
          reason = "DUPLICATE_ROW";
          break;
        }
    }
    if (reason) {
      if (restart_allowed(state, c)) {
        auto ok = restart_scope(state, context, c, {*reason}, RestartRequest{"savePrecheck", pending.record.page});
        if (!ok) return std::unexpected(ok.error());
        return Flow::kContinue;
      }
      restart_limit_record(state, "save_precheck", c, pending.record.page, pending.record.raw_count, {*reason});
      return collection_fail(cc::kReplayConflict);
    }
  }
  std::uint64_t bytes = 0;
  if (state.traversal.size() > kMaxPages - 1 ||
      __builtin_add_overflow(state.stored_bytes, pending.evidence_bytes, &bytes) || bytes > kEvidenceMax ||
      state.stored_rows + pending.rows > kMaxRows)
    return collection_fail(cc::kPageLimit);
  if (page.next_cursor && !nm::kream_read_token_checked(*page.next_cursor)) return collection_fail(cc::kInvalidPage);
  WalkPoint next{state.position + 1, 1, std::nullopt};
  const bool history_position = state.position >= kActivePositions;
  if (page.next_cursor && !(state.refresh && history_position)) {
    if (pending.record.page >= 100) return collection_fail(cc::kPageLimit);
    next = WalkPoint{state.position, pending.record.page + 1, page.next_cursor};
  }
  const std::string name(category_name(c));
  bool saved_unchanged = false;
  auto signature = page_signature(pending.record);
  if (state.refresh && state.shared) {
    bool unchanged = false;
    {
      auto guard = state.shared->data.lock_any();
      if (!guard.poisoned()) {
        auto it = guard->signatures.find({name, pending.record.page});
        unchanged = it != guard->signatures.end() && it->second == signature;
      }
    }
    if (!unchanged) {
      auto own = state.own_signatures.find({name, pending.record.page});
      if (own != state.own_signatures.end() && own->second == signature) {
        state.own_signatures.erase(own);
        shared_signature_put(*state.shared, name, pending.record.page, signature);
        unchanged = true;
      }
    }
    ++state.refresh_pages_checked;
    if (unchanged) {
      ++state.refresh_pages_unchanged;
      if (auto ok = collection_page_save(context, page, pending.traversal.typed, false); !ok)
        return std::unexpected(ok.error());
      saved_unchanged = true;
    }
  }
  if (!saved_unchanged) {
    if (auto ok = publish(state, context, "savingPage"); !ok) return std::unexpected(ok.error());
    if (auto ok = collection_page_save(context, page, pending.traversal.typed); !ok) {
      auto market = std::exchange(context.market_error, std::nullopt);
      if (market && ok.error().code != cc::kCancelled)
        diagnostic(state, "save_page", ok.error().code, c, pending.record.page, *market);
      return std::unexpected(ok.error());
    }
    if (state.refresh) ++state.refresh_pages_saved;
    ++state.change_total;
    if (state.shared) {
      if (context.sticky_error || (category_is_history(c) && pending.record.page > 1))
        shared_signature_remove(*state.shared, name, pending.record.page);
      else
        shared_signature_put(*state.shared, name, pending.record.page, std::move(signature));
    }
  }
  // Bookkeeping.
  PendingSave saved = std::move(*state.pending_save);
  state.pending_save.reset();
  if (!state.restart_insert) {
    if (state.last_finished_category && *state.last_finished_category != name)
      state.replay_cycles_by_category.erase(*state.last_finished_category);
    if (!saved.traversal.page.next_cursor) state.last_finished_category = name;
  }
  state.stored_rows += saved.rows;
  state.stored_bytes += saved.evidence_bytes;
  state.reported_total = saved.record.total;
  const bool ends_category = !saved.traversal.page.next_cursor;
  if (state.restart_insert) {
    const std::size_t at = std::min(*state.restart_insert, state.traversal.size());
    state.traversal.insert(state.traversal.begin() + static_cast<std::ptrdiff_t>(at), std::move(saved.record));
    const std::size_t typed_at = std::min(at, state.typed_pages.size());
    state.typed_pages.insert(state.typed_pages.begin() + static_cast<std::ptrdiff_t>(typed_at),
                             std::move(saved.traversal));
  } else {
    state.traversal.push_back(std::move(saved.record));
    state.typed_pages.push_back(std::move(saved.traversal));
  }
  state.next_cursor = next.cursor;
  state.position = next.position;
  state.page_number = next.page;
  if (state.restart_insert) {
    ++*state.restart_insert;
    if (ends_category) {
      state.restart_insert.reset();
      state.position = positions_of(state);
      state.page_number = 1;
      state.replayed_pages.clear();
      state.replay_position = 0;
      state.replay_end = state.traversal.size();
    }
  }
  if (auto now = boundary_now(state, context); !now) return std::unexpected(now.error());
  return Flow::kContinue;
}

// ---- completion ----

StepResult completion_step(CollectionEngineState& state, EngineWindowContext& context) {
  if (state.typed_pages.size() != state.traversal.size()) return collection_fail(cc::kTraversalUnproven);
  if (!state.full_replay_started) {
    state.full_replay_started = true;
    state.boundary_replay = false;
    state.rederive = false;
    state.replay_position = 0;
    state.replay_end = state.traversal.size();
    state.replayed_pages.clear();
    return Flow::kContinue;
  }
  if (state.replayed_pages.size() != state.traversal.size()) return collection_fail(cc::kTraversalUnproven);
  if (auto now = boundary_now(state, context); !now) return std::unexpected(now.error());
  if (auto ok = publish(state, context, "validatingWhole"); !ok) return std::unexpected(ok.error());
  if (auto ok = collection_ledger_handover(context, state.typed_pages, state.replayed_pages); !ok)
    return std::unexpected(ok.error());
  return Flow::kYield;  // the caller turns this into "completed"
}

}  // namespace

// ---- public operations ----

std::size_t category_position(std::uint8_t category) {
  for (std::size_t p = 0; p < kWalkOrder.size(); ++p)
    if (kWalkOrder[p] == category) return p;
  return kWalkOrder.size();
}

std::string_view category_name(std::uint8_t category) {
  auto c = nm::market_category_from_value(category);
  return c ? nm::market_category_name(*c) : std::string_view{};
}

std::optional<std::uint8_t> category_index(std::string_view name) {
  auto c = nm::market_category_parse(name);
  if (!c) return std::nullopt;
  return nm::market_category_value(*c);
}

std::string detail_key(std::uint8_t category, std::string_view row_id) {
  std::string key = category <= 2 ? "selling:" : "inventory:";
  key += row_id;
  return key;
}

std::vector<std::string> page_signature(const TraversalPageRecord& record) {
  std::vector<std::string> out = record.trade_groups;
  for (const auto& deadline : record.ship_deadlines) out.push_back("ship_deadline:" + deadline.value_or("-"));
  if (record.category >= 3)
    for (const auto& id : record.unresolved_ids) out.push_back("unresolved:" + id);
  return out;
}

ProgressSnapshot progress_snapshot(const CollectionEngineState& state, std::string_view state_text) {
  ProgressSnapshot s;
  s.state = std::string(state_text);
  if (state.open_page)
    s.category = std::string(category_name(state.open_page->category));
  else if (state.position < (state.active_only ? kActivePositions : kWalkOrder.size()))
    s.category = std::string(category_name(kWalkOrder[state.position]));
  s.reported_total = state.reported_total;
  s.recorded_pages = state.traversal.size();
  s.stored_rows = state.stored_rows;
  if (state.open_page) {
    s.pending_details = state.open_page->pending.size() - state.open_page->next_pending;
    s.held_rows = state.open_page->draft.rejected.size();
  }
  s.list_gets = state.window_list_reads;
  s.detail_gets = state.window_detail_reads;
  for (const auto& r : state.traversal) s.unresolved_rows += r.unresolved_ids.size();
  s.same_detail_failures = state.last_failed_detail_id ? state.same_detail_failures : 0;
  s.restarts = state.restarts;
  s.left_out = state.left_out_keys.size();
  return s;
}

base::Result<std::int64_t> collection_boundary_check(EngineWindowContext& context) {
  if (context.sticky_error) return collection_fail(*context.sticky_error);
  if (context.connection)
    if (auto ok = context.connection->holds(); !ok) return collection_fail(cc::kCancelled);
  const std::int64_t now = base::epoch_seconds_saturating(*context.wall);
  if (now < 0) return collection_fail(cc::kClockInvalid);
  if (context.store) {
    auto decision = nm::market_rate_gate_check(*context.store, context.scope, now);
    if (!decision) return collection_fail(cc::kInternal);
    if (!nm::market_rate_decision_status(*decision)) return collection_fail(cc::kRateLimited);
  }
  return now;
}

base::Result<StepOutcome> collection_engine_main(CollectionEngineState& state, EngineWindowContext& context) {
  state.window_list_reads = state.window_detail_reads = state.window_cache_hits = state.window_stored_details = 0;
  state.last_diagnostic.reset();
  state.anchor.reset();
  state.anchor_set_this_call = false;
  state.replay_forced = false;
  state.restart_limit_hit = false;
  state.page_opened_this_call = false;
  const std::size_t entry_pages = state.traversal.size();
  if (state.replay_requested) {
    state.replay_requested = false;
    state.replay_end = state.traversal.size();
    if (!state.traversal.empty() && traversal_chain_consistent(state)) {
      state.replay_position = state.traversal.size() - 1;
      state.boundary_replay = true;
      state.rederive = false;
    } else {
      state.replay_position = 0;
      state.boundary_replay = false;
      state.rederive = true;
    }
  }
  for (;;) {
    if (auto now = boundary_now(state, context); !now) return std::unexpected(now.error());
    const bool replaying = state.replay_position < state.replay_end;
    if (auto ok = publish(state, context, replaying ? "revalidating" : "readingList"); !ok)
      return std::unexpected(ok.error());
    StepResult step;
    if (state.open_page && state.open_page->next_pending < state.open_page->pending.size())
      step = detail_step(state, context, entry_pages);
    else if (state.open_page)
      step = finalize_step(state, context);
    else if (replaying)
      step = list_step(state, context, entry_pages);
    else if (state.pending_save)
      step = save_step(state, context);
    else if (state.position < positions_of(state))
      step = list_step(state, context, entry_pages);
    else if (state.refresh)
      return StepOutcome::kRefreshComplete;
    else {
      auto done = completion_step(state, context);
      if (!done) return std::unexpected(done.error());
      if (*done == Flow::kYield) return StepOutcome::kCompleted;
      continue;
    }
    if (!step) return std::unexpected(step.error());
    if (*step == Flow::kYield) return StepOutcome::kYielded;
  }
}

}  // namespace nivra::app
