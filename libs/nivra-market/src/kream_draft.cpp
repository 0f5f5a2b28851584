#include "nivra-market/kream_draft.hpp"

#include "nivra-market/kream_json.hpp"
#include "nivra-market/market_digests.hpp"

#include <algorithm>
#include <numeric>
#include <set>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "json_out.hpp"

namespace nivra::market {

namespace {

constexpr NormalizeFailure kOk = NormalizeFailure::kNormalizeOk;



void write_link(base::JsonWriter& w, const std::optional<std::string>& link) {
  if (!link) {
    w.null();
    return;
  }
  w.begin_array();
  for (char c : *link) w.u64(static_cast<unsigned char>(c));
  w.end_array();
}

std::string_view basis_text(TotalBasis basis) {
  switch (basis) {
    case TotalBasis::kUnknown: return "unknown";
    case TotalBasis::kBusiness: return "business";
    default: return "raw";
  }
}

void write_code_or_null(base::JsonWriter& w, std::uint8_t code) {
  if (code == kNoTotal)
    w.null();
  else
    w.u64(code);
}

// The draft digest over the draft's lists, with any of them replaced by the caller.
struct DigestInputs {
  const std::vector<BusinessObservation>* rows;
  const std::vector<ResolvedDetail>* resolved;
  const std::vector<RowDateEntry>* row_dates;
  const std::vector<TradeEvidenceRow>* trade_evidence;
  const std::vector<UnresolvedAsk>* unresolved;
  const std::optional<std::string>* traversal_link;
  // The compact draft values of *trade_evidence, when the caller holds them already.
  const std::vector<std::string>* evidence_texts = nullptr;
};

DigestInputs inputs_of(const KreamPageDraft& d) {
  return {&d.rows, &d.resolved, &d.row_dates, &d.trade_evidence, &d.unresolved, &d.traversal_link};
}

Normalized<std::string> digest_with(const KreamPageDraft& d, const DigestInputs& in) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array();
  business_observation_list_write(w, *in.rows);
  w.u64(d.raw_count).u64(d.skipped_rows);
  if (d.total)
    w.u64(*d.total);
  else
    w.null();
  w.string(basis_text(d.total_basis)).boolean(d.checkpoint_proven);
  write_link(w, *in.traversal_link);
  w.begin_array();
  for (const auto& r : *in.resolved)
    w.begin_array()
        .u64(r.page_index)
        .u64(r.position)
        .string(r.ask_id)
        .string(r.list_digest)
        .i64(r.list_observed_at)
        .i64(r.detail_observed_at)
        .string(r.ledger_digest)
        .end_array();
  w.end_array().begin_array();
  for (const auto& e : *in.row_dates) {
    w.begin_array().u64(e.position);
    detail::write_date_or_null(w, e.trade);
    detail::write_date_or_null(w, e.settled);
    w.end_array();
  }
  w.end_array();
  if (d.cursor_taken) {
    w.null();
  } else {
    w.begin_array().u64(market_category_value(d.category));
    detail::write_text_or_null(w, d.next_cursor);
    w.u64(d.rows_key).u64(d.cursor_key);
    write_code_or_null(w, d.total_key);
    write_code_or_null(w, d.total_form);
    w.end_array();
  }
  w.begin_array();
  if (in.evidence_texts && in.evidence_texts->size() == in.trade_evidence->size()) {
    for (const auto& text : *in.evidence_texts) {
      if (text.empty()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
      w.raw(text);
    }
  } else {
    for (const auto& e : *in.trade_evidence) trade_evidence_draft_write(w, e);
  }
  w.end_array().begin_array();
  for (const auto& u : *in.unresolved) w.begin_array().u64(u.page_index).string(u.ask_id).string(u.list_digest).end_array();
  w.end_array().end_array();
  if (!w.ok()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  return digest.finish_hex();
}

bool time_usable(std::int64_t observed_at, std::int64_t list_observed_at) {
  return kream_observed_at_valid(observed_at) && observed_at >= list_observed_at;
}

// Steps 1 to 4 of matching a reference: the index of its pending detail, or a failure.
Normalized<std::size_t> match_pending(const KreamPageDraft& draft, const PendingDetailRef& ref, bool hold) {
  if (!kream_draft_is_open(draft)) return normalize_fail(NormalizeFailure::kDraftChanged);
  if (!ref.token || ref.token != draft.token) return normalize_fail(NormalizeFailure::kPendingMismatch);
  if (hold) {
    if (draft.cursor_taken) return normalize_fail(NormalizeFailure::kDraftChanged);
    if (draft.category != MarketCategory::kSellingFinished &&
        draft.category != MarketCategory::kInventoryPayoutCompleted)
      return normalize_fail(NormalizeFailure::kDetailRequired);
  }
  auto it = std::find_if(draft.pending.begin(), draft.pending.end(),
                         [&](const PendingDetail& p) { return p.page_index == ref.page_index; });
  if (it == draft.pending.end()) {
    bool trace = false;
    if (hold)
      trace = std::any_of(draft.unresolved.begin(), draft.unresolved.end(), [&](const UnresolvedAsk& u) {
        return u.page_index == ref.page_index && u.ask_id == ref.ask_id;
      });
    if (!trace)
      trace = std::any_of(draft.resolved.begin(), draft.resolved.end(), [&](const ResolvedDetail& r) {
        return r.page_index == ref.page_index && r.ask_id == ref.ask_id && r.list_digest == ref.list_digest &&
               (hold || r.list_observed_at == ref.list_observed_at);
      });
    return normalize_fail(trace ? NormalizeFailure::kDetailAlreadyResolved : NormalizeFailure::kPendingMismatch);
  }
  if (it->ask_id != ref.ask_id || it->list_digest != ref.list_digest || it->list_observed_at != ref.list_observed_at ||
      kream_list_digest(it->raw_fields, it->list_observed_at) != it->list_digest)
    return normalize_fail(NormalizeFailure::kPendingMismatch);
  return static_cast<std::size_t>(it - draft.pending.begin());
}

// Steps 6 to 9 of resolving: puts a resolution into the draft or changes nothing.
NormalizeFailure commit_resolution(KreamPageDraft& draft, std::size_t pending_index, ResolvedDetailRow resolution,
                                   std::int64_t observed_at) {
  const PendingDetail& pending = draft.pending[pending_index];
  if (resolution.list_digest != pending.list_digest || resolution.list_observed_at != pending.list_observed_at ||
      resolution.detail_observed_at != observed_at || resolution.observation.observed_at != observed_at)
    return NormalizeFailure::kPendingMismatch;
  const std::uint64_t position = draft.rows.size();
  auto evidence = draft.trade_evidence;
  auto rows = draft.rows;
  auto row_dates = draft.row_dates;
  auto resolved = draft.resolved;
  resolution.evidence.row_index = position;
  trade_evidence_digests(resolution.evidence);
  evidence.push_back(std::move(resolution.evidence));
  rows.push_back(std::move(resolution.observation));
  row_dates.push_back(RowDateEntry{position, std::move(resolution.trade_date), std::move(resolution.settled_date)});
  resolved.push_back(ResolvedDetail{pending.ask_id, pending.list_digest, resolution.ledger.digest, pending.page_index,
                                    position, pending.list_observed_at, observed_at, resolution.ledger.fingerprints});
  auto digest = digest_with(draft, {&rows, &resolved, &row_dates, &evidence, &draft.unresolved, &draft.traversal_link});
  if (!digest) return digest.error();
  draft.row_page_indexes.push_back(pending.page_index);
  draft.rows = std::move(rows);
  draft.row_dates = std::move(row_dates);
  draft.trade_evidence = std::move(evidence);
  draft.resolved = std::move(resolved);
  draft.observed_at = std::max(draft.observed_at, observed_at);
  draft.pending.erase(draft.pending.begin() + static_cast<std::ptrdiff_t>(pending_index));
  draft.draft_digest = std::move(*digest);
  return kOk;
}

std::optional<std::int64_t> pick(const std::optional<std::int64_t>& detail, const std::optional<std::int64_t>& list) {
  return detail ? detail : list;
}
std::optional<std::string> pick(const std::optional<std::string>& detail, const std::optional<std::string>& list) {
  return detail ? detail : list;
}

}  // namespace

// ---------------------------------------------------------------- draft and digest

Normalized<std::string> kream_draft_digest(const KreamPageDraft& draft) { return digest_with(draft, inputs_of(draft)); }

bool kream_draft_is_open(const KreamPageDraft& draft) {
  if (draft.total_basis != TotalBasis::kUnknown) return false;
  auto digest = kream_draft_digest(draft);
  return digest && *digest == draft.draft_digest;
}

std::vector<PendingDetailRef> kream_pending_detail_refs(const KreamPageDraft& draft) {
  std::vector<PendingDetailRef> refs;
  for (const auto& p : draft.pending)
    refs.push_back(PendingDetailRef{p.ask_id, p.list_digest, draft.token, p.page_index, p.list_observed_at});
  return refs;
}

NormalizeFailure kream_draft_replace_traversal_link(KreamPageDraft& draft, const std::optional<std::string>& link) {
  if (!draft.traversal_link || !link || !draft.resolved.empty()) return kOk;
  draft.traversal_link = link;
  auto digest = kream_draft_digest(draft);
  if (!digest) return digest.error();
  draft.draft_digest = std::move(*digest);
  return kOk;
}

// ---------------------------------------------------------------- building

Normalized<KreamPageDraft> kream_observation_page_draft(MarketCategory category, KreamListPage page,
                                                        std::int64_t observed_at, bool engine_mode) {
  if (!kream_observed_at_valid(observed_at)) return normalize_fail(NormalizeFailure::kTimeInvalid);
  KreamPageDraft draft;
  draft.checkpoint_proven = kream_page_digest_matches(page);
  if (draft.checkpoint_proven) draft.traversal_link = base::sha256_bytes(page.material_digest + page.rows_digest);
  std::uint64_t accounted = 0;
  if (page.raw_count > kReplyMaxElements || page.rows.size() > 50 ||
      __builtin_add_overflow(static_cast<std::uint64_t>(page.rows.size()), page.skipped_rows, &accounted) ||
      accounted != page.raw_count)
    return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  draft.observed_at = observed_at;
  draft.token = std::make_shared<const DraftToken>();
  draft.total = page.total;
  draft.next_cursor = page.next_cursor;
  draft.rows_key = page.rows_key;
  draft.total_key = page.total_key;
  draft.total_form = page.total_form;
  draft.cursor_key = page.cursor_key;
  draft.raw_count = page.raw_count;
  draft.skipped_rows = page.skipped_rows;
  draft.category = category;
  // The compact draft value of each trade evidence row as it was digested, which the
  // draft digest takes as it stands.
  std::vector<std::string> evidence_texts;
  evidence_texts.reserve(page.rows.size());
  draft.rows.reserve(page.rows.size());
  draft.trade_evidence.reserve(page.rows.size());
  draft.row_dates.reserve(page.rows.size());
  draft.row_page_indexes.reserve(page.rows.size());

  for (std::uint64_t page_index = 0; page_index < page.rows.size(); ++page_index) {
    Json item = kream_list_page_row(page, page_index);
    auto reject = [&](NormalizeFailure kind) { draft.rejected.push_back(RejectedRow{page_index, kind}); };
    if (auto layout = kream_layout_check(item); !layout) {
      reject(layout.error());
      continue;
    }
    auto identity = kream_row_identity(item, category, std::nullopt);
    if (!identity) {
      reject(identity.error());
      continue;
    }
    if (kream_layout_is_product_list_action(item) && !identity->ask_id) {
      reject(NormalizeFailure::kMaterialMissing);
      continue;
    }
    auto material = kream_business_material_of(item, *identity, category, observed_at, false);
    if (!material) {
      reject(material.error());
      continue;
    }
    auto missing = business_material_missing_columns(*material);
    if (missing.empty()) {
      const std::uint64_t position = draft.rows.size();
      draft.trade_evidence.push_back(trade_evidence_row_build(
          material->observation, page_index, position, category, *identity, nullptr, observed_at, std::nullopt,
          TradeEvidenceDates{material->trade_date, material->settled_date, std::nullopt, std::nullopt},
          &evidence_texts.emplace_back()));
      draft.row_dates.push_back(RowDateEntry{position, material->trade_date, material->settled_date});
      draft.rows.push_back(std::move(material->observation));
      draft.row_page_indexes.push_back(page_index);
      continue;
    }
    if (!identity->ask_id) {
      reject(NormalizeFailure::kMaterialMissing);
      continue;
    }
    if (!engine_mode) {
      std::string digest = kream_list_digest(*identity, observed_at);
      draft.pending.push_back(PendingDetail{*identity->ask_id, std::move(*identity), std::move(digest),
                                            std::make_shared<const Json>(std::move(item)), page_index, observed_at,
                                            category});
      continue;
    }
    const std::string& ask_id = *identity->ask_id;
    if (std::any_of(draft.unresolved.begin(), draft.unresolved.end(),
                    [&](const UnresolvedAsk& u) { return u.ask_id == ask_id; })) {
      reject(NormalizeFailure::kMaterialConflict);
      continue;
    }
    draft.unresolved.push_back(UnresolvedAsk{ask_id, kream_list_digest(*identity, 0),
                                             std::vector<std::string>(missing.begin(), missing.end()), page_index});
  }
  DigestInputs inputs = inputs_of(draft);
  inputs.evidence_texts = &evidence_texts;
  auto digest = digest_with(draft, inputs);
  if (!digest) return std::unexpected(digest.error());
  draft.draft_digest = std::move(*digest);
  return draft;
}

Normalized<KreamPageDraft> kream_business_observations(MarketCategory category, KreamListPage page,
                                                       std::int64_t observed_at) {
  return kream_observation_page_draft(category, std::move(page), observed_at, false);
}

Normalized<KreamPageDraft> normalized_observations_for_engine(MarketCategory category, KreamListPage page,
                                                              std::int64_t observed_at) {
  return kream_observation_page_draft(category, std::move(page), observed_at, !market_category_is_selling(category));
}

// ---------------------------------------------------------------- detail resolution

std::vector<std::string_view> row_identity_conflicts(const KreamRowIdentity& list, const KreamRowIdentity& detail) {
  std::vector<std::string_view> out;
  auto differ = [](const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a != *b; };
  if (differ(list.ask_id, detail.ask_id)) out.push_back("order");
  if (differ(list.oid, detail.oid)) out.push_back("oid");
  if (differ(list.receipt_number, detail.receipt_number)) out.push_back("storage_ref");
  if (differ(list.storage_id, detail.storage_id)) out.push_back("storage_id");
  if (differ(list.inventory_id, detail.inventory_id)) out.push_back("inventory_id");
  if (differ(list.product_id, detail.product_id)) out.push_back("product");
  bool status_conflict = false;
  const bool list_has_text = list.status && list.status->text;
  if (list_has_text && !list.status->from_label) {
    const bool detail_has_text = detail.status && detail.status->text;
    if (!detail_has_text)
      status_conflict = detail.status_member_unread;
    else if (*detail.status->text != *list.status->text)
      status_conflict = !(list.status->status && detail.status->status && *list.status->status == *detail.status->status);
  }
  if (status_conflict) out.push_back("status");
  if (list.ask_created_at && detail.ask_created_at && list.ask_created_at->absolute != detail.ask_created_at->absolute)
    out.push_back("ask_cycle");
  return out;
}

NormalizeStatus row_identity_agrees(const KreamRowIdentity& list, const KreamRowIdentity& detail) {
  if (!row_identity_conflicts(list, detail).empty()) return normalize_fail(NormalizeFailure::kMaterialConflict);
  return {};
}

Normalized<ResolvedDetailRow> kream_detail_resolve(const PendingDetail& pending, std::string_view requested_id,
                                                   std::string_view reply, std::int64_t detail_observed_at) {
  if (!time_usable(detail_observed_at, pending.list_observed_at)) return normalize_fail(NormalizeFailure::kTimeInvalid);
  auto requested = kream_id_value(Json(std::string(requested_id)));
  if (!requested) return std::unexpected(requested.error());
  if (*requested != pending.ask_id) return normalize_fail(NormalizeFailure::kDetailIdUnproven);
  auto parsed = kream_reply_json_parse(reply);
  if (!parsed) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  auto flat = kream_envelope_flatten(*parsed);
  if (!flat) return std::unexpected(flat.error());
  static constexpr std::string_view kIdPaths[] = {"id", "ask_id"};
  auto reply_id = kream_agreed_id(*flat, kIdPaths);
  if (!reply_id) return std::unexpected(reply_id.error());
  if (!*reply_id || **reply_id != *requested) return normalize_fail(NormalizeFailure::kDetailIdUnproven);
  auto detail_identity = kream_row_identity(*flat, pending.category, *requested);
  if (!detail_identity) return std::unexpected(detail_identity.error());
  if (auto ok = row_identity_agrees(pending.raw_fields, *detail_identity); !ok) return std::unexpected(ok.error());
  auto list_material =
      kream_business_material_of(*pending.raw_item, pending.raw_fields, pending.category, pending.list_observed_at, false);
  if (!list_material) return std::unexpected(list_material.error());
  const std::string signature = kream_list_signature(pending.raw_fields, *list_material);
  auto detail_material = kream_business_material_of(*flat, *detail_identity, pending.category, detail_observed_at, true);
  if (!detail_material) return std::unexpected(detail_material.error());

  const BusinessObservation& l = list_material->observation;
  const BusinessObservation& d = detail_material->observation;
  BusinessObservation merged = l;
  merged.sale_price = pick(d.sale_price, l.sale_price);
  merged.fee = pick(d.fee, l.fee);
  merged.payout = pick(d.payout, l.payout);
  merged.sale_date = pick(d.sale_date, l.sale_date);
  merged.settled_date = pick(d.settled_date, l.settled_date);
  merged.cancel_reason = pick(d.cancel_reason, l.cancel_reason);
  merged.product_id = pick(l.product_id, d.product_id);
  merged.product_name = pick(l.product_name, d.product_name);
  merged.model_code = pick(l.model_code, d.model_code);
  merged.size = pick(l.size, d.size);
  merged.status = d.status.empty() ? l.status : d.status;
  if (detail_identity->oid) merged.external_id = d.external_id;
  merged.observed_at = detail_observed_at;
  TradeEvidenceDates dates{list_material->trade_date, list_material->settled_date, detail_material->trade_date,
                           detail_material->settled_date};
  if (merged.status == "storage_expired" || merged.status == "storage_retrieving") {
    merged.sale_price.reset();
    merged.fee.reset();
    merged.payout.reset();
    merged.sale_date.reset();
    merged.settled_date.reset();
    merged.cancel_reason.reset();
    dates = TradeEvidenceDates{};
  }
  if (!business_observation_missing_columns(merged).empty()) return normalize_fail(NormalizeFailure::kMaterialMissing);

  ResolvedDetailRow out;
  out.trade_date = dates.detail_trade ? dates.detail_trade : dates.list_trade;
  out.settled_date = dates.detail_settled ? dates.detail_settled : dates.list_settled;
  out.evidence = trade_evidence_row_build(merged, pending.page_index, 0, pending.category, pending.raw_fields,
                                          &*detail_identity, pending.list_observed_at, detail_observed_at, dates);
  out.evidence.references.push_back(Reference{*requested, "requested_ask_id", 0, 1});
  for (std::string_view path : kIdPaths) {
    auto v = kream_field_lookup(*flat, path);
    if (!v) return std::unexpected(v.error());
    if (*v)
      out.evidence.references.push_back(
          Reference{*requested, path == "id" ? "detail_response.id" : "detail_response.ask_id", 0, 1});
  }
  trade_evidence_digests(out.evidence);
  out.evidence.list_signature = signature;
  out.ledger = kream_detail_ledger_digest(out.evidence);
  out.observation = std::move(merged);
  out.list_digest = pending.list_digest;
  out.list_observed_at = pending.list_observed_at;
  out.detail_observed_at = detail_observed_at;
  return out;
}

void kream_material_missing_note(std::string_view field, bool present) {
  if (present) return;
  kream_field_note_push({"row." + std::string(field), "missing", "present",
                         std::string(normalize_failure_code(NormalizeFailure::kMaterialMissing))});
}

std::vector<KreamFieldNote> kream_detail_findings(const PendingDetail* pending, MarketCategory category,
                                                  const Json& reply) {
  kream_field_notes_begin();
  auto finding = [](std::string path, std::string expected, std::string actual, NormalizeFailure kind) {
    kream_field_note_push({std::move(path), std::move(actual), std::move(expected),
                           std::string(normalize_failure_code(kind))});
  };
  auto flat = kream_envelope_flatten(reply);
  if (!flat) {
    finding("data/ask", "object", "different", flat.error());
    return kream_field_notes_take();
  }
  static constexpr std::string_view kIdPaths[] = {"id", "ask_id"};
  auto reply_id = kream_agreed_id(*flat, kIdPaths);
  std::optional<std::string> found_id = reply_id ? *reply_id : std::nullopt;
  if (pending) {
    if (!found_id)
      finding("id/ask_id", "id", "missing", NormalizeFailure::kDetailIdUnproven);
    else if (*found_id != pending->ask_id)
      finding("id/ask_id", "requested_ask", "different", NormalizeFailure::kDetailIdUnproven);
  }
  auto identity = kream_row_identity(*flat, category, found_id);
  if (!identity) {
    finding("(material)", "valid_value", "different", identity.error());
    return kream_field_notes_take();
  }
  auto material = kream_business_material_of(*flat, *identity, category, 1, true);
  if (!material) {
    finding("(business)", "valid_value", "different", material.error());
    return kream_field_notes_take();
  }
  if (pending) {
    for (std::string_view label : row_identity_conflicts(pending->raw_fields, *identity))
      finding("material." + std::string(label), "same_as_list", "different", NormalizeFailure::kMaterialConflict);
    auto list = kream_business_material_of(*pending->raw_item, pending->raw_fields, pending->category,
                                           pending->list_observed_at, false);
    if (list) {
      const BusinessObservation& d = material->observation;
      const BusinessObservation& l = list->observation;
      kream_material_missing_note("product_id", d.product_id || l.product_id);
      kream_material_missing_note("product_name", d.product_name || l.product_name);
      kream_material_missing_note("model_code", d.model_code || l.model_code);
      kream_material_missing_note("size", d.size || l.size);
      const std::string& status = d.status.empty() ? l.status : d.status;
      kream_material_missing_note("status", !status.empty());
      if (status == "settled") {
        kream_material_missing_note("payout", d.payout || l.payout);
        kream_material_missing_note("sale_date", d.sale_date || l.sale_date);
        kream_material_missing_note("settled_date", d.settled_date || l.settled_date);
      }
    }
  }
  return kream_field_notes_take();
}

// ---------------------------------------------------------------- pending details

NormalizeFailure kream_resolve_pending_detail(KreamPageDraft& draft, const PendingDetailRef& ref,
                                              std::string_view detail_id, std::string_view reply,
                                              std::int64_t observed_at) {
  auto index = match_pending(draft, ref, false);
  if (!index) return index.error();
  auto resolution = kream_detail_resolve(draft.pending[*index], detail_id, reply, observed_at);
  if (!resolution) return resolution.error();
  return commit_resolution(draft, *index, std::move(*resolution), observed_at);
}

namespace {

Normalized<ResolvedDetailRow> stored_detail_check(const PendingDetail& pending, std::string_view detail_id,
                                                  const TradeEvidenceRow& stored, std::int64_t observed_at) {
  constexpr auto kMismatch = NormalizeFailure::kStoredDetailMismatch;
  if (!time_usable(observed_at, pending.list_observed_at)) return normalize_fail(NormalizeFailure::kTimeInvalid);
  auto requested = kream_id_value(Json(std::string(detail_id)));
  if (!requested) return std::unexpected(requested.error());
  if (*requested != pending.ask_id) return normalize_fail(NormalizeFailure::kDetailIdUnproven);
  auto stored_ask = kream_row_ask_id(stored);
  if (!stored_ask || *stored_ask != pending.ask_id) return normalize_fail(kMismatch);
  const std::string_view kind = market_category_kind(pending.category);
  if (stored.row.kind != kind) return normalize_fail(kMismatch);
  if ((stored.row.status != "canceled" && stored.row.status != "settled") || !stored.detail_observed_at_seconds)
    return normalize_fail(kMismatch);
  if (!normalized_row_detail_reusable(stored, observed_at)) return normalize_fail(kMismatch);
  auto material =
      kream_business_material_of(*pending.raw_item, pending.raw_fields, pending.category, pending.list_observed_at, false);
  if (!material) return std::unexpected(material.error());
  const std::string signature = kream_list_signature(pending.raw_fields, *material);
  if (stored.list_signature) {
    if (*stored.list_signature != signature) return normalize_fail(kMismatch);
  } else {
    std::vector<Reference> stored_list;
    bool oid_from_detail = false;
    for (const auto& r : stored.references) {
      if (r.origin == 0) stored_list.push_back(r);
      if (r.role == 2 && r.origin == 1) oid_from_detail = true;
    }
    const BusinessObservation& m = material->observation;
    const BusinessObservation& s = stored.row;
    auto same_if_present = [](const auto& fresh, const auto& kept) { return !fresh || fresh == kept; };
    const bool ok = references_match_stored(pending.raw_fields.references, stored_list) &&
                    cycle_evidence_matches_stored(pending.raw_fields.ask_created_at, stored.list_cycle) &&
                    date_evidence_matches_stored(material->trade_date, stored.list_trade_date) &&
                    date_evidence_matches_stored(material->settled_date, stored.list_settled_date) &&
                    m.kind == kind && same_if_present(m.product_id, s.product_id) &&
                    same_if_present(m.product_name, s.product_name) && same_if_present(m.model_code, s.model_code) &&
                    same_if_present(m.size, s.size) && same_if_present(m.sale_price, s.sale_price) &&
                    same_if_present(m.fee, s.fee) && same_if_present(m.payout, s.payout) &&
                    same_if_present(m.cancel_reason, s.cancel_reason) && pending.raw_fields.status &&
                    pending.raw_fields.status->text && *pending.raw_fields.status->text == s.status &&
                    (oid_from_detail || m.external_id == s.external_id);
    if (!ok) return normalize_fail(kMismatch);
  }
  std::vector<Reference> carried;
  for (const auto& r : stored.references) {
    if (r.origin != 1) continue;
    auto fixed = reference_source_fixed(r.source);
    if (!fixed) return normalize_fail(kMismatch);
    carried.push_back(Reference{r.value, std::string(*fixed), r.role, 1});
  }
  auto detail_trade = kream_date_source_check(stored.detail_trade_date, kTradeDatePaths);
  if (!detail_trade) return std::unexpected(detail_trade.error());
  auto detail_settled = kream_date_source_check(stored.detail_settled_date, kSettledDatePaths);
  if (!detail_settled) return std::unexpected(detail_settled.error());
  BusinessObservation observation = stored.row;
  observation.observed_at = observed_at;
  if (!business_observation_missing_columns(observation).empty())
    return normalize_fail(NormalizeFailure::kMaterialMissing);

  ResolvedDetailRow out;
  KreamRowIdentity detail_identity;
  detail_identity.references = std::move(carried);
  detail_identity.ask_created_at = stored.detail_cycle;
  TradeEvidenceDates dates{material->trade_date, material->settled_date, *detail_trade, *detail_settled};
  out.trade_date = dates.detail_trade ? dates.detail_trade : dates.list_trade;
  out.settled_date = dates.detail_settled ? dates.detail_settled : dates.list_settled;
  out.evidence = trade_evidence_row_build(observation, pending.page_index, 0, pending.category, pending.raw_fields,
                                          &detail_identity, pending.list_observed_at, observed_at, dates);
  out.evidence.detail_read_at = stored.detail_read_at ? stored.detail_read_at : stored.detail_observed_at_seconds;
  out.evidence.list_signature = signature;
  trade_evidence_digests(out.evidence);
  out.ledger = kream_detail_ledger_digest(out.evidence);
  out.observation = std::move(observation);
  out.list_digest = pending.list_digest;
  out.list_observed_at = pending.list_observed_at;
  out.detail_observed_at = observed_at;
  return out;
}

}  // namespace

NormalizeFailure kream_resolve_pending_stored(KreamPageDraft& draft, const PendingDetailRef& ref,
                                              std::string_view detail_id, const TradeEvidenceRow& stored,
                                              std::int64_t observed_at) {
  auto index = match_pending(draft, ref, false);
  if (!index) return index.error();
  auto resolution = stored_detail_check(draft.pending[*index], detail_id, stored, observed_at);
  if (!resolution) return resolution.error();
  return commit_resolution(draft, *index, std::move(*resolution), observed_at);
}

NormalizeFailure kream_hold_pending_detail(KreamPageDraft& draft, const PendingDetailRef& ref) {
  auto index = match_pending(draft, ref, true);
  if (!index) return index.error();
  const PendingDetail& pending = draft.pending[*index];
  auto unresolved = draft.unresolved;
  unresolved.push_back(UnresolvedAsk{pending.ask_id, kream_list_digest(pending.raw_fields, 0), {}, pending.page_index});
  std::stable_sort(unresolved.begin(), unresolved.end(),
                   [](const UnresolvedAsk& a, const UnresolvedAsk& b) { return a.page_index < b.page_index; });
  DigestInputs in = inputs_of(draft);
  in.unresolved = &unresolved;
  auto digest = digest_with(draft, in);
  if (!digest) return digest.error();
  draft.unresolved = std::move(unresolved);
  draft.pending.erase(draft.pending.begin() + static_cast<std::ptrdiff_t>(*index));
  draft.draft_digest = std::move(*digest);
  return kOk;
}

std::vector<KreamFieldNote> kream_detail_reply_normalize(const KreamPageDraft& draft, const PendingDetailRef& ref,
                                                         std::string_view reply) {
  if (draft.cursor_taken) return {};
  auto parsed = kream_reply_json_parse(reply);
  if (!parsed)
    return {KreamFieldNote{"(envelope)", "different", "object",
                           std::string(normalize_failure_code(NormalizeFailure::kEnvelopeInvalid))}};
  const PendingDetail* pending = nullptr;
  for (const auto& p : draft.pending)
    if (p.page_index == ref.page_index) {
      pending = &p;
      break;
    }
  return kream_detail_findings(pending, draft.category, *parsed);
}

// ---------------------------------------------------------------- page evidence

namespace {

bool page_consistent(const KreamPageDraft& d) {
  const std::size_t n = d.rows.size();
  if (d.cursor_taken || d.row_page_indexes.size() != n) return false;
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(d.unresolved.size()), &sum) ||
      __builtin_add_overflow(sum, d.skipped_rows, &sum) || sum != d.raw_count)
    return false;
  const std::set<std::uint64_t> row_indexes(d.row_page_indexes.begin(), d.row_page_indexes.end());
  if (!d.unresolved.empty()) {
    if (d.category == MarketCategory::kSellingBidding || d.category == MarketCategory::kSellingPending) return false;
    for (const auto& u : d.unresolved)
      if (row_indexes.contains(u.page_index)) return false;
  }
  if (d.row_dates.size() != n || d.trade_evidence.size() != n) return false;
  if (row_indexes.size() != n) return false;
  std::set<std::pair<std::string, std::string>> identities;
  for (const auto& row : d.rows) {
    if (!business_observation_missing_columns(row).empty() || row.observed_at > d.observed_at) return false;
    if (!identities.emplace(row.kind, row.external_id).second) return false;
  }
  std::set<std::uint64_t> date_positions;
  for (const auto& e : d.row_dates) {
    if (e.position >= n || !date_positions.insert(e.position).second) return false;
    const BusinessObservation& row = d.rows[e.position];
    const std::optional<std::string> trade_day = e.trade ? std::optional(e.trade->business_day) : std::nullopt;
    const std::optional<std::string> settled_day = e.settled ? std::optional(e.settled->business_day) : std::nullopt;
    if (trade_day != row.sale_date || settled_day != row.settled_date) return false;
  }
  for (const auto& r : d.resolved) {
    if (r.position >= n) return false;
    const BusinessObservation& row = d.rows[r.position];
    if (row.observed_at != r.detail_observed_at || r.detail_observed_at < r.list_observed_at) return false;
    if (d.row_page_indexes[r.position] != r.page_index) return false;
    const TradeEvidenceRow& e = d.trade_evidence[r.position];
    std::optional<std::string> ask;
    for (std::uint8_t role : {0, 1}) {
      for (const auto& ref : e.references)
        if (ref.role == role) {
          ask = ref.value;
          break;
        }
      if (ask) break;
    }
    if (!ask || *ask != r.ask_id || e.list_observed_at_seconds != r.list_observed_at ||
        e.detail_observed_at_seconds != row.observed_at)
      return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const TradeEvidenceRow& e = d.trade_evidence[i];
    if (e.row_index != i || e.page_index != d.row_page_indexes[i] || e.category != d.category) return false;
    if (!json_value_equal(business_observation_serialize(e.row), business_observation_serialize(d.rows[i]))) return false;
    if (e.row.observed_at != (e.detail_observed_at_seconds ? *e.detail_observed_at_seconds : e.list_observed_at_seconds))
      return false;
    auto entry = std::find_if(d.row_dates.begin(), d.row_dates.end(), [&](const RowDateEntry& r) { return r.position == i; });
    if (entry == d.row_dates.end()) return false;
    const auto& trade = e.detail_trade_date ? e.detail_trade_date : e.list_trade_date;
    const auto& settled = e.detail_settled_date ? e.detail_settled_date : e.list_settled_date;
    if (entry->trade != trade || entry->settled != settled) return false;
  }
  return true;
}

}  // namespace

