#include "inventory/core_preflight_source.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/hex.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/sqlite_check.hpp"

namespace nivra::app {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr std::string_view kCopyMessage = "선택한 복사본을 다시 확인해 주세요.";
Error file_unavailable() { return {"MIGRATION_FILE_UNAVAILABLE", std::string(kCopyMessage)}; }
Error active_source() { return {"MIGRATION_ACTIVE_SOURCE", std::string(kCopyMessage)}; }
Error source_too_large() { return {"MIGRATION_PREFLIGHT_TOO_LARGE", std::string(kCopyMessage)}; }
Error source_unsupported() { return {"MIGRATION_SCHEMA_UNSUPPORTED", std::string(kCopyMessage)}; }
Error source_changed() { return {"MIGRATION_SOURCE_CHANGED", std::string(kCopyMessage)}; }
Error bad_input() { return {"INVALID_INPUT", "입력값을 확인해 주세요."}; }
Error storage() { return {"STORAGE_ERROR", "저장소 처리에 실패했습니다. 다시 시도해 주세요."}; }
Error layout_unsupported() { return {"MIGRATION_SCHEMA_UNSUPPORTED", "이 자료 형식은 이전 사전 점검에서 지원하지 않습니다."}; }
Error inspection_too_large() { return {"MIGRATION_PREFLIGHT_TOO_LARGE", "점검 가능한 자료 크기를 초과했습니다."}; }

// SQLite's lock bytes: the pending byte at 1 GiB, the reserved byte and the
// shared range after it.

// statfs magic numbers of FUSE (every user-space file system, local or not) and of
// the kernel's network file systems.
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kNetworkMagic[] = {0x6969 /*nfs*/,      0x517B /*smb*/,      0xFF534D42 /*cifs*/,
                                           0xFE534D42 /*smb2*/, 0x73757245 /*coda*/, 0x5346414F /*afs*/,
                                           0x01021997 /*9p*/,   0x00C36400 /*ceph*/, 0x564C /*ncp*/,
                                           0x47504653 /*gpfs*/, 0x013111A8 /*ibrix*/, 0x0BD00BD0 /*lustre*/};

// The mount table of this process, read whole (it is small).
std::optional<std::string> mount_table_read() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() > (std::size_t{16} << 20)) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> mount_type_of_device(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string device = std::to_string(major) + ":" + std::to_string(minor);
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // "<id> <parent> <major:minor> <root> <mount point> <options> [optional...] - <type> <source> <options>"
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at <= line.size();) {
      const std::size_t space = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() < 9 || fields[2] != device) continue;
    for (std::size_t i = 6; i + 1 < fields.size(); ++i)
      if (fields[i] == "-") return std::string(fields[i + 1]);
  }
  return std::nullopt;
}

bool network_mount_type(std::string_view type) {
  constexpr std::string_view kNetwork[] = {
      "nfs",         "nfs4",          "cifs",          "smb3",         "smbfs",          "ncpfs",
      "9p",          "afs",           "coda",          "ceph",         "glusterfs",      "lustre",
      "gpfs",        "davfs",         "fuse.sshfs",    "sshfs",        "fuse.gvfsd-fuse", "fuse.gvfs-fuse-daemon",
      "fuse.rclone", "fuse.s3fs",     "fuse.curlftpfs", "fuse.davfs2", "fuse.smbnetfs",  "fuse.glusterfs",
      "fuse.cephfs", "fuse.gcsfuse",  "fuse.goofys",   "fuse.blobfuse", "fuse.blobfuse2", "fuse.onedriver",
      "fuse.mountpoint-s3", "fuse.juicefs", "fuse.seaweedfs", "fuse.kbfsfuse", "fuse.fuse-nfs", "fuse.vmhgfs-fuse",
  };
  for (std::string_view n : kNetwork)
    if (type == n) return true;
  return false;
}

