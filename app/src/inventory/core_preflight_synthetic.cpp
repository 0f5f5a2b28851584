#include "inventory/core_preflight_synthetic.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-core/store.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

using base::Result;
using base::Status;

struct SyntheticFile {
  std::string_view word;
  int version;
};
constexpr SyntheticFile kFiles[] = {{"source", 3}, {"pending", 3}, {"unsupported", 9}, {"active", 3}, {"target", 3}};

constexpr std::string_view kSidecarBytes = "SYNTHETIC-SIDECAR-REJECTION";

constexpr std::string_view kOlderLayout =
    "CREATE TABLE inventory(id TEXT, workspace TEXT, name TEXT, sku TEXT, size TEXT, quantity INTEGER, "
    "buy_price INTEGER, buy_date TEXT, store TEXT, memo TEXT, status TEXT, revision INTEGER, created_at TEXT, "
    "updated_at TEXT, PRIMARY KEY (workspace, id));"
    "CREATE TABLE workspace_revisions(workspace TEXT PRIMARY KEY, revision INTEGER);"
    "CREATE TABLE app_meta(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE command_journal(workspace TEXT, command_id TEXT, digest TEXT, result TEXT, kind TEXT, "
    "PRIMARY KEY (workspace, command_id));"
    "CREATE TABLE native_outbox(workspace TEXT, command_id TEXT, kind TEXT, payload TEXT, request_hash TEXT, "
    "created_at TEXT, PRIMARY KEY (workspace, command_id));"
    "INSERT INTO inventory VALUES('one','lab-main','SYNTHETIC-PRIVATE-NAME','SKU','270',1,100,'2026-10-04','',"
    "'SYNTHETIC-PRIVATE-MEMO','in_stock',1,'2026-10-04','2026-10-04');"
    "INSERT INTO command_journal VALUES('lab-main','one','digest','SYNTHETIC-PRIVATE-RECEIPT','create');";
constexpr std::string_view kPendingRow =
    "INSERT INTO native_outbox VALUES('lab-main','pending','create','SYNTHETIC-PRIVATE-PENDING','hash',"
    "'2026-10-04');";

base::Error check_failed() { return {"SYNTHETIC_CHECK_FAILED", std::string(kPreflightCopyMessage)}; }

std::string file_name(std::string_view word) { return "core-preflight-" + std::string(word) + ".sqlite"; }

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

nlohmann::json file_entry(std::string_view name, const std::string& bytes) {
  return {{"file", name}, {"bytes", bytes.size()}, {"sha256", base::sha256_hex(bytes)}};
}

Status plant(const fs::path& path, const SyntheticFile& file) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return std::unexpected(invalid_input());
  auto db = base::Db::open(path.string(), {.mode = base::SqliteOpenMode::kReadWriteCreate});
  if (!db) return std::unexpected(storage_error());
  if (!db->exec_batch(kOlderLayout) ||
      !db->exec_batch("PRAGMA user_version=" + std::to_string(file.version) + ";") ||
      (file.word == "pending" && !db->exec_batch(kPendingRow)))
    return std::unexpected(storage_error());
  return {};
}

Result<nlohmann::json> snapshot_value(const fs::path& dir) {
  nlohmann::json files = nlohmann::json::array();
  for (const SyntheticFile& f : kFiles) {
    auto bytes = read_whole(dir / file_name(f.word));
    if (!bytes) return std::unexpected(storage_error());
    files.push_back(file_entry(file_name(f.word), *bytes));
  }
  auto sidecar = read_whole(dir / kPreflightSidecarFile);
  if (!sidecar) return std::unexpected(storage_error());
  files.push_back(file_entry(kPreflightSidecarFile, *sidecar));
  const fs::path native = dir / core::kStoreFileName;
  if (auto bytes = read_whole(native)) files.push_back(file_entry(core::kStoreFileName, *bytes));
  // Read through the preflight's own read-only, immutable opening: nothing is written.
  auto db = preflight_source_open(native.string());
  if (!db) return std::unexpected(db.error());
  auto version = db->user_version();
  if (!version) return std::unexpected(storage_error());
  nlohmann::json counts = nlohmann::json::object();
  for (std::string_view table : {"inventory", "command_journal", "native_outbox"}) {
    auto n = db->query_i64("SELECT count(*) FROM main." + std::string(table));
    if (!n || !*n) return std::unexpected(storage_error());
    counts[std::string(table)] = **n;
  }
  return nlohmann::json{
      {"files", files}, {"actualNativeTargetSchema", *version}, {"actualNativeTargetCounts", counts}};
}