std::expected<KreamPageEvidence, std::pair<KreamPageDraft, NormalizeFailure>> kream_page_evidence_build(
    KreamPageDraft draft) {
  auto refuse = [&](NormalizeFailure kind) {
    return std::unexpected(std::pair<KreamPageDraft, NormalizeFailure>(std::move(draft), kind));
  };
  if (!kream_draft_is_open(draft)) return refuse(NormalizeFailure::kDraftChanged);
  if (!draft.pending.empty() || !draft.rejected.empty()) return refuse(NormalizeFailure::kPageIncomplete);
  if (!page_consistent(draft)) return refuse(NormalizeFailure::kPageIncomplete);

  const std::size_t n = draft.rows.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return draft.row_page_indexes[a] < draft.row_page_indexes[b]; });
  std::vector<std::uint64_t> new_position(n);
  for (std::size_t rank = 0; rank < n; ++rank) new_position[order[rank]] = rank;

  KreamPageEvidence ev;
  for (std::size_t old : order) ev.rows.push_back(draft.rows[old]);
  for (auto& e : draft.row_dates) e.position = new_position[e.position];
  for (auto& r : draft.resolved) r.position = new_position[r.position];
  for (auto& t : draft.trade_evidence) {
    t.row_index = new_position[t.row_index];
    trade_evidence_digests(t);
  }
  std::stable_sort(draft.row_dates.begin(), draft.row_dates.end(),
                   [](const RowDateEntry& a, const RowDateEntry& b) { return a.position < b.position; });
  std::stable_sort(draft.resolved.begin(), draft.resolved.end(),
                   [](const ResolvedDetail& a, const ResolvedDetail& b) { return a.position < b.position; });
  std::stable_sort(draft.trade_evidence.begin(), draft.trade_evidence.end(),
                   [](const TradeEvidenceRow& a, const TradeEvidenceRow& b) { return a.row_index < b.row_index; });

  if (draft.checkpoint_proven && draft.traversal_link) {
    std::vector<const ResolvedDetail*> tuples;
    for (const auto& r : draft.resolved) tuples.push_back(&r);
    std::stable_sort(tuples.begin(), tuples.end(), [](const ResolvedDetail* a, const ResolvedDetail* b) {
      return std::tie(a->page_index, a->ask_id, a->ledger_digest) < std::tie(b->page_index, b->ask_id, b->ledger_digest);
    });
    base::Sha256Builder digest;
    base::JsonWriter w(digest);
    w.begin_array().string(draft.unresolved.empty() ? "nivra.traversal.material.v1" : "nivra.traversal.material.v2");
    w.u64(market_category_value(draft.category));
    write_link(w, draft.traversal_link);
    w.begin_array();
    for (const ResolvedDetail* r : tuples) w.begin_array().u64(r->page_index).string(r->ask_id).string(r->ledger_digest).end_array();
    w.end_array().begin_array();
    for (const auto& t : draft.trade_evidence) trade_evidence_material_write(w, t);
    w.end_array();
    if (!draft.unresolved.empty()) {
      w.begin_array();
      for (const auto& u : draft.unresolved) w.begin_array().u64(u.page_index).string(u.ask_id).string(u.list_digest).end_array();
      w.end_array();
    }
    w.end_array();
    if (w.ok()) ev.material_digest = digest.finish_hex();
  }

  draft.cursor_taken = true;
  ev.total = draft.total;
  ev.row_dates = std::move(draft.row_dates);
  ev.resolved = std::move(draft.resolved);
  ev.trade_evidence = std::move(draft.trade_evidence);
  ev.unresolved = std::move(draft.unresolved);
  ev.next_cursor = std::move(draft.next_cursor);
  ev.raw_count = draft.raw_count;
  ev.skipped_rows = draft.skipped_rows;
  ev.observed_at = draft.observed_at;
  ev.checkpoint_proven = draft.checkpoint_proven;
  ev.category = draft.category;
  return ev;
}

