// Failed detail reads of the collection engine: a "not found" that may belong to a row
// that has just left its list (the page is closed and an anchor left for the next list
// step), a history detail that keeps failing with a server error (accepted as a late
// row, left unresolved on its page, or in the full replay a restart of its category),
// and every other failure, reported under "executor_detail".
#include <algorithm>

#include "collection/collection_engine.hpp"
#include "collection/engine_shared_state.hpp"

namespace nivra::app {

namespace cc = collection_code;
namespace nm = market;

namespace {

constexpr std::size_t kLeftOutMax = 10;
constexpr std::size_t kSharedLateKeysMax = 40;
constexpr std::uint8_t kLateRestartFailures = 5;

bool target_failure_of_class(const EngineWindowContext& context, std::string_view failure_class) {
  return context.last_read_failure && context.last_read_failure->stage == "target" &&
         context.last_read_failure->failure_class == failure_class;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Whether the shared late-key set holds `key`; a poisoned lock counts it as unlisted.
bool shared_late_listed(CollectionEngineState& state, const std::string& key) {
  if (!state.shared) return false;
  auto guard = state.shared->data.lock_any();
  return !guard.poisoned() && guard->late_keys.contains(key);
}

// Takes `key` as left out: in the run, and in the shared set while it has room.
void left_out_add(CollectionEngineState& state, const std::string& key) {
  state.left_out_keys.insert(key);
  if (!state.shared) return;
  auto guard = state.shared->data.lock_any();
  if (!guard.poisoned() && guard->late_keys.size() < kSharedLateKeysMax) guard->late_keys.insert(key);
}

void late_taken(CollectionEngineState& state) {
  state.last_failed_detail_id.reset();
  state.detail_fetched = false;
  state.late_accepted = true;
}

// The replayed record the open page is compared with, when there is one.
const TraversalPageRecord* replayed_record(const CollectionEngineState& state) {
  const OpenPage& open = *state.open_page;
  if (open.mode != PageMode::kReplay || open.replay_index >= state.traversal.size()) return nullptr;
  return &state.traversal[open.replay_index];
}

}  // namespace

std::uint16_t collection_last_target_status(const EngineWindowContext& context) {
  const auto& failure = context.last_read_failure;
  if (!failure || failure->stage != "target" || failure->failure_code == "none") return 0;
  return failure->status;
}

bool page_rows_lack_id(const std::vector<market::PendingDetailRef>& refs, std::string_view id) {
  return std::none_of(refs.begin(), refs.end(), [&](const market::PendingDetailRef& r) { return r.ask_id == id; });
}

base::Result<bool> late_detail_decision(CollectionEngineState& state, EngineWindowContext& context,
                                        const market::PendingDetailRef& ref, const std::string& key) {
  if (state.last_failed_detail_id == key)
    state.same_detail_failures = state.same_detail_failures == 255 ? 255 : state.same_detail_failures + 1;
  else
    state.same_detail_failures = 1;
  state.last_failed_detail_id = key;
  const bool history = state.open_page && category_is_history(state.open_page->category);
  const bool listed = shared_late_listed(state, key);

  bool try_accept = false;
  if (!state.refresh) {
    try_accept = state.same_detail_failures >= (listed ? 1 : 3) && state.detail_fetched && history &&
                 state.left_out_keys.size() < kLeftOutMax;
  } else if (listed) {
    if (!history) return false;
    try_accept = true;
  }
  if (try_accept) {
    bool accept = true;
    if (const TraversalPageRecord* r = replayed_record(state))
      accept = contains(r->unresolved_ids, ref.ask_id) || !(r->restored || contains(r->pending_ids, ref.ask_id));
    if (accept) {
      OpenPage& open = *state.open_page;
      if (nm::kream_hold_pending_detail(open.draft, ref) != nm::NormalizeFailure::kNormalizeOk)
        return collection_fail(cc::kInternal);
      ++open.next_pending;
      left_out_add(state, key);
      late_taken(state);
      return true;
    }
  }

  // Late restart: in the full replay, a history row the first reading resolved (or a
  // restored record cannot tell) that now keeps failing restarts its category.
  if (!state.full_replay_started || !history) return false;
  const TraversalPageRecord* r = replayed_record(state);
  if (!r || contains(r->unresolved_ids, ref.ask_id)) return false;
  if (!r->restored && !contains(r->pending_ids, ref.ask_id)) return false;
  const std::uint8_t category = state.open_page->category;
  if (state.same_detail_failures <= kLateRestartFailures || !state.detail_fetched ||
      state.left_out_keys.size() >= kLeftOutMax || !restart_allowed(state, category))
    return false;
  left_out_add(state, key);
  late_taken(state);
  RestartRequest request{"fullReplay", state.open_page->page, std::nullopt, r->unresolved_ids.size(), std::nullopt,
                         r->rows, std::nullopt};
  if (auto ok = restart_scope(state, context, category, {"LATE_UNCONFIRMED"}, request); !ok)
    return std::unexpected(ok.error());
  return true;
}

base::Status executor_detail_failure(CollectionEngineState& state, EngineWindowContext& context,
                                     const market::PendingDetailRef& ref, const std::string& key,
                                     std::string_view code) {
  const bool not_found = target_failure_of_class(context, "other_4xx") && context.last_read_failure->status == 404;
  if (!not_found && state.shared) {
    auto guard = state.shared->data.lock_any();
    if (!guard.poisoned()) std::erase_if(guard->recent_rows, [&](const RecentRow& r) { return r.key == key; });
  }
  if (code == cc::kNetwork && target_failure_of_class(context, "5xx")) {
    if (!state.first_detail_5xx && state.clock_seen)
      state.first_detail_5xx = FirstDetailServerError{state.last_now, state.detail_reads_total};
    auto handled = late_detail_decision(state, context, ref, key);
    if (!handled) return std::unexpected(handled.error());
    if (*handled) return {};
  } else if (code == cc::kCancelled) {
    return collection_fail(code);
  } else if (code == cc::kInvalidPage && !state.anchor_set_this_call && not_found &&
             collection_last_target_status(context) == 404 && state.open_page &&
             !category_is_history(state.open_page->category) &&
             !(state.page_opened_this_call && state.shared &&
               shared_list_rows_contain(*state.shared, state.open_page->category, key))) {
    const OpenPage& open = *state.open_page;
    state.anchor = DetailAnchor{ref.ask_id, key, {open.resolved_detail_ids.begin(), open.resolved_detail_ids.end()}};
    state.open_page.reset();
    state.anchor_set_this_call = true;
    return {};
  }
  EngineDiagnostic d;
  d.failure_point = "executor_detail";
  d.code = std::string(code);
  d.same_key_failures = state.last_failed_detail_id == key ? state.same_detail_failures : 0;
  if (state.open_page) {
    d.category = std::string(category_name(state.open_page->category));
    d.page = state.open_page->page;
    d.raw_count = state.open_page->reply_raw_count;
  }
  state.last_diagnostic = std::move(d);
  return collection_fail(code);
}

}  // namespace nivra::app
