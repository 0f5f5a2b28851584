#pragma once
// Import of an export envelope into a workspace: the preview counts new and unchanged
// rows; the apply proves by fingerprint that it is the previewed text and inserts the
// new rows, the sale snapshot and a journal row in one transaction, idempotently under
// its command id. A stored row with other content stops either with IMPORT_CONFLICT.
#include "nivra-core/envelope.hpp"

namespace nivra::core {

struct ImportPreview {
  std::string fingerprint;
  std::uint64_t items = 0, new_count = 0, duplicate_count = 0, total = 0;
};

struct ImportApplyRequest {
  std::string workspace, text, expected_fingerprint, command_id;
};

// Without progress and without a cancel flag that anyone sets.
Result<ImportPreview> import_preview(const CoreStore& store, std::string_view workspace, std::string_view text);
// Job form: cancellable, reports "parsing", "validating" (twice).
Result<ImportPreview> import_preview_job(const CoreStore& store, std::string_view workspace, std::string_view text,
                                         const std::atomic<bool>& cancel, JobProgress* progress);
// INVALID_INPUT (command id), INVALID_WORKSPACE, INVALID_EXPORT (size, fingerprint,
// envelope), COMMAND_ID_REUSED, IMPORT_CONFLICT, CANCELLED, STORAGE_ERROR or the guard's
// error; nothing is written unless it commits. A repeat under the same command id and
// fingerprint returns the first result without reading the text.
Result<ImportApply> import_apply(const CoreStore& store, const ImportApplyRequest& request,
                                 const std::atomic<bool>& cancel, JobProgress* progress = nullptr);

}  // namespace nivra::core
