#include "nivra-legacy/overlay_snapshot_text.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {

namespace {

// A hash state is kept before every this many elements of a list.
constexpr std::size_t kCheckpointStride = 128;
constexpr std::pair<std::size_t, std::size_t> kNothingChanged{OverlaySnapshotText::kMembers, 0};

// The members in the record's order; the lists that hold no order of their own are
// sorted by the keys canonical order uses.
enum Slot : std::size_t {
  kScope,
  kSchema,
  kUnits,
  kExternalRefs,
  kSales,
  kObservations,
  kReviews,
  kMarketStates,
  kCandidates,
  kRequests,
  kImportRows,
  kRestockRequests,
  kTemplateRows,
};

template <class T>
LedgerResult<std::string> element_text(const T& element) {
  return ledger_encode_plain(element);
}

// `,"name":` (no comma before the first member).
std::string member_name(std::size_t slot) {
  std::string out = slot == 0 ? "" : ",";
  base::StringSink sink(out);
  base::json_write_string(sink, LedgerRecord<LegacySnapshot>::spec().members[slot].name);
  out += ':';
  return out;
}

// The member's name followed by its whole value.
template <class T>
LedgerResult<std::string> member_head(std::size_t slot, const T& value) {
  auto text = ledger_encode_plain(value);
  if (!text) return std::unexpected(text.error());
  return member_name(slot) + *text;
}

}  // namespace

void OverlaySnapshotText::changed_at(std::size_t member, std::size_t element) {
  first_changed_ = std::min(first_changed_, std::pair{member, element});
}

LedgerStatus OverlaySnapshotText::rebuild(LegacySnapshot& s) {
  built_ = false;
  checkpoints_.clear();
  first_changed_ = {0, 0};
  overlay_snapshot_canonical_sort(s);
  auto scope = member_head(kScope, s.scope);
  if (!scope) return std::unexpected(scope.error());
  auto schema = member_head(kSchema, s.schema);
  if (!schema) return std::unexpected(schema.error());
  members_[kScope] = {std::move(*scope), {}, false};
  members_[kSchema] = {std::move(*schema), {}, false};
  auto encode = [&](std::size_t slot, const auto& list) -> LedgerStatus {
    Member member{member_name(slot), {}, true};
    member.elements.reserve(list.size());
    for (const auto& element : list) {
      auto text = element_text(element);
      if (!text) return std::unexpected(text.error());
      member.elements.push_back(std::move(*text));
    }
    members_[slot] = std::move(member);
    return {};
  };
  for (auto ok : {encode(kUnits, s.units), encode(kExternalRefs, s.external_refs), encode(kSales, s.sales),
                  encode(kObservations, s.observations), encode(kReviews, s.reviews),
                  encode(kMarketStates, s.market_states), encode(kCandidates, s.candidates),
                  encode(kRequests, s.requests), encode(kImportRows, s.import_rows),
                  encode(kRestockRequests, s.restock_requests), encode(kTemplateRows, s.template_rows)})
    if (!ok) return ok;
  built_ = true;
  return {};
}

template <class T, class Key>
LedgerStatus OverlaySnapshotText::update_list(std::size_t slot, std::vector<T>& list, const OverlaySnapshotEdits& edits,
                                              Key key, bool keyed, bool& whole) {
  auto& texts = members_[slot].elements;
  const std::size_t old = texts.size();
  if (list.size() < old) {
    whole = true;
    return {};
  }
  auto less = [&](const T& a, const T& b) { return key(a) < key(b); };
  const std::string_view name = LedgerRecord<LegacySnapshot>::spec().members[slot].name;
  for (const auto& [member, index] : edits.changed) {
    if (member != name || index >= old) continue;
    // A changed element keeps its place only while it keeps its key's order.
    if (keyed && ((index > 0 && less(list[index], list[index - 1])) ||
                  (index + 1 < old && less(list[index + 1], list[index])))) {
      whole = true;
      return {};
    }
    auto text = element_text(list[index]);
    if (!text) return std::unexpected(text.error());
    if (*text != texts[index]) {
      texts[index] = std::move(*text);
      changed_at(slot, index);
    }
  }
  const std::size_t added = list.size() - old;
  if (added == 0) return {};
  std::vector<std::size_t> order(added);
  std::iota(order.begin(), order.end(), old);
  if (keyed) std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return less(list[a], list[b]); });
  std::vector<T> elements;
  std::vector<std::string> element_texts;
  elements.reserve(added);
  element_texts.reserve(added);
  for (std::size_t at : order) {
    auto text = element_text(list[at]);
    if (!text) return std::unexpected(text.error());
    element_texts.push_back(std::move(*text));
    elements.push_back(std::move(list[at]));
  }
  // Where each added element goes: after every earlier element with an equal key, as
  // a stable sort of the whole list places it.
  std::vector<std::size_t> places(added, old);
  if (keyed) {
    std::size_t from = 0;
    for (std::size_t j = 0; j < added; ++j) {
      places[j] = static_cast<std::size_t>(
          std::upper_bound(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(old),
                           elements[j], less) -
          list.begin());
      from = places[j];
    }
  }
  texts.resize(list.size());
  // Merged from the back, so only the elements after the first insertion move.
  std::size_t dest = list.size();
  std::size_t end = old;
  for (std::size_t j = added; j-- > 0;) {
    const std::size_t place = places[j];
    const auto shift = static_cast<std::ptrdiff_t>(end - place);
    std::move_backward(list.begin() + static_cast<std::ptrdiff_t>(place), list.begin() + static_cast<std::ptrdiff_t>(end),
                       list.begin() + static_cast<std::ptrdiff_t>(dest));
    std::move_backward(texts.begin() + static_cast<std::ptrdiff_t>(place),
                       texts.begin() + static_cast<std::ptrdiff_t>(end), texts.begin() + static_cast<std::ptrdiff_t>(dest));
    dest -= static_cast<std::size_t>(shift);
    end = place;
    --dest;
    list[dest] = std::move(elements[j]);
    texts[dest] = std::move(element_texts[j]);
  }
  changed_at(slot, places[0]);
  return {};
}