bool source_file_system_refused(unsigned long statfs_type, std::optional<std::string_view> mount_type) {
  if (mount_type && network_mount_type(*mount_type)) return true;
  for (unsigned long magic : kNetworkMagic)
    if (statfs_type == magic) return true;
  // A user-space file system is accepted only when the mount table names a local one
  // (ntfs-3g and exFAT drives show as "fuseblk"); one it does not list is refused.
  return statfs_type == kFuseMagic && !mount_type;
}

namespace {

// The path and each ancestor up to the root, none a link, all readable.
Status path_walk(const std::string& path) {
  std::string current = path;
  while (!current.empty()) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::unexpected(file_unavailable());
    if (current == "/") break;
    const std::size_t slash = current.find_last_of('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return {};
}

Status side_files_check(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat st {};
    const std::string side = path + suffix;
    if (::lstat(side.c_str(), &st) == 0) return std::unexpected(active_source());
    if (errno != ENOENT) return std::unexpected(file_unavailable());
  }
  auto locked = base::ofd_lock_held(path, base::kSqliteLockStart, base::kSqliteLockLength);
  if (!locked) return std::unexpected(file_unavailable());
  if (*locked) return std::unexpected(active_source());
  return {};
}

struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  bool same(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Result<Identity> held_identity(const PreflightSource& source) {
  struct stat by_fd {}, by_path {};
  if (::fstat(source.fd(), &by_fd) != 0 || ::stat(source.canonical_path().c_str(), &by_path) != 0)
    return std::unexpected(file_unavailable());
  if (!S_ISREG(by_fd.st_mode) || !S_ISREG(by_path.st_mode)) return std::unexpected(file_unavailable());
  // The path must still name the held file (not a replacement put in its place).
  if (by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) return std::unexpected(source_changed());
  return Identity{by_fd.st_dev, by_fd.st_ino, by_fd.st_size, by_fd.st_mtim};
}

Result<std::size_t> read_at(int fd, char* buf, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(file_unavailable());
  }
}

}  // namespace

PreflightSource::~PreflightSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<PreflightSource>> preflight_source_hold(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::unexpected(bad_input());
  if (auto ok = path_walk(path); !ok) return std::unexpected(ok.error());
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(file_unavailable());
  const std::string canonical(resolved);
  if (auto ok = path_walk(canonical); !ok) return std::unexpected(ok.error());
  if (auto ok = side_files_check(canonical); !ok) return std::unexpected(ok.error());
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(file_unavailable());
  auto source = std::make_shared<PreflightSource>(canonical, fd);
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fstatfs(fd, &fs) != 0)
    return std::unexpected(file_unavailable());
  const auto table = mount_table_read();
  const auto mount_type =
      table ? mount_type_of_device(*table, ::major(st.st_dev), ::minor(st.st_dev)) : std::optional<std::string>();
  if (source_file_system_refused(static_cast<unsigned long>(fs.f_type),
                                 mount_type ? std::optional<std::string_view>(*mount_type) : std::nullopt))
    return std::unexpected(file_unavailable());
  if (auto digest = preflight_source_digest(*source); !digest) return std::unexpected(digest.error());
  return source;
}

