#pragma once
// The request records of the inventory, outbox, fixture and sale-sync commands,
// read strictly from the command's `payload`: a JSON object by member name or a
// JSON array by position in declared order. Reading checks shape only (names,
// presence, JSON types, the signed 64-bit range); values are checked by the
// command or the store afterwards. Every refusal is INVALID_INPUT with no reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/error.hpp"
#include "nivra-core/records.hpp"
#include "nivra-core/sale_deduct.hpp"

namespace nivra::app {

struct WorkspaceRequest {
  std::string workspace;
};
struct InventoryListRequest {
  std::string workspace;
  std::optional<std::string> query, status;
  std::optional<std::int64_t> offset, limit;
};
struct CommandReceiptRequest {
  std::string workspace, command_id;
};
struct InventoryCreateRequest {
  std::string workspace, command_id;
  core::InventoryInput input;
};
struct InventoryUpdateRequest {
  std::string workspace, command_id, id;
  std::int64_t expected_revision = 0;
  core::InventoryInput input;
};
struct InventoryArchiveRequest {
  std::string workspace, command_id, id;
  std::int64_t expected_revision = 0;
};
struct InventoryImportPreviewRequest {
  std::string workspace, text;
};
struct InventoryImportApplyRequest {
  std::string workspace, text, expected_fingerprint, command_id;
};
struct OutboxPrepareRequest {
  std::string workspace, kind;
  std::string payload;  // the body as compact JSON, "null" included
  std::optional<std::string> command_id;
};
struct OutboxAckRequest {
  std::string workspace, command_id, request_hash;
};
struct FixtureGenerateRequest {
  std::string workspace;
  std::int64_t count = 0;
};
struct FixtureJobRequest {
  std::string workspace, job_id;
};
// The sale sync's own record: `answers` may be left off (also at the end of the
// array form) and then means none.
struct InventorySaleSyncRequest {
  std::string workspace, mode;
  std::vector<core::SaleAnswer> answers;
};

// The store preflight's records: a selection (choose, cancel) and a preview
// with its optional owner proposal (absent or null: none; the array form
// writes it as null).
struct PreflightSelectionRequest {
  std::string workspace, request_id;
};
struct PreflightOwnerProposal {
  std::string workspace, snapshot_fingerprint;
  bool confirmed = false;
};
struct PreflightPreviewRequest {
  std::string workspace, request_id, source_token;
  std::optional<PreflightOwnerProposal> owner_proposal;
};

// Each reads `payload_json` (the command's payload as compact JSON text; "null"
// when the member was missing or null) into its record, or INVALID_INPUT.
base::Result<WorkspaceRequest> read_workspace_request(std::string_view payload_json);
base::Result<InventoryListRequest> read_list_request(std::string_view payload_json);
base::Result<CommandReceiptRequest> read_receipt_request(std::string_view payload_json);
base::Result<InventoryCreateRequest> read_create_request(std::string_view payload_json);
base::Result<InventoryUpdateRequest> read_update_request(std::string_view payload_json);
base::Result<InventoryArchiveRequest> read_archive_request(std::string_view payload_json);
base::Result<InventoryImportPreviewRequest> read_import_preview_request(std::string_view payload_json);
base::Result<InventoryImportApplyRequest> read_import_apply_request(std::string_view payload_json);
base::Result<OutboxPrepareRequest> read_outbox_prepare_request(std::string_view payload_json);
base::Result<OutboxAckRequest> read_outbox_ack_request(std::string_view payload_json);
base::Result<FixtureGenerateRequest> read_fixture_generate_request(std::string_view payload_json);
base::Result<FixtureJobRequest> read_fixture_job_request(std::string_view payload_json);
base::Result<InventorySaleSyncRequest> read_sale_sync_request(std::string_view payload_json);
base::Result<PreflightSelectionRequest> read_preflight_selection_request(std::string_view payload_json);
base::Result<PreflightPreviewRequest> read_preflight_preview_request(std::string_view payload_json);

}  // namespace nivra::app
