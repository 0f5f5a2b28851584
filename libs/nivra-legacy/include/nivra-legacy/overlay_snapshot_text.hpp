#pragma once
// The compact text of an overlay scope's working snapshot, kept element by element
// between the batches of one handle, so that after a batch changes a few elements the
// snapshot's canonical order, byte length and digest follow without writing (or
// sorting) the whole snapshot again. The bytes hashed are exactly the snapshot's
// compact record text, so the digest equals legacy_snapshot_digest of the sorted
// snapshot.
#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// The elements of a working snapshot that a classification changed in place, by
// member name ("units", "sales", "marketStates", ...) and index. Elements appended at a
// list's end are not listed: the lengths tell them.
//
// It also tells how long each keyed list's leading part in canonical order was when
// the batch began (zero: nothing known), so lookups by key search that part by halves.
struct OverlaySnapshotEdits {
  std::vector<std::pair<std::string_view, std::size_t>> changed;
  std::size_t units_sorted = 0;
  std::size_t external_refs_sorted = 0;
  std::size_t sales_sorted = 0;
  std::size_t observations_sorted = 0;
  std::size_t market_states_sorted = 0;
  void touch(std::string_view member, std::size_t index) { changed.emplace_back(member, index); }
  // Marks the keyed lists of `snapshot`, which is in canonical order, as sorted.
  void sorted_from(const LegacySnapshot& snapshot) {
    units_sorted = snapshot.units.size();
    external_refs_sorted = snapshot.external_refs.size();
    sales_sorted = snapshot.sales.size();
    observations_sorted = snapshot.observations.size();
    market_states_sorted = snapshot.market_states.size();
  }
};

// The index of the first element of `list` whose key (`key_of`) equals `wanted`, or -1:
// searched by halves among the leading `sorted` elements, which must be in key order,
// then one by one among the rest. The same answer as a search from the front.
template <class T, class KeyOf, class Key>
std::ptrdiff_t overlay_list_find(std::span<const T> list, std::size_t sorted, KeyOf key_of, const Key& wanted) {
  sorted = std::min(sorted, list.size());
  const auto head = list.first(sorted);
  const auto at = std::ranges::lower_bound(head, wanted, {}, key_of);
  if (at != head.end() && key_of(*at) == wanted) return at - head.begin();
  for (std::size_t i = sorted; i < list.size(); ++i)
    if (key_of(list[i]) == wanted) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

class OverlaySnapshotText {
 public:
  // Sorts `snapshot` into canonical order (as overlay_snapshot_canonical_sort) and
  // encodes every element. INVALID_DATA when a text is not UTF-8.
  LedgerStatus rebuild(LegacySnapshot& snapshot);

  // Brings the texts up to date with `snapshot`, which must be the snapshot of the
  // last rebuild or update but for the elements `edits` lists and the elements
  // appended at the ends of its lists, then puts it into canonical order as
  // overlay_snapshot_canonical_sort would. A changed element must keep its sort key; an
  // edit or a list that breaks these terms makes the whole snapshot be sorted and
  // encoded again, so the result is always the full form's. INVALID_DATA as rebuild.
  LedgerStatus update(LegacySnapshot& snapshot, const OverlaySnapshotEdits& edits);

  // The byte length of the snapshot's compact text.
  std::size_t size() const;
  // The lowercase hex SHA-256 of the snapshot's compact text. Hashing resumes from the
  // first element changed since the last digest.
  std::string digest();
  // The whole compact text (for checks; the apply never needs it).
  std::string text() const;

  static constexpr std::size_t kMembers = 13;

 private:
  // One member: its fixed text (`"name":`, or the whole member for scope and schema)
  // and, for the lists, each element's compact text.
  struct Member {
    std::string head;
    std::vector<std::string> elements;
    bool list = false;
  };
  // Hash states at fixed element strides, so a digest resumes near the first change.
  struct Checkpoint {
    std::size_t member = 0;
    std::size_t element = 0;  // the state holds every byte before this element's text
    base::Sha256Builder hash;
  };

  void changed_at(std::size_t member, std::size_t element);
  template <class T, class Key>
  LedgerStatus update_list(std::size_t member, std::vector<T>& list, const OverlaySnapshotEdits& edits, Key key,
                           bool keyed, bool& whole);

  std::array<Member, kMembers> members_;
  std::vector<Checkpoint> checkpoints_;  // in text order
  // The first (member, element) whose text changed since the last digest.
  std::pair<std::size_t, std::size_t> first_changed_{0, 0};
  std::string digest_;  // of the text as it stood at the last digest
  bool built_ = false;
};

}  // namespace nivra::legacy
