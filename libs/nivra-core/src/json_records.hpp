#pragma once
// Strict record tables of the inventory records, read by the base record reader
// straight from the text (object form or positional array form; unknown and repeated
// members refused; buyPrice, productId and a deal's inventoryId may be missing or null).
#include "nivra-base/json_record.hpp"
#include "nivra-core/envelope.hpp"
#include "nivra-core/records.hpp"
#include "nivra-core/sale_deduct.hpp"

namespace nivra::core::detail {

using base::JsonReader;
using base::JsonStatus;
using base::MemberPresence;
using base::RecordMember;
using base::RecordSpec;

#define NIVRA_MEMBER(R, name, presence, field) \
  RecordMember<R> { name, MemberPresence::presence, [](JsonReader& r, R& x) { return base::json_read_into(r, x.field); } }

inline constexpr RecordMember<InventoryInput> kInputMembers[] = {
    NIVRA_MEMBER(InventoryInput, "name", kRequired, name),
    NIVRA_MEMBER(InventoryInput, "sku", kRequired, sku),
    NIVRA_MEMBER(InventoryInput, "size", kRequired, size),
    NIVRA_MEMBER(InventoryInput, "quantity", kRequired, quantity),
    NIVRA_MEMBER(InventoryInput, "buyPrice", kOptional, buy_price),
    NIVRA_MEMBER(InventoryInput, "buyDate", kRequired, buy_date),
    NIVRA_MEMBER(InventoryInput, "store", kRequired, store),
    NIVRA_MEMBER(InventoryInput, "memo", kRequired, memo),
    NIVRA_MEMBER(InventoryInput, "productId", kOptional, product_id),
};
inline constexpr RecordSpec<InventoryInput> kInputSpec{"InventoryInput", kInputMembers, {}};

inline constexpr RecordMember<InventoryItem> kItemMembers[] = {
    NIVRA_MEMBER(InventoryItem, "id", kRequired, id),
    NIVRA_MEMBER(InventoryItem, "workspace", kRequired, workspace),
    NIVRA_MEMBER(InventoryItem, "name", kRequired, name),
    NIVRA_MEMBER(InventoryItem, "sku", kRequired, sku),
    NIVRA_MEMBER(InventoryItem, "size", kRequired, size),
    NIVRA_MEMBER(InventoryItem, "quantity", kRequired, quantity),
    NIVRA_MEMBER(InventoryItem, "buyPrice", kOptional, buy_price),
    NIVRA_MEMBER(InventoryItem, "buyDate", kRequired, buy_date),
    NIVRA_MEMBER(InventoryItem, "store", kRequired, store),
    NIVRA_MEMBER(InventoryItem, "memo", kRequired, memo),
    NIVRA_MEMBER(InventoryItem, "status", kRequired, status),
    NIVRA_MEMBER(InventoryItem, "revision", kRequired, revision),
    NIVRA_MEMBER(InventoryItem, "createdAt", kRequired, created_at),
    NIVRA_MEMBER(InventoryItem, "updatedAt", kRequired, updated_at),
    NIVRA_MEMBER(InventoryItem, "productId", kOptional, product_id),
};
inline constexpr RecordSpec<InventoryItem> kItemSpec{"InventoryItem", kItemMembers, {}};

// A replayed import result: both members required, unknown members ignored.
inline constexpr RecordMember<ImportApply> kImportApplyMembers[] = {
    NIVRA_MEMBER(ImportApply, "inserted", kRequired, inserted),
    NIVRA_MEMBER(ImportApply, "skipped", kRequired, skipped),
};
inline constexpr RecordSpec<ImportApply> kImportApplySpec{"ImportApply", kImportApplyMembers,
                                                          {.skip_unknown = true}};

inline constexpr RecordMember<SaleSoldout> kSoldoutMembers[] = {
    NIVRA_MEMBER(SaleSoldout, "inventoryId", kRequired, inventory_id),
    NIVRA_MEMBER(SaleSoldout, "revision", kRequired, revision),
    NIVRA_MEMBER(SaleSoldout, "unlocked", kRequired, unlocked),
};
inline constexpr RecordSpec<SaleSoldout> kSoldoutSpec{"SaleSoldout", kSoldoutMembers, {}};

inline constexpr RecordMember<SaleDeal> kDealMembers[] = {
    NIVRA_MEMBER(SaleDeal, "account", kRequired, account),
    NIVRA_MEMBER(SaleDeal, "tradeKey", kRequired, trade_key),
    NIVRA_MEMBER(SaleDeal, "state", kRequired, state),
    NIVRA_MEMBER(SaleDeal, "inventoryId", kOptional, inventory_id),
    NIVRA_MEMBER(SaleDeal, "modelCode", kRequired, model_code),
    NIVRA_MEMBER(SaleDeal, "size", kRequired, size),
    NIVRA_MEMBER(SaleDeal, "soldDay", kRequired, sold_day),
    NIVRA_MEMBER(SaleDeal, "firstSeenAt", kRequired, first_seen_at),
    NIVRA_MEMBER(SaleDeal, "updatedAt", kRequired, updated_at),
};
inline constexpr RecordSpec<SaleDeal> kDealSpec{"SaleDeal", kDealMembers, {}};

inline constexpr RecordMember<SaleSnapshot> kSnapshotMembers[] = {
    {"soldout", MemberPresence::kRequired,
     [](JsonReader& r, SaleSnapshot& x) {
       return base::json_read_list(r, x.soldout,
                                   [](JsonReader& rr, SaleSoldout& m) { return base::json_read_record(rr, kSoldoutSpec, m); });
     }},
    {"deals", MemberPresence::kRequired,
     [](JsonReader& r, SaleSnapshot& x) {
       return base::json_read_list(r, x.deals,
                                   [](JsonReader& rr, SaleDeal& d) { return base::json_read_record(rr, kDealSpec, d); });
     }},
};
inline constexpr RecordSpec<SaleSnapshot> kSnapshotSpec{"SaleSnapshot", kSnapshotMembers, {}};

inline constexpr RecordMember<ExportEnvelope> kEnvelopeMembers[] = {
    NIVRA_MEMBER(ExportEnvelope, "schemaVersion", kRequired, schema_version),
    NIVRA_MEMBER(ExportEnvelope, "workspace", kRequired, workspace),
    NIVRA_MEMBER(ExportEnvelope, "exportedAt", kRequired, exported_at),
    {"items", MemberPresence::kRequired,
     [](JsonReader& r, ExportEnvelope& x) {
       return base::json_read_list(r, x.items,
                                   [](JsonReader& rr, InventoryItem& it) { return base::json_read_record(rr, kItemSpec, it); });
     }},
    {"sale", MemberPresence::kOptional,
     [](JsonReader& r, ExportEnvelope& x) {
       return base::json_read_optional(r, x.sale, [](JsonReader& rr, SaleSnapshot& s) {
         return base::json_read_record(rr, kSnapshotSpec, s);
       });
     }},
    NIVRA_MEMBER(ExportEnvelope, "origin", kOptional, origin),
    NIVRA_MEMBER(ExportEnvelope, "checksum", kRequired, checksum),
};
inline constexpr RecordSpec<ExportEnvelope> kEnvelopeSpec{"ExportEnvelope", kEnvelopeMembers, {}};

#undef NIVRA_MEMBER

}  // namespace nivra::core::detail