Status preservation(const fs::path& dir) {
  auto before_text = read_whole(dir / kPreflightBeforeFile);
  if (!before_text) return std::unexpected(storage_error());
  const auto before = nlohmann::json::parse(*before_text, nullptr, false);
  if (before.is_discarded()) return std::unexpected(storage_error());
  auto after = snapshot_value(dir);
  if (!after) return std::unexpected(after.error());
  if (before != *after) return std::unexpected(check_failed());
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (preflight_side_file(it->path().filename().string())) return std::unexpected(check_failed());
  if (ec) return std::unexpected(storage_error());
  const nlohmann::json report{{"ok", true},
                              {"before", before},
                              {"after", *after},
                              {"unexpectedSidecars", nlohmann::json::array()},
                              {"targetOpenedByProductPreflight", false},
                              {"syntheticProofReadsTarget", true},
                              {"sourceRowsExposed", false},
                              {"migrationExecuted", false}};
  const base::NewFileResult written = base::write_new_file(dir / kPreflightPreservationFile,
                                                           base::json_tree_pretty(report, false));
  if (written.outcome != base::NewFileOutcome::created) return std::unexpected(storage_error());
  return {};
}

}  // namespace

Result<std::shared_ptr<CorePreflightState>> core_preflight_synthetic_prepare(const std::optional<fs::path>& dir) {
  auto state = std::make_shared<CorePreflightState>();
  if (!dir) return state;
  state->selfcheck_dir = *dir;
  for (const SyntheticFile& f : kFiles)
    if (auto ok = plant(*dir / file_name(f.word), f); !ok) return std::unexpected(ok.error());
  if (!base::atomic_replace(*dir / kPreflightSidecarFile, kSidecarBytes)) return std::unexpected(storage_error());
  auto snapshot = core_preflight_synthetic_snapshot(*state);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!base::atomic_replace(*dir / kPreflightBeforeFile, *snapshot)) return std::unexpected(storage_error());
  return state;
}

Result<std::string> core_preflight_synthetic_snapshot(const CorePreflightState& state) {
  if (!state.selfcheck_dir) return std::unexpected(invalid_input());
  auto value = snapshot_value(*state.selfcheck_dir);
  if (!value) return std::unexpected(value.error());
  return base::json_tree_pretty(*value, false);
}

Status core_preflight_synthetic_stage(CorePreflightState& state, const CommandAuth& auth, std::string_view stage) {
  if (!state.selfcheck_dir || auth) return std::unexpected(invalid_input());
  {
    auto writer = state.writer.lock(storage_error());
    if (!writer) return std::unexpected(writer.error());
    (**writer).reset();
  }
  const fs::path& dir = *state.selfcheck_dir;
  if (stage == "core-preflight-preservation") return preservation(dir);
  constexpr std::string_view kRecorded[] = {"core-preflight-normal",      "core-preflight-pending",
                                            "core-preflight-unsupported", "core-preflight-active",
                                            "core-preflight-open-writer", "core-preflight-delay-choose",
                                            "core-preflight-delay-preview"};
  if (std::find(std::begin(kRecorded), std::end(kRecorded), stage) == std::end(kRecorded))
    return std::unexpected(invalid_input());
  if (stage == "core-preflight-open-writer") {
    // Linux has no share modes: the writer is seen by the lock it holds, as an
    // SQLite writer's would be.
    auto lock = base::OfdLock::try_acquire(dir / file_name("source"), /*create=*/false);
    if (!lock || !*lock) return std::unexpected(storage_error());
    auto writer = state.writer.lock(storage_error());
    if (!writer) return std::unexpected(writer.error());
    (**writer).emplace(std::move(**lock));
  }
  auto recorded = state.stage.lock(storage_error());
  if (!recorded) return std::unexpected(recorded.error());
  **recorded = std::string(stage);
  return {};
}

}  // namespace nivra::app