Normalized<std::string> kream_typed_row_digest(const KreamPageDraft& draft) {
  // [[page index, entry], ...] over rows, pending rows, held rows and list-only rows,
  // ordered by page index (stable, in that order of kinds); each entry is written
  // straight into the digest rather than built as a tree.
  enum class Kind : std::uint8_t { kRow, kPending, kHeld, kListOnly };
  struct Entry {
    std::uint64_t page_index;
    Kind kind;
    std::size_t at;
  };
  std::vector<Entry> entries;
  const std::size_t rows = std::min(draft.rows.size(), draft.row_page_indexes.size());
  for (std::size_t i = 0; i < rows; ++i) entries.push_back({draft.row_page_indexes[i], Kind::kRow, i});
  for (std::size_t i = 0; i < draft.pending.size(); ++i)
    entries.push_back({draft.pending[i].page_index, Kind::kPending, i});
  for (std::size_t i = 0; i < draft.rejected.size(); ++i)
    entries.push_back({draft.rejected[i].page_index, Kind::kHeld, i});
  for (std::size_t i = 0; i < draft.unresolved.size(); ++i)
    if (!draft.unresolved[i].missing.empty()) entries.push_back({draft.unresolved[i].page_index, Kind::kListOnly, i});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.page_index < b.page_index; });

  return indexed_values_digest(
      entries.size(), [&](std::size_t i) { return entries[i].page_index; },
      [&](base::JsonWriter& w, std::size_t i) {
        const Entry& e = entries[i];
        w.begin_array();
        switch (e.kind) {
          case Kind::kRow:
            w.string("row");
            base::json_tree_write(w, business_observation_serialize(draft.rows[e.at]));
            if (e.at < draft.trade_evidence.size()) {
              w.begin_array();
              trade_evidence_business_write(w, draft.trade_evidence[e.at]);
              trade_evidence_references_write(w, draft.trade_evidence[e.at].references);
              w.end_array();
            } else {
              w.null();
            }
            break;
          case Kind::kPending: {
            const PendingDetail& p = draft.pending[e.at];
            w.string("pending").string(p.ask_id).string(kream_list_digest(p.raw_fields, 0));
            break;
          }
          case Kind::kHeld: w.string("held").string(normalize_failure_code(draft.rejected[e.at].kind)); break;
          case Kind::kListOnly: {
            const UnresolvedAsk& u = draft.unresolved[e.at];
            w.string("list_only").string(u.ask_id).string(u.list_digest);
            break;
          }
        }
        w.end_array();
      });
}

}  // namespace nivra::market
