#include "inventory/inventory_requests.hpp"

#include "command/command_reply.hpp"
#include "nivra-base/json_record.hpp"

namespace nivra::app {

namespace {

using base::JsonReader;
using base::JsonStatus;
using base::MemberPresence;
using base::RecordMember;
using base::RecordSpec;

#define NIVRA_REQ(R, name, presence, field) \
  RecordMember<R> { name, MemberPresence::presence, [](JsonReader& r, R& x) { return base::json_read_into(r, x.field); } }
#define NIVRA_REQ_INPUT(R) \
  RecordMember<R> { "input", MemberPresence::kRequired, [](JsonReader& r, R& x) { return core::json_read_input(r, x.input); } }

constexpr RecordMember<WorkspaceRequest> kWorkspaceMembers[] = {
    NIVRA_REQ(WorkspaceRequest, "workspace", kRequired, workspace)};
constexpr RecordSpec<WorkspaceRequest> kWorkspace{"WorkspaceRequest", kWorkspaceMembers, {}};

constexpr RecordMember<InventoryListRequest> kListMembers[] = {
    NIVRA_REQ(InventoryListRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventoryListRequest, "query", kOptional, query),
    NIVRA_REQ(InventoryListRequest, "status", kOptional, status),
    NIVRA_REQ(InventoryListRequest, "offset", kOptional, offset),
    NIVRA_REQ(InventoryListRequest, "limit", kOptional, limit),
};
constexpr RecordSpec<InventoryListRequest> kList{"InventoryListRequest", kListMembers, {}};

constexpr RecordMember<CommandReceiptRequest> kReceiptMembers[] = {
    NIVRA_REQ(CommandReceiptRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(CommandReceiptRequest, "commandId", kRequired, command_id),
};
constexpr RecordSpec<CommandReceiptRequest> kReceipt{"CommandReceiptRequest", kReceiptMembers, {}};

constexpr RecordMember<InventoryCreateRequest> kCreateMembers[] = {
    NIVRA_REQ(InventoryCreateRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventoryCreateRequest, "commandId", kRequired, command_id),
    NIVRA_REQ_INPUT(InventoryCreateRequest),
};
constexpr RecordSpec<InventoryCreateRequest> kCreate{"InventoryCreateRequest", kCreateMembers, {}};

constexpr RecordMember<InventoryUpdateRequest> kUpdateMembers[] = {
    NIVRA_REQ(InventoryUpdateRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventoryUpdateRequest, "commandId", kRequired, command_id),
    NIVRA_REQ(InventoryUpdateRequest, "id", kRequired, id),
    NIVRA_REQ(InventoryUpdateRequest, "expectedRevision", kRequired, expected_revision),
    NIVRA_REQ_INPUT(InventoryUpdateRequest),
};
constexpr RecordSpec<InventoryUpdateRequest> kUpdate{"InventoryUpdateRequest", kUpdateMembers, {}};

constexpr RecordMember<InventoryArchiveRequest> kArchiveMembers[] = {
    NIVRA_REQ(InventoryArchiveRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventoryArchiveRequest, "commandId", kRequired, command_id),
    NIVRA_REQ(InventoryArchiveRequest, "id", kRequired, id),
    NIVRA_REQ(InventoryArchiveRequest, "expectedRevision", kRequired, expected_revision),
};
constexpr RecordSpec<InventoryArchiveRequest> kArchive{"InventoryArchiveRequest", kArchiveMembers, {}};

constexpr RecordMember<InventoryImportPreviewRequest> kPreviewMembers[] = {
    NIVRA_REQ(InventoryImportPreviewRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventoryImportPreviewRequest, "text", kRequired, text),
};
constexpr RecordSpec<InventoryImportPreviewRequest> kPreview{"InventoryImportPreviewRequest", kPreviewMembers, {}};

constexpr RecordMember<InventoryImportApplyRequest> kApplyMembers[] = {
    NIVRA_REQ(InventoryImportApplyRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventoryImportApplyRequest, "text", kRequired, text),
    NIVRA_REQ(InventoryImportApplyRequest, "expectedFingerprint", kRequired, expected_fingerprint),
    NIVRA_REQ(InventoryImportApplyRequest, "commandId", kRequired, command_id),
};
constexpr RecordSpec<InventoryImportApplyRequest> kApply{"InventoryImportApplyRequest", kApplyMembers, {}};

// `payload` is any JSON value, null included, kept as compact text for the store.
JsonStatus read_any_value(JsonReader& r, OutboxPrepareRequest& x) {
  base::BufferedJson value;
  if (auto ok = base::json_read_into(r, value); !ok) return ok;
  x.payload = base::json_buffered_text(value);
  return {};
}
constexpr RecordMember<OutboxPrepareRequest> kPrepareMembers[] = {
    NIVRA_REQ(OutboxPrepareRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(OutboxPrepareRequest, "kind", kRequired, kind),
    {"payload", MemberPresence::kRequired, read_any_value},
    NIVRA_REQ(OutboxPrepareRequest, "commandId", kOptional, command_id),
};
constexpr RecordSpec<OutboxPrepareRequest> kPrepare{"OutboxPrepareRequest", kPrepareMembers, {}};

constexpr RecordMember<OutboxAckRequest> kAckMembers[] = {
    NIVRA_REQ(OutboxAckRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(OutboxAckRequest, "commandId", kRequired, command_id),
    NIVRA_REQ(OutboxAckRequest, "requestHash", kRequired, request_hash),
};
constexpr RecordSpec<OutboxAckRequest> kAck{"OutboxAckRequest", kAckMembers, {}};

constexpr RecordMember<FixtureGenerateRequest> kFixtureMembers[] = {
    NIVRA_REQ(FixtureGenerateRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(FixtureGenerateRequest, "count", kRequired, count),
};
constexpr RecordSpec<FixtureGenerateRequest> kFixture{"FixtureGenerateRequest", kFixtureMembers, {}};

constexpr RecordMember<FixtureJobRequest> kFixtureJobMembers[] = {
    NIVRA_REQ(FixtureJobRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(FixtureJobRequest, "jobId", kRequired, job_id),
};
constexpr RecordSpec<FixtureJobRequest> kFixtureJob{"FixtureJobRequest", kFixtureJobMembers, {}};

constexpr RecordMember<core::SaleAnswer> kAnswerMembers[] = {
    NIVRA_REQ(core::SaleAnswer, "tradeKey", kRequired, trade_key),
    NIVRA_REQ(core::SaleAnswer, "accept", kRequired, accept),
    NIVRA_REQ(core::SaleAnswer, "itemId", kOptional, item_id),
    NIVRA_REQ(core::SaleAnswer, "itemRevision", kOptional, item_revision),
};
constexpr RecordSpec<core::SaleAnswer> kAnswer{"SaleAnswer", kAnswerMembers, {}};

constexpr RecordMember<InventorySaleSyncRequest> kSaleSyncMembers[] = {
    NIVRA_REQ(InventorySaleSyncRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(InventorySaleSyncRequest, "mode", kRequired, mode),
    {"answers", MemberPresence::kDefaulted,
     [](JsonReader& r, InventorySaleSyncRequest& x) {
       return base::json_read_list(r, x.answers,
                                   [](JsonReader& rr, core::SaleAnswer& a) { return base::json_read_record(rr, kAnswer, a); });
     }},
};
constexpr RecordSpec<InventorySaleSyncRequest> kSaleSync{"InventorySaleSyncRequest", kSaleSyncMembers,
                                                         {.allow_short_array = true}};

constexpr RecordMember<PreflightSelectionRequest> kSelectionMembers[] = {
    NIVRA_REQ(PreflightSelectionRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(PreflightSelectionRequest, "requestId", kRequired, request_id),
};
constexpr RecordSpec<PreflightSelectionRequest> kSelection{"SelectionRequest", kSelectionMembers, {}};

constexpr RecordMember<PreflightOwnerProposal> kProposalMembers[] = {
    NIVRA_REQ(PreflightOwnerProposal, "workspace", kRequired, workspace),
    NIVRA_REQ(PreflightOwnerProposal, "snapshotFingerprint", kRequired, snapshot_fingerprint),
    NIVRA_REQ(PreflightOwnerProposal, "confirmed", kRequired, confirmed),
};
constexpr RecordSpec<PreflightOwnerProposal> kProposal{"OwnerProposal", kProposalMembers, {}};

constexpr RecordMember<PreflightPreviewRequest> kPreflightPreviewMembers[] = {
    NIVRA_REQ(PreflightPreviewRequest, "workspace", kRequired, workspace),
    NIVRA_REQ(PreflightPreviewRequest, "requestId", kRequired, request_id),
    NIVRA_REQ(PreflightPreviewRequest, "sourceToken", kRequired, source_token),
    {"ownerProposal", MemberPresence::kOptional,
     [](JsonReader& r, PreflightPreviewRequest& x) {
       return base::json_read_optional(r, x.owner_proposal, [](JsonReader& rr, PreflightOwnerProposal& p) {
         return base::json_read_record(rr, kProposal, p);
       });
     }},
};
constexpr RecordSpec<PreflightPreviewRequest> kPreflightPreview{"PreviewRequest", kPreflightPreviewMembers, {}};

#undef NIVRA_REQ
#undef NIVRA_REQ_INPUT

template <class R>
base::Result<R> read_request(std::string_view payload_json, const RecordSpec<R>& spec) {
  auto record = base::json_read_record_text(payload_json, spec);
  if (!record) return std::unexpected(invalid_input());
  return std::move(*record);
}

}  // namespace

base::Result<WorkspaceRequest> read_workspace_request(std::string_view p) { return read_request(p, kWorkspace); }
base::Result<InventoryListRequest> read_list_request(std::string_view p) { return read_request(p, kList); }
base::Result<CommandReceiptRequest> read_receipt_request(std::string_view p) { return read_request(p, kReceipt); }
base::Result<InventoryCreateRequest> read_create_request(std::string_view p) { return read_request(p, kCreate); }
base::Result<InventoryUpdateRequest> read_update_request(std::string_view p) { return read_request(p, kUpdate); }
base::Result<InventoryArchiveRequest> read_archive_request(std::string_view p) { return read_request(p, kArchive); }
base::Result<InventoryImportPreviewRequest> read_import_preview_request(std::string_view p) {
  return read_request(p, kPreview);
}
base::Result<InventoryImportApplyRequest> read_import_apply_request(std::string_view p) {
  return read_request(p, kApply);
}
base::Result<OutboxPrepareRequest> read_outbox_prepare_request(std::string_view p) { return read_request(p, kPrepare); }
base::Result<OutboxAckRequest> read_outbox_ack_request(std::string_view p) { return read_request(p, kAck); }
base::Result<FixtureGenerateRequest> read_fixture_generate_request(std::string_view p) {
  return read_request(p, kFixture);
}
base::Result<FixtureJobRequest> read_fixture_job_request(std::string_view p) { return read_request(p, kFixtureJob); }
base::Result<InventorySaleSyncRequest> read_sale_sync_request(std::string_view p) { return read_request(p, kSaleSync); }
base::Result<PreflightSelectionRequest> read_preflight_selection_request(std::string_view p) {
  return read_request(p, kSelection);
}
base::Result<PreflightPreviewRequest> read_preflight_preview_request(std::string_view p) {
  return read_request(p, kPreflightPreview);
}

}  // namespace nivra::app
