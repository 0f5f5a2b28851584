#pragma once
// Shared helpers of the ledger tests: temporary folders, raw fixtures of every schema
// version, file digests and scripted commit guards.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "nivra-base/sha256.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/repository.hpp"

namespace nivra::legacy::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nivra-legacy-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string file_sha(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return base::sha256_hex(bytes.str());
}

inline base::Db raw_open(const std::string& path) {
  auto db = base::Db::open(path);
  if (!db) throw std::runtime_error("open failed");
  return std::move(*db);
}

inline void raw_exec(base::Db& db, const std::string& sql) {
  if (!db.exec_batch(sql)) throw std::runtime_error("exec failed: " + sql);
}

inline void create_group(base::Db& db, std::span<const LedgerTable> tables) {
  for (const auto& t : tables) raw_exec(db, std::string(t.sql));
}

// A ledger file as an older version left it: the groups that version holds (the
// overlay with 0, 4 or 6 tables at versions 1 and 2), in WAL mode, with the given id.
inline void make_fixture(const std::string& path, int version, int overlay = 6) {
  auto db = raw_open(path);
  raw_exec(db, "PRAGMA journal_mode=WAL;");
  create_group(db, ledger_base_tables());
  if (version >= 3) overlay = 6;
  if (overlay >= 4) {
    create_group(db, ledger_overlay_tables().first(4));
    raw_exec(db, "INSERT INTO ledger_overlay_protocol(version) VALUES(1)");
  }
  if (overlay == 6) {
    create_group(db, ledger_overlay_tables().subspan(4));
    raw_exec(db, "INSERT INTO ledger_overlay_whole_protocol(version) VALUES(2)");
  }
  if (version >= 3) {
    create_group(db, ledger_initial_inventory_tables());
    raw_exec(db, "INSERT INTO initial_inventory_protocol VALUES(1)");
  }
  if (version >= 4) raw_exec(db, std::string(ledger_stored_history_table().sql));
  if (version >= 5) create_group(db, ledger_restore_tables());
  if (version >= 6) create_group(db, ledger_manual_tables());
  raw_exec(db, "PRAGMA application_id=1313229895; PRAGMA user_version=" + std::to_string(version) + ";");
}

// A commit guard whose commit runs a script.
class ScriptedGuard final : public base::CommitGuard {
 public:
  explicit ScriptedGuard(std::function<base::Status(base::Tx&)> script) : script_(std::move(script)) {}
  base::Status commit(base::Tx& tx) override { return script_(tx); }

 private:
  std::function<base::Status(base::Tx&)> script_;
};

inline LedgerCommitGuard guard_of(std::function<base::Status(base::Tx&)> script) {
  return std::make_shared<ScriptedGuard>(std::move(script));
}

inline std::int64_t count(base::Db& db, const std::string& sql) { return db.query_i64(sql).value().value_or(-1); }

}  // namespace nivra::legacy::testing