Result<std::string> preflight_source_digest(const PreflightSource& source) {
  const std::string& path = source.canonical_path();
  if (auto ok = path_walk(path); !ok) return std::unexpected(ok.error());
  if (auto ok = side_files_check(path); !ok) return std::unexpected(ok.error());
  auto before = held_identity(source);
  if (!before) return std::unexpected(before.error());
  if (static_cast<std::uint64_t>(before->size) > kPreflightSourceLimit) return std::unexpected(source_too_large());

  std::vector<char> buffer(65536);
  auto head = read_at(source.fd(), buffer.data(), 16, 0);
  if (!head || *head != 16 || std::memcmp(buffer.data(), "SQLite format 3\0", 16) != 0)
    return std::unexpected(source_unsupported());
  base::Sha256Builder digest;
  digest.put(std::string_view(buffer.data(), 16));
  std::uint64_t total = 16;
  for (;;) {
    auto got = read_at(source.fd(), buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    total += *got;
    if (total > kPreflightSourceLimit) return std::unexpected(source_too_large());
    digest.put(std::string_view(buffer.data(), *got));
  }
  if (auto ok = side_files_check(path); !ok) return std::unexpected(ok.error());
  auto after = held_identity(source);
  if (!after) return std::unexpected(after.error());
  if (!after->same(*before) || total != static_cast<std::uint64_t>(after->size))
    return std::unexpected(source_changed());
  return digest.finish_hex();
}

Result<base::Db> preflight_source_open(const std::string& canonical_path) {
  if (!base::utf8_valid(canonical_path)) return std::unexpected(file_unavailable());
  if (canonical_path.starts_with("//")) return std::unexpected(file_unavailable());
  const std::string uri = base::sqlite_file_uri(canonical_path, "mode=ro&immutable=1");
  auto db = base::Db::open(uri, {.mode = base::SqliteOpenMode::kReadOnly, .no_mutex = true, .uri = true});
  if (!db) return std::unexpected(source_unsupported());
  // A crafted copy must not make the reader work without bound.
  if (!db->set_defensive(true) || !db->set_trusted_schema(false)) return std::unexpected(source_unsupported());
  sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, static_cast<int>(kPreflightBudgetBytes));
  sqlite3_limit(db->handle(), SQLITE_LIMIT_SQL_LENGTH, 1000000);
  return db;
}

