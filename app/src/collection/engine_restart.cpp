// Category restarts and replay limits, the walk arithmetic that ties recorded pages to
// the walk, and the construction, restart and resume of a run's engine state.
#include <algorithm>

#include "collection/collection_engine.hpp"
#include "collection/engine_shared_state.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/run_verify.hpp"

namespace nivra::app {

namespace cc = collection_code;
namespace nm = market;

namespace {

constexpr std::size_t kMaxRules = 16;
constexpr std::uint8_t kRestartsPerCycle = 3;

std::size_t walked_positions(const CollectionEngineState& state) {
  return state.active_only ? kActivePositions : kWalkOrder.size();
}

std::uint8_t saturating_inc(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

}  // namespace

std::string diagnostic_code_text(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  return ok ? std::string(text) : std::string("OTHER");
}

bool restart_allowed(const CollectionEngineState& state, std::uint8_t category) {
  auto it = state.restarts_by_category.find(std::string(category_name(category)));
  return it == state.restarts_by_category.end() || it->second < kRestartsPerCycle;
}

base::Status restart_scope(CollectionEngineState& state, EngineWindowContext& context, std::uint8_t category,
                           std::vector<std::string> rules, const RestartRequest& request) {
  const std::size_t position = category_position(category);
  if (position >= walked_positions(state)) return collection_fail(cc::kReplayConflict);
  const std::size_t records = state.traversal.size();
  std::size_t start = records;
  for (std::size_t i = 0; i < records; ++i)
    if (state.traversal[i].category == category) {
      start = i;
      break;
    }
  std::size_t count = 0;
  while (start + count < records && state.traversal[start + count].category == category) ++count;
  const bool insert_mode = state.restart_insert.has_value() || state.full_replay_started;
  const std::size_t end = insert_mode ? start + count : records;
  if (!state.typed_pages.empty() && state.typed_pages.size() != records)
    return collection_fail(cc::kTraversalUnproven);

  const std::string name(category_name(category));
  std::vector<std::string> names;
  for (std::size_t i = start; i < end; ++i) {
    std::string n(category_name(state.traversal[i].category));
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  if (auto ok = collection_store_restart_categories(context, names); !ok) {
    if (ok.error().code == cc::kCancelled) return ok;
    auto store_code = std::exchange(context.market_error, std::nullopt);
    EngineDiagnostic d;
    d.failure_point = "restart_scope";
    d.code = ok.error().code;
    d.detail_code = store_code.value_or("");
    for (const auto& r : rules) d.reasons.push_back(diagnostic_code_text(r));
    d.category = name;
    d.page = request.page;
    state.last_diagnostic = std::move(d);
    return ok;
  }
  for (const auto& rule : rules) ++state.reason_counts[rule];
  if (state.restart_log.size() < kRestartLogMax) {
    RestartLogEntry entry;
    if (state.clock_seen && state.first_now) {
      std::int64_t at = 0;
      if (__builtin_sub_overflow(state.last_now, *state.first_now, &at)) at = INT64_MAX;
      entry.at_secs = std::max<std::int64_t>(at, 0);
    }
    entry.category = name;
    entry.page = request.page;
    const std::string_view mode = request.mode;
    entry.mode = (mode == "boundary" || mode == "rederive" || mode == "fullReplay" || mode == "savePrecheck")
                     ? std::string(mode)
                     : std::string("OTHER");
    for (std::size_t i = 0; i < rules.size() && i < kMaxRules; ++i) entry.rules.push_back(diagnostic_code_text(rules[i]));
    entry.list_same = request.list_same;
    entry.unresolved_before = request.unresolved_before;
    entry.unresolved_after = request.unresolved_after;
    entry.rows_before = request.rows_before;
    entry.rows_after = request.rows_after;
    state.restart_log.push_back(std::move(entry));
  }
  state.open_page.reset();
  state.pending_save.reset();
  state.pending_detail_versions.clear();
  // The stored details a first pass took for a restarted history category are taken again.
  if (category_is_history(category)) {
    const std::string prefix = detail_key(category, "");
    std::erase_if(state.used_stored_details, [&](const std::string& key) { return key.starts_with(prefix); });
  }
  std::vector<TraversalPageRecord> removed(std::make_move_iterator(state.traversal.begin() + static_cast<std::ptrdiff_t>(start)),
                                           std::make_move_iterator(state.traversal.begin() + static_cast<std::ptrdiff_t>(end)));
  state.traversal.erase(state.traversal.begin() + static_cast<std::ptrdiff_t>(start),
                        state.traversal.begin() + static_cast<std::ptrdiff_t>(end));
  for (const auto& r : removed) {
    state.stored_bytes -= std::min(state.stored_bytes, r.evidence_bytes);
    state.stored_rows -= std::min(state.stored_rows, r.rows);
  }
  if (state.shared) {
    auto guard = state.shared->data.lock_any();
    if (!guard.poisoned())
      for (const auto& r : removed) {
        const std::pair<std::string, std::uint32_t> key{std::string(category_name(r.category)), r.page};
        if (state.refresh)
          if (auto it = guard->signatures.find(key); it != guard->signatures.end()) state.own_signatures[key] = it->second;
        guard->signatures.erase(key);
      }
  }
  if (!state.typed_pages.empty())
    state.typed_pages.erase(state.typed_pages.begin() + static_cast<std::ptrdiff_t>(start),
                            state.typed_pages.begin() + static_cast<std::ptrdiff_t>(end));
  state.reported_total.reset();
  state.restarts_by_category[name] = saturating_inc(state.restarts_by_category[name]);
  if (!insert_mode) state.last_finished_category.reset();
  ++state.restarts;
  state.replay_forced = true;
  state.rederive = state.replay_requested = state.boundary_replay = false;
  state.position = position;
  state.page_number = 1;
  state.next_cursor.reset();
  if (insert_mode) {
    state.restart_insert = start;
    state.replayed_pages.clear();
    state.replay_position = state.replay_end = 0;
  } else {
    state.restart_insert.reset();
    state.replay_position = state.replay_end = start;
  }
  return {};
}

void restart_limit_record(CollectionEngineState& state, std::string_view failure_point, std::uint8_t category,
                          std::uint32_t page, std::uint64_t raw_count, std::vector<std::string> rules) {
  state.restart_limit_hit = true;
  rules.emplace_back("RESTART_LIMIT");
  const std::string name(category_name(category));
  state.restarts_by_category.erase(name);
  auto& cycles = state.replay_cycles_by_category[name];
  cycles = saturating_inc(cycles);
  state.replay_cycles_total = saturating_inc(state.replay_cycles_total);
  if (cycles > 4 || state.replay_cycles_total > 14) rules.emplace_back("REPLAY_CYCLES_EXHAUSTED");
  EngineDiagnostic d;
  d.failure_point = std::string(failure_point);
  d.code = std::string(cc::kReplayConflict);
  for (const auto& r : rules) d.reasons.push_back(diagnostic_code_text(r));
  d.category = name;
  d.page = page;
  d.raw_count = raw_count;
  state.last_diagnostic = std::move(d);
}

base::Status replay_mismatch_resolve(CollectionEngineState& state, EngineWindowContext& context,
                                     std::size_t replay_index, std::uint8_t category, std::uint32_t page,
                                     std::uint64_t raw_count, std::vector<std::string> rules,
                                     const RestartRequest& request) {
  if (restart_allowed(state, category)) return restart_scope(state, context, category, std::move(rules), request);
  if (state.boundary_replay && !state.full_replay_started) {
    state.boundary_replay = false;
    std::size_t first = std::min(replay_index, state.traversal.size());
    while (first > 0 && state.traversal[first - 1].category == category) --first;
    state.replay_position = first;
    return {};
  }
  restart_limit_record(state, "replay_mismatch", category, page, raw_count, std::move(rules));
  return collection_fail(cc::kReplayConflict);
}

base::Status stored_detail_conflict(CollectionEngineState& state, EngineWindowContext& context, std::uint8_t category,
                                    std::string_view code) {
  if (!state.open_page) return collection_fail(cc::kInternal);
  const std::string_view mode = state.full_replay_started ? "fullReplay" : state.rederive ? "rederive" : "boundary";
  const std::uint32_t page = state.open_page->page;
  if (restart_allowed(state, category))
    return restart_scope(state, context, category, {std::string(code)}, RestartRequest{mode, page});
  restart_limit_record(state, "stored_detail", category, page, state.open_page->reply_raw_count, {std::string(code)});
  return collection_fail(cc::kReplayConflict);
}

// ---- walk arithmetic ----

std::optional<WalkPoint> next_position_after(const TraversalPageRecord& record) {
  const std::size_t position = category_position(record.category);
  if (!record.next_cursor) return WalkPoint{position + 1, 1, std::nullopt};
  if (record.page > 99) return std::nullopt;
  auto token = nm::kream_read_token_checked(*record.next_cursor);
  if (!token) return std::nullopt;
  return WalkPoint{position, record.page + 1, *token};
}

bool traversal_chain_consistent(const CollectionEngineState& state) {
  std::size_t p = 0;
  std::uint32_t n = 1;
  std::optional<std::string> c;
  for (const auto& record : state.traversal) {
    if (category_position(record.category) != p || record.page != n || record.cursor != c) return false;
    auto next = next_position_after(record);
    if (!next) return false;
    p = next->position;
    n = next->page;
    c = next->cursor;
  }
  return state.position == p && state.page_number == n && state.next_cursor == c;
}

base::Status resume_position_from_traversal(CollectionEngineState& state) {
  state.rederive = false;
  if (state.traversal.empty()) return collection_fail(cc::kReplayConflict);
  auto next = next_position_after(state.traversal.back());
  if (!next) return collection_fail(cc::kReplayConflict);
  state.position = next->position;
  state.page_number = next->page;
  state.next_cursor = next->cursor;
  return {};
}

bool page_list_identity_equal(const TraversalPageRecord& a, const TraversalPageRecord& b) {
  return a.list_digest == b.list_digest && a.cursor == b.cursor && a.next_cursor == b.next_cursor &&
         a.total == b.total && a.raw_count == b.raw_count;
}

bool pairs_all_contained(const std::vector<UnresolvedPair>& a, const std::vector<UnresolvedPair>& b) {
  return std::all_of(a.begin(), a.end(),
                     [&](const UnresolvedPair& p) { return std::find(b.begin(), b.end(), p) != b.end(); });
}

bool ids_all_contained(const std::vector<UnresolvedPair>& a, const std::vector<std::string>& b,
                       const std::vector<UnresolvedPair>& c) {
  return std::all_of(a.begin(), a.end(), [&](const UnresolvedPair& p) {
    return std::find(b.begin(), b.end(), p.ask_id) != b.end() ||
           std::any_of(c.begin(), c.end(), [&](const UnresolvedPair& q) { return q.ask_id == p.ask_id; });
  });
}

// ---- construction, restart, resume ----

CollectionEngineState engine_state_new(bool refresh, std::shared_ptr<EngineSharedState> shared) {
  CollectionEngineState state;
  state.refresh = refresh;
  state.shared = std::move(shared);
  return state;
}

CollectionEngineState engine_state_new_locked(std::shared_ptr<EngineSharedState> shared) {
  if (shared) {
    auto guard = shared->data.lock_any();
    if (!guard.poisoned()) guard->signatures.clear();
  }
  return engine_state_new(false, std::move(shared));
}

void engine_state_restart(CollectionEngineState& state) {
  const bool audit = state.audit;
  const bool active_only = state.active_only;
  auto shared = state.shared;
  state = engine_state_new_locked(std::move(shared));
  state.audit = audit;
  state.active_only = active_only;
}

base::Status engine_resume_from_checkpoints(CollectionEngineState& state, std::vector<nm::TypedPage> pages) {
  auto conflict = [] { return collection_fail(cc::kReplayConflict); };
  if (!state.traversal.empty() || state.open_page || state.pending_save || state.replay_end != 0 || pages.empty() ||
      pages.size() > 900)
    return conflict();
  struct Keyed {
    std::size_t position;
    std::uint32_t page;
    nm::TypedPage typed;
  };
  std::vector<Keyed> sorted;
  for (auto& typed : pages) {
    auto category = category_index(typed.page.category);
    if (!category) return conflict();
    sorted.push_back(Keyed{category_position(*category), typed.page.page, std::move(typed)});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.position, a.page) < std::tie(b.position, b.page);
  });
  std::vector<TraversalPageRecord> records;
  std::vector<nm::TraversalPage> typed_pages;
  std::uint64_t bytes = 0, rows = 0;
  std::set<std::string> used_stored;
  for (auto& k : sorted) {
    const auto& page = k.typed.page;
    const std::uint8_t category = *category_index(page.category);
    if (page.cursor && !nm::kream_read_token_checked(*page.cursor)) return conflict();
    if (!k.typed.resume) return conflict();
    // The rows of a history page whose details were read: a replay takes their stored
    // details again.
    if (category_is_history(category)) {
      auto ids = nm::trade_evidence_verify(k.typed);
      if (!ids) return conflict();
      for (const auto& id : *ids) used_stored.insert(detail_key(category, id));
    }
    auto digests = nm::typed_page_material_digests(k.typed);
    auto deadlines = nm::typed_page_ship_deadlines(k.typed);
    if (!digests || !deadlines || digests->size() != deadlines->size() || digests->size() != page.rows.size())
      return conflict();
    if (__builtin_add_overflow(bytes, k.typed.resume->evidence_bytes, &bytes) || bytes > 67'108'864) return conflict();
    rows += digests->size();
    auto traversal = nm::market_stored_page_check(page, k.typed);
    if (!traversal) return conflict();
    TraversalPageRecord r;
    r.total = page.total;
    r.material_digest = traversal->material_digest;
    r.list_digest = k.typed.resume->list_digest;
    r.details_digest = k.typed.resume->details_digest;
    r.traversal_material = k.typed.resume->traversal_material;
    r.trade_groups = std::move(*digests);
    r.ship_deadlines = std::move(*deadlines);
    {
      std::string text;
      base::StringSink sink(text);
      base::JsonWriter writer(sink);
      writer.begin_array();
      for (const auto& g : r.trade_groups) writer.string(g);
      writer.end_array();
      r.trade_digest = base::sha256_hex(text);
    }
    for (const auto& u : page.unresolved) r.unresolved_ids.push_back(u.ask_id);
    for (const auto& o : page.rows) r.row_keys.emplace_back(o.kind, o.external_id);
    r.cursor = page.cursor;
    r.next_cursor = page.next_cursor;
    r.evidence_bytes = k.typed.resume->evidence_bytes;
    r.rows = r.trade_groups.size();
    r.raw_count = page.raw_count;
    r.page_raw = page.raw_count;
    r.page = page.page;
    r.category = category;
    r.restored = true;
    records.push_back(std::move(r));
    typed_pages.push_back(std::move(*traversal));
  }
  auto next = next_position_after(records.back());
  if (!next) return conflict();
  auto old_traversal = std::move(state.traversal);
  const auto old_position = state.position;
  const auto old_page = state.page_number;
  auto old_cursor = state.next_cursor;
  state.traversal = std::move(records);
  state.position = next->position;
  state.page_number = next->page;
  state.next_cursor = next->cursor;
  if (!traversal_chain_consistent(state)) {
    state.traversal = std::move(old_traversal);
    state.position = old_position;
    state.page_number = old_page;
    state.next_cursor = std::move(old_cursor);
    return conflict();
  }
  state.stored_rows = rows;
  state.stored_bytes = bytes;
  state.reported_total = state.traversal.back().total;
  for (const auto& r : state.traversal)
    if (r.category <= 2)
      for (const auto& id : r.unresolved_ids) state.left_out_keys.insert(detail_key(r.category, id));
  state.detail_fetched = rows > 0;
  state.typed_pages = std::move(typed_pages);
  state.used_stored_details = std::move(used_stored);
  state.replay_requested = true;
  state.save_precheck = true;
  return {};
}

}  // namespace nivra::app
