#pragma once
// The file work and the database work of the store preflight: a user-chosen copy
// of an older inventory store is checked, held open, digested and opened as a
// read-only, immutable SQLite database, then inspected for one workspace. Nothing
// here ever writes to the copy. Depends on nivra-base only.
//
// Linux form of the checks: the path and every ancestor are looked at without
// following links (a link anywhere refuses); the file is opened with
// O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC and must be a regular file before any
// byte is read (a FIFO or a device answers at once); network file systems are
// refused, by their statfs type and by the type the mount table gives the file's
// device (a local FUSE drive such as ntfs-3g passes); a source is "active" when a -wal, -shm or -journal entry
// sits beside it or another open file description holds an SQLite lock on it;
// the held file's (dev, ino, size, mtime) must be unchanged after each read.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"
#include "nivra-base/sqlite.hpp"

namespace nivra::app {

inline constexpr std::uint64_t kPreflightSourceLimit = 67108864;
inline constexpr std::uint64_t kPreflightRowLimit = 100000;
inline constexpr std::uint64_t kPreflightBudgetBytes = 64000000;

// A checked source file, held open for reading until the last copy is dropped.
class PreflightSource {
 public:
  PreflightSource(std::string canonical_path, int fd) : canonical_path_(std::move(canonical_path)), fd_(fd) {}
  PreflightSource(const PreflightSource&) = delete;
  PreflightSource& operator=(const PreflightSource&) = delete;
  ~PreflightSource();
  const std::string& canonical_path() const { return canonical_path_; }
  int fd() const { return fd_; }

 private:
  std::string canonical_path_;
  int fd_;
};

// Checks `path` and holds the file: INVALID_INPUT (not absolute),
// MIGRATION_FILE_UNAVAILABLE (a link on the way, not resolvable, not a regular
// file, a network file system, cannot be opened), MIGRATION_ACTIVE_SOURCE,
// and the digest's own failures (it is run once as a check).
base::Result<std::shared_ptr<PreflightSource>> preflight_source_hold(const std::string& path);

// The file system type that a mount table in the /proc/<pid>/mountinfo form gives the
// device major:minor ("ext4", "fuseblk", "fuse.sshfs"); none when no line names it.
std::optional<std::string> mount_type_of_device(std::string_view mountinfo, unsigned major, unsigned minor);
// Whether a mount table type is a network file system (NFS, SMB/CIFS, 9p, AFS, Ceph,
// sshfs, gvfs, rclone and the other FUSE clients of remote stores).
bool network_mount_type(std::string_view type);
// The preflight's decision from the statfs type of the held file and its mount table
// type: refused for a network type in either; a FUSE file system only when the mount
// table does not name it.
bool source_file_system_refused(unsigned long statfs_type, std::optional<std::string_view> mount_type);

// SHA-256 hex of the held file's bytes, streamed in 64 KiB reads: the path walk,
// side files and SQLite locks before and after, the SQLite header first
// (MIGRATION_SCHEMA_UNSUPPORTED), at most 67,108,864 bytes by size and while read
// (MIGRATION_PREFLIGHT_TOO_LARGE), and the same file identity, size and mtime
// after the read (MIGRATION_SOURCE_CHANGED).
base::Result<std::string> preflight_source_digest(const PreflightSource& source);

// Opens the canonical path as "file:<percent-encoded>?mode=ro&immutable=1",
// read-only, defensive, with untrusted schema and a 64,000,000-byte value limit.
// MIGRATION_FILE_UNAVAILABLE for a path that is not UTF-8 or a network form;
// MIGRATION_SCHEMA_UNSUPPORTED when SQLite cannot open it.
base::Result<base::Db> preflight_source_open(const std::string& canonical_path);

// True for the names of the preflight's own side files: longer than 14 bytes,
// "core-preflight-" ... "-wal"/"-shm"/"-journal", except the planted
// "core-preflight-active.sqlite-wal".
bool preflight_side_file(std::string_view name);

// The owner proposal after its checks in the commands.
struct CheckedProposal {
  std::string workspace, owner, snapshot_fingerprint;
};

struct PreflightInspection {
  std::string workspace, snapshot_fingerprint;
  std::optional<std::string> proposed_owner;
  std::int64_t schema_version = 0;
  std::uint64_t inventory_rows = 0, journal_rows = 0, pending_commands = 0;
  std::string disposition;
};

// Inspects the open read-only connection for `workspace` in one deferred read
// transaction that is always rolled back: the exact layout of versions 1-4 (no
// views, triggers, hidden or generated columns), the snapshot digest under the
// row and budget caps, the workspace's row counts and the disposition.
// INVALID_WORKSPACE, MIGRATION_READ_ONLY_REQUIRED, INVALID_INPUT (open
// transaction, proposal digests not lowercase hex), MIGRATION_SCHEMA_UNSUPPORTED,
// MIGRATION_PREFLIGHT_TOO_LARGE, STORAGE_ERROR for SQLite failures, including a
// statement stopped after `time_limit_ms` of the whole inspection.
base::Result<PreflightInspection> preflight_inspect(base::Db& db, std::string_view workspace,
                                                    const std::optional<CheckedProposal>& proposal,
                                                    int time_limit_ms = 10000);

}  // namespace nivra::app
