#include "selfcheck/native_roundtrip.hpp"

#include <atomic>
#include <filesystem>

#include "command/command_reply.hpp"
#include "shell/entry.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-core/envelope.hpp"
#include "nivra-core/import.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/reads.hpp"
#include "nivra-core/workspaces.hpp"

namespace nivra::app {

namespace {

struct Report {
  std::int64_t demo_rows = 0, reopened_rows = 0, duplicate_skipped = 0;
  std::string mode;
  bool same_id = false;
};

base::Result<std::string> fresh_command_id() {
  auto id = base::uuid_v4_text();
  if (!id) return std::unexpected(storage_error());
  return *id;
}

base::Result<Report> roundtrip(const std::filesystem::path& dir) {
  Report report;
  auto store = core::store_open(dir / "selfcheck.sqlite");
  if (!store) return std::unexpected(store.error());
  auto boot = core::store_bootstrap(*store);
  if (!boot) return std::unexpected(boot.error());
  report.mode = boot->mode;
  auto demo = core::list_page(*store, core::ListRequest{"lab-main", {}, {}, std::string("all"), {}});
  if (!demo) return std::unexpected(demo.error());
  report.demo_rows = static_cast<std::int64_t>(demo->items.size());

  auto command_id = fresh_command_id();
  if (!command_id) return std::unexpected(command_id.error());
  core::InventoryInput input{"Native roundtrip", "SELF", "M", 2, 1000, "2026-09-30", "lab", "", std::string("7")};
  auto created = core::create_item(*store, "lab-alt", *command_id, input);
  if (!created) return std::unexpected(created.error());
  auto again = core::create_item(*store, "lab-alt", *command_id, created->input());
  if (!again) return std::unexpected(again.error());
  report.same_id = again->id == created->id;

  auto text = core::store_export(*store, "lab-alt");
  if (!text) return std::unexpected(text.error());
  auto preview = core::import_preview(*store, "lab-alt", *text);
  if (!preview) return std::unexpected(preview.error());
  auto import_id = fresh_command_id();
  if (!import_id) return std::unexpected(import_id.error());
  const std::atomic<bool> never{false};
  auto applied = core::import_apply(*store, {"lab-alt", *text, preview->fingerprint, *import_id}, never);
  if (!applied) return std::unexpected(applied.error());
  report.duplicate_skipped = applied->skipped;

  // A second opening of the file, then a list on its own connection.
  auto reopened = core::store_open(dir / "selfcheck.sqlite");
  if (!reopened) return std::unexpected(reopened.error());
  auto rows = core::list_page(*reopened, core::ListRequest{"lab-alt", {}, {}, {}, {}});
  if (!rows) return std::unexpected(rows.error());
  report.reopened_rows = static_cast<std::int64_t>(rows->items.size());
  return report;
}

}  // namespace

int native_roundtrip_selfcheck(const std::vector<std::string>& rest, std::FILE* out, std::FILE* err) {
  if (rest.empty()) {
    std::fputs("Usage: nivra-stoneleaf --selfcheck <isolated-directory>\n", err);
    return 2;
  }
  if (!new_absolute_directory(rest[0])) {
    std::fputs("Internal selfcheck requires a new absolute directory.\n", err);
    return 2;
  }
  auto report = roundtrip(rest[0]);
  if (!report) {
    std::fprintf(err, "%s\n", error_reply_serialize(report.error()).c_str());
    return 1;
  }
  const bool passed = report->mode == "lab" && report->same_id && report->demo_rows >= 24 &&
                      report->duplicate_skipped == 1 && report->reopened_rows == 1;
  if (!passed) {
    std::fprintf(err, "%s\n", error_reply_serialize({"SELFCHECK_FAILED", "네이티브 왕복 검사에 실패했습니다."}).c_str());
    return 1;
  }
  std::fprintf(out, "{\"demoRows\":%lld,\"duplicateSkipped\":1,\"mode\":\"lab\",\"ok\":true,\"reopenedRows\":%lld}\n",
               static_cast<long long>(report->demo_rows), static_cast<long long>(report->reopened_rows));
  return 0;
}

}  // namespace nivra::app