LedgerStatus OverlaySnapshotText::update(LegacySnapshot& s, const OverlaySnapshotEdits& edits) {
  if (!built_) return rebuild(s);
  built_ = false;  // until every list is in step again
  for (std::size_t slot : {kScope, kSchema}) {
    auto head = slot == kScope ? member_head(kScope, s.scope) : member_head(kSchema, s.schema);
    if (!head) return std::unexpected(head.error());
    if (*head != members_[slot].head) {
      members_[slot].head = std::move(*head);
      changed_at(slot, 0);
    }
  }
  auto trade = [](const auto& x) { return std::tie(x.kind, x.external_id); };
  auto none = [](const auto&) { return 0; };
  bool whole = false;
  LedgerStatus ok;
  // One list after another; the first failure or fallback ends the pass.
  auto list = [&](auto&& step) {
    if (ok && !whole) ok = step();
  };
  list([&] { return update_list(kUnits, s.units, edits, [](const PhysicalUnit& u) { return std::tie(u.unit_id); }, true, whole); });
  list([&] { return update_list(kExternalRefs, s.external_refs, edits, trade, true, whole); });
  list([&] { return update_list(kSales, s.sales, edits, trade, true, whole); });
  list([&] {
    return update_list(kObservations, s.observations, edits, [](const Observation& o) { return std::tie(o.event_id); },
                       true, whole);
  });
  list([&] {
    return update_list(kReviews, s.reviews, edits, [](const Review& r) { return std::tie(r.review_id); }, true, whole);
  });
  list([&] { return update_list(kMarketStates, s.market_states, edits, trade, true, whole); });
  list([&] { return update_list(kCandidates, s.candidates, edits, none, false, whole); });
  list([&] {
    return update_list(kRequests, s.requests, edits, [](const RequestRecord& r) { return std::tie(r.request_id); },
                       true, whole);
  });
  list([&] {
    return update_list(kImportRows, s.import_rows, edits,
                       [](const ImportRow& r) { return std::tie(r.file_hash, r.sheet_name, r.row_number); }, true,
                       whole);
  });
  list([&] { return update_list(kRestockRequests, s.restock_requests, edits, none, false, whole); });
  list([&] {
    return update_list(kTemplateRows, s.template_rows, edits, [](const TemplateRow& r) { return std::tie(r.row_id); },
                       true, whole);
  });
  if (!ok) return ok;
  if (whole) return rebuild(s);
  built_ = true;
  return {};
}

std::size_t OverlaySnapshotText::size() const {
  std::size_t total = 2;  // the braces
  for (const auto& member : members_) {
    total += member.head.size();
    if (!member.list) continue;
    total += 2 + (member.elements.empty() ? 0 : member.elements.size() - 1);
    for (const auto& element : member.elements) total += element.size();
  }
  return total;
}

std::string OverlaySnapshotText::text() const {
  std::string out = "{";
  for (const auto& member : members_) {
    out += member.head;
    if (!member.list) continue;
    out += '[';
    for (std::size_t i = 0; i < member.elements.size(); ++i) {
      if (i) out += ',';
      out += member.elements[i];
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string OverlaySnapshotText::digest() {
  if (first_changed_ == kNothingChanged && !digest_.empty()) return digest_;
  if (checkpoints_.empty()) {
    Checkpoint start;
    start.hash.put("{");
    checkpoints_.push_back(std::move(start));
  }
  // The last state taken before the first change holds only unchanged bytes.
  auto kept = std::ranges::upper_bound(checkpoints_, first_changed_, {},
                                       [](const Checkpoint& c) { return std::pair{c.member, c.element}; });
  --kept;
  checkpoints_.erase(kept + 1, checkpoints_.end());
  base::Sha256Builder hash = checkpoints_.back().hash.clone();
  const std::size_t from_member = checkpoints_.back().member;
  const std::size_t from_element = checkpoints_.back().element;
  for (std::size_t m = from_member; m < kMembers; ++m) {
    const auto& member = members_[m];
    std::size_t e = m == from_member ? from_element : 0;
    if (e == 0) {
      if (m != from_member) checkpoints_.push_back({m, 0, hash.clone()});
      hash.put(member.head);
      if (member.list) hash.put("[");
    }
    if (!member.list) continue;
    for (; e < member.elements.size(); ++e) {
      if (e > 0) {
        if (e % kCheckpointStride == 0 && !(m == from_member && e == from_element))
          checkpoints_.push_back({m, e, hash.clone()});
        hash.put(",");
      }
      hash.put(member.elements[e]);
    }
    hash.put("]");
  }
  hash.put("}");
  first_changed_ = kNothingChanged;
  digest_ = hash.finish_hex();
  return digest_;
}

}  // namespace nivra::legacy
