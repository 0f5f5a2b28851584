#include "nivra-legacy/sales_summary.hpp"

#include <map>
#include <set>
#include <string_view>

#include "nivra-legacy/sales_totals.hpp"

namespace nivra::legacy {

LedgerResult<LegacySummary> legacy_snapshot_counts(const LegacySnapshot& s) {
  LegacySummary out;
  out.table_counts = {
      {"units", s.units.size()},
      {"externalRefs", s.external_refs.size()},
      {"sales", s.sales.size()},
      {"observations", s.observations.size()},
      {"reviews", s.reviews.size()},
      {"marketStates", s.market_states.size()},
      {"candidates", s.candidates.size()},
      {"requests", s.requests.size()},
      {"importRows", s.import_rows.size()},
      {"restockRequests", s.restock_requests.size()},
      {"templateRows", s.template_rows.size()},
  };

  std::set<std::string_view> unit_ids;
  for (const auto& unit : s.units) {
    ++out.unit_statuses[unit.status];
    unit_ids.insert(unit.unit_id);
    if (auto ok = amount_total_add(out.purchase_cost, unit.purchase_price); !ok) return std::unexpected(ok.error());
    if (unit.deleted_at) {
      ++out.deleted_units;
    } else if (unit.status != "selling" && unit.status != "sold") {
      ++out.current_inventory;
    }
  }
  for (const auto& sale : s.sales)
    if (auto ok = amount_total_add(out.sale_price, sale.sale_price); !ok) return std::unexpected(ok.error());
  for (const auto& sale : s.sales)
    if (auto ok = amount_total_add(out.payout, sale.payout); !ok) return std::unexpected(ok.error());
  for (const auto& sale : s.sales)
    if (auto ok = amount_total_add(out.fee, sale.fee); !ok) return std::unexpected(ok.error());

  std::set<std::string_view> event_ids;
  for (const auto& observation : s.observations) event_ids.insert(observation.event_id);
  // The unit each trade's external reference names (the last one wins on a repeat).
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> ref_units;
  for (const auto& ref : s.external_refs) ref_units[{ref.kind, ref.external_id}] = ref.unit_id;
  auto missing_unit = [&](std::string_view id) { return !unit_ids.contains(id); };
  auto ref_names_other = [&](std::string_view kind, std::string_view external_id, std::string_view unit_id) {
    auto it = ref_units.find({kind, external_id});
    return it != ref_units.end() && it->second != unit_id;
  };

  std::uint64_t orphans = 0;
  for (const auto& ref : s.external_refs) orphans += missing_unit(ref.unit_id);
  for (const auto& sale : s.sales) orphans += missing_unit(sale.unit_id);
  for (const auto& restock : s.restock_requests) orphans += missing_unit(restock.unit_id);
  for (const auto& request : s.requests)
    for (const auto& id : request.unit_ids) orphans += missing_unit(id);
  for (const auto& row : s.import_rows)
    for (const auto& id : row.unit_ids) orphans += missing_unit(id);
  for (const auto& state : s.market_states) orphans += state.unit_id && missing_unit(*state.unit_id);
  for (const auto& candidate : s.candidates)
    orphans += candidate.resolved_unit_id && missing_unit(*candidate.resolved_unit_id);
  for (const auto& review : s.reviews) orphans += !event_ids.contains(review.event_id);
  for (const auto& state : s.market_states) orphans += state.last_event_id && !event_ids.contains(*state.last_event_id);
  for (const auto& sale : s.sales) orphans += ref_names_other(sale.kind, sale.external_id, sale.unit_id);
  for (const auto& state : s.market_states)
    orphans += state.unit_id && ref_names_other(state.kind, state.external_id, *state.unit_id);
  out.orphan_count = orphans;

  for (const auto& review : s.reviews) out.open_review_count += !review.resolved;
  for (const auto& sale : s.sales) out.unknown_sale_dates += !sale.sale_date;
  return out;
}

}  // namespace nivra::legacy
