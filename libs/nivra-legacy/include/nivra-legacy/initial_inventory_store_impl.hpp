#pragma once
// Template bodies of initial_inventory_store.hpp.
#include "nivra-legacy/capped_encoders.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"

namespace nivra::legacy {

namespace detail {
inline LedgerResult<std::string> initial_record_encode(const TemplateRow& r) { return template_row_encode_capped(r); }
inline LedgerResult<std::string> initial_record_encode(const PhysicalUnit& r) { return physical_unit_encode_capped(r); }
inline LedgerResult<std::string> initial_record_encode(const ExternalRef& r) { return external_ref_encode_capped(r); }
inline LedgerResult<std::string> initial_record_encode(const RequestRecord& r) {
  return request_record_encode_capped(r);
}
inline LedgerResult<std::string> initial_record_encode(const ImportRow& r) { return import_row_encode_capped(r); }

// The manual state read at the start of a frame, and its check before the commit.
LedgerResult<ManualOverlayState> initial_frame_open(LegacyStore& store, const InitialInventoryServices& services,
                                                    const LegacyScope& scope, LedgerContentTotals& totals);
LedgerStatus initial_frame_close(LegacyStore& store, const InitialInventoryServices& services,
                                 const ManualOverlayState& state, base::Tx& tx);
LedgerResult<base::Tx> initial_frame_begin(LegacyStore& store, InitialTxKind kind);
}  // namespace detail

template <class T>
LedgerStatus initial_inventory_record_insert(LegacyStore& store, std::string_view scope_key, std::string_view kind,
                                             std::string_view record_key, const T& record) {
  auto body = detail::initial_record_encode(record);
  if (!body) return std::unexpected(body.error());
  auto ok = ledger_exec(store.db(), "INSERT INTO initial_inventory_records VALUES(?,?,?,?,?)",
                        {scope_key, kind, record_key, *body, ledger_digest_hex(*body)});
  if (!ok) return std::unexpected(ok.error());
  return {};
}

template <class T>
LedgerResult<T> initial_inventory_frame(LegacyStore& store, const InitialInventoryServices& services,
                                        const LegacyScope& scope, InitialTxKind kind,
                                        const std::function<LedgerResult<T>(InitialFrame&)>& body) {
  auto tx = detail::initial_frame_begin(store, kind);
  if (!tx) return std::unexpected(tx.error());
  InitialFrame frame{store, services, {}};
  auto state = detail::initial_frame_open(store, services, scope, frame.totals);
  if (!state) return std::unexpected(state.error());
  auto result = body(frame);
  if (!result) return result;
  if (auto ok = detail::initial_frame_close(store, services, *state, *tx); !ok) return std::unexpected(ok.error());
  return result;
}

}  // namespace nivra::legacy