bool preflight_side_file(std::string_view name) {
  if (name.size() <= 14 || !name.starts_with("core-preflight-")) return false;
  if (!(name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal"))) return false;
  return name != "core-preflight-active.sqlite-wal";
}

// ---- inspection ----

namespace {

struct LayoutTable {
  std::string_view name;
  std::vector<std::string_view> columns;
  std::string_view order;
};

std::vector<LayoutTable> layout_of(std::int64_t version) {
  std::vector<LayoutTable> t;
  t.push_back({"app_meta", {"key", "value"}, "key"});
  std::vector<std::string_view> journal = {"workspace", "command_id", "digest", "result"};
  if (version >= 2) journal.push_back("kind");
  t.push_back({"command_journal", journal, "workspace,command_id"});
  std::vector<std::string_view> inventory = {"id",       "workspace", "name",   "sku",      "size",
                                             "quantity", "buy_price", "buy_date", "store", "memo",
                                             "status",   "revision",  "created_at", "updated_at"};
  if (version >= 4) inventory.push_back("product_id");
  t.push_back({"inventory", inventory, "workspace,id"});
  if (version >= 3)
    t.push_back({"native_outbox",
                 {"workspace", "command_id", "kind", "payload", "request_hash", "created_at"},
                 "workspace,command_id"});
  t.push_back({"workspace_revisions", {"workspace", "revision"}, "workspace"});
  return t;
}

std::string quoted_name(std::string_view name) { return "\"" + std::string(name) + "\""; }

Status schema_check(base::Db& db, const std::vector<LayoutTable>& layout) {
  auto names = db.query_rows(
      "SELECT name FROM main.sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
      [](const base::Stmt& s) { return s.text(0, 4096); });
  if (!names) return std::unexpected(storage());
  if (names->size() != layout.size()) return std::unexpected(layout_unsupported());
  for (std::size_t i = 0; i < layout.size(); ++i)
    if ((*names)[i] != layout[i].name) return std::unexpected(layout_unsupported());
  auto extra = db.query_i64("SELECT count(*) FROM main.sqlite_schema WHERE type IN ('view','trigger')");
  if (!extra || !*extra) return std::unexpected(storage());
  if (**extra > 0) return std::unexpected(layout_unsupported());
  for (const LayoutTable& table : layout) {
    // table_xinfo also lists hidden and generated columns, which a plain SELECT *
    // would compute; a copy with any is refused.
    auto columns = db.query_rows("PRAGMA main.table_xinfo(" + quoted_name(table.name) + ")", {},
                                 [](const base::Stmt& s) -> Result<std::pair<std::string, std::int64_t>> {
                                   auto name = s.text(1, 4096);
                                   auto hidden = s.i64(6);
                                   if (!name || !hidden) return std::unexpected(storage());
                                   return std::pair{*name, *hidden};
                                 });
    if (!columns) return std::unexpected(storage());
    if (columns->size() != table.columns.size()) return std::unexpected(layout_unsupported());
    for (std::size_t i = 0; i < columns->size(); ++i)
      if ((*columns)[i].first != table.columns[i] || (*columns)[i].second != 0)
        return std::unexpected(layout_unsupported());
  }
  return {};
}

struct DigestState {
  base::Sha256Builder sha;
  std::uint64_t rows = 0, budget = 0;
  Status charge(std::size_t length) {
    budget += length + 9;
    if (budget > kPreflightBudgetBytes) return std::unexpected(inspection_too_large());
    return {};
  }
  void record(char tag, std::string_view bytes) {
    sha.put_byte(static_cast<std::uint8_t>(tag));
    sha.put_u64(bytes.size(), std::endian::little);
    sha.put(bytes);
  }
};

// One section of the snapshot digest; `names` are the query's result columns.
Status row_cap(base::Db& db, std::string_view section, const std::string& query,
               const std::vector<std::string_view>& names, DigestState& d) {
  if (auto ok = d.charge(section.size()); !ok) return ok;
  d.record('T', section);
  auto stmt = db.prepare(query);
  if (!stmt) return std::unexpected(storage());
  const int columns = stmt->column_count();
  if (static_cast<std::size_t>(columns) != names.size()) return std::unexpected(layout_unsupported());
  for (std::string_view name : names) {
    if (auto ok = d.charge(name.size()); !ok) return ok;
    d.record('C', name);
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(storage());
    if (!*row) break;
    if (d.rows >= kPreflightRowLimit) return std::unexpected(inspection_too_large());
    ++d.rows;
    d.sha.put_byte('R');
    d.sha.put_u64(static_cast<std::uint64_t>(columns), std::endian::little);
    for (int c = 0; c < columns; ++c) {
      auto v = stmt->value(c);
      if (!v) return std::unexpected(storage());
      std::string data;
      std::uint8_t tag = 0;
      switch (v->kind) {
        case base::SqliteValue::Kind::kNull: break;
        case base::SqliteValue::Kind::kInteger: {
          tag = 1;
          const auto u = static_cast<std::uint64_t>(v->integer);
          for (int i = 0; i < 8; ++i) data += static_cast<char>((u >> (8 * i)) & 0xff);
          break;
        }
        case base::SqliteValue::Kind::kReal: {
          tag = 2;
          std::uint64_t u;
          std::memcpy(&u, &v->real, 8);
          for (int i = 0; i < 8; ++i) data += static_cast<char>((u >> (8 * i)) & 0xff);
          break;
        }
        case base::SqliteValue::Kind::kText: tag = 3; data = std::move(v->bytes); break;
        case base::SqliteValue::Kind::kBlob: tag = 4; data = std::move(v->bytes); break;
      }
      if (auto ok = d.charge(data.size()); !ok) return ok;
      d.record(static_cast<char>(tag), data);
    }
  }
  d.sha.put_byte('E');
  return {};
}

Result<std::uint64_t> workspace_rows(base::Db& db, std::string_view table, std::string_view workspace) {
  auto n = db.query_i64("SELECT count(*) FROM main." + quoted_name(table) + " WHERE workspace=?1", {workspace});
  if (!n || !*n || **n < 0) return std::unexpected(storage());
  return static_cast<std::uint64_t>(**n);
}

// Stops any statement of the inspection once its time is up.
class Deadline {
 public:
  Deadline(base::Db& db, int ms) : db_(db), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {
    sqlite3_progress_handler(db_.handle(), 1000, &Deadline::tick, this);
  }
  ~Deadline() { sqlite3_progress_handler(db_.handle(), 0, nullptr, nullptr); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  static int tick(void* self) {
    return std::chrono::steady_clock::now() > static_cast<Deadline*>(self)->end_ ? 1 : 0;
  }
  base::Db& db_;
  std::chrono::steady_clock::time_point end_;
};

bool lower_hex64(std::string_view text) { return base::is_lower_hex(text, 64); }

}  // namespace

Result<PreflightInspection> preflight_inspect(base::Db& db, std::string_view workspace,
                                              const std::optional<CheckedProposal>& proposal, int time_limit_ms) {
  if (workspace != "lab-main" && workspace != "lab-alt" && workspace != "lab-stress")
    return std::unexpected(Error{"INVALID_WORKSPACE", "시험 작업공간을 확인해 주세요."});
  const int readonly = sqlite3_db_readonly(db.handle(), "main");
  if (readonly < 0) return std::unexpected(storage());
  if (readonly == 0) return std::unexpected(Error{"MIGRATION_READ_ONLY_REQUIRED", "읽기 전용 자료로 점검해 주세요."});
  if (db.in_transaction()) return std::unexpected(bad_input());
  if (proposal && (!lower_hex64(proposal->owner) || !lower_hex64(proposal->snapshot_fingerprint)))
    return std::unexpected(bad_input());
  Deadline deadline(db, time_limit_ms);
  auto tx = base::Tx::begin(db, base::TxMode::kDeferred);
  if (!tx) return std::unexpected(storage());
  auto version = db.user_version();
  if (!version) return std::unexpected(storage());
  if (*version < 1 || *version > 4) return std::unexpected(layout_unsupported());
  const std::vector<LayoutTable> layout = layout_of(*version);
  if (auto ok = schema_check(db, layout); !ok) return std::unexpected(ok.error());

  DigestState d;
  d.sha.put(std::string_view("NIVRA-LEGACY-CORE-REVIEW-V1\0", 28));
  d.sha.put_u64(static_cast<std::uint64_t>(*version), std::endian::little);
  if (auto ok = row_cap(db, "schema",
                        "SELECT type,name,tbl_name,sql FROM main.sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY type,name",
                        {"type", "name", "tbl_name", "sql"}, d);
      !ok)
    return std::unexpected(ok.error());
  for (const LayoutTable& table : layout) {
    const std::string query = "SELECT * FROM main." + quoted_name(table.name) + " ORDER BY " + std::string(table.order);
    if (auto ok = row_cap(db, table.name, query, table.columns, d); !ok) return std::unexpected(ok.error());
  }
  PreflightInspection out;
  out.workspace = std::string(workspace);
  out.snapshot_fingerprint = d.sha.finish_hex();
  out.schema_version = *version;
  auto inventory = workspace_rows(db, "inventory", workspace);
  auto journal = workspace_rows(db, "command_journal", workspace);
  if (!inventory || !journal) return std::unexpected(storage());
  out.inventory_rows = *inventory;
  out.journal_rows = *journal;
  if (*version >= 3) {
    auto pending = workspace_rows(db, "native_outbox", workspace);
    if (!pending) return std::unexpected(storage());
    out.pending_commands = *pending;
  }
  if (!proposal) {
    out.disposition = "owner_decision_required";
  } else if (proposal->workspace != workspace) {
    out.disposition = "owner_decision_mismatch";
  } else if (proposal->snapshot_fingerprint != out.snapshot_fingerprint) {
    out.disposition = "source_changed";
  } else {
    out.proposed_owner = proposal->owner;
    out.disposition = out.pending_commands > 0 ? "pending_commands_require_review" : "review_only";
  }
  return out;
}

}  // namespace nivra::app
