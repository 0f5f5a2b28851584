#pragma once
// File writes that never leave a half-written file under a real name, checks of
// saved files, and non-blocking file locks.
//
// - atomic_replace: the program's own files. Write a temporary sibling, fsync,
//   rename over the target, fsync the folder.
// - write_new_file: files the user chose. Never replaces an existing file; the
//   outcome says which step failed so each feature can answer with its own code.
// - PendingFile: a file created exclusively, kept open, renamed into place later.
// - read_file_stable / saved_file_check: Linux has no share modes, so a read is
//   trusted only when the file's identity, size and mtime are the same before the
//   open, on the open file and after the read.
// - OfdLock / ofd_lock_held: open-file-description locks (F_OFD_SETLK/GETLK).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nivra-base/ids.hpp"

namespace nivra::base {

enum class FsStep { create_temp, write, sync, rename, remove, stat, open, read, lock, random };
struct FsError {
  FsStep step;
  int error_number;  // errno of the failing call (0 when no system call failed)
  friend bool operator==(const FsError&, const FsError&) = default;
};
template <class T>
using FsResult = std::expected<T, FsError>;

// "rename: Permission denied" and the like, for logs (never for users).
std::string fs_error_text(const FsError& error);

enum class TempNaming {
  target_dot_tmp,  // "<target file name>.tmp", created or truncated
  random_tmp,      // ".tmp" + 6 random [A-Za-z0-9], created exclusively
};

struct ReplaceOptions {
  TempNaming temp = TempNaming::target_dot_tmp;
  mode_t mode = 0600;    // permissions of a newly created file (umask applies)
  bool sync_dir = true;  // fsync the folder after the rename
  RandomSource* random = nullptr;  // os_random() when null
  // Test hook: runs once the temporary file is written and synced, before the rename.
  std::function<void(const std::filesystem::path& temp)> before_rename;
};

// Replaces (or creates) `target` with `bytes`. The folder must exist. On any
// failure the temporary file is removed and the target is left as it was.
FsResult<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                              const ReplaceOptions& options = {});

enum class NewFileOutcome {
  created,        // the file exists under its final name with all bytes on disk
  exists,         // a file of that name was already there; it is untouched
  create_failed,  // the temporary file could not be created
  write_failed,   // writing or syncing the temporary file failed
  rename_failed,  // the no-replace rename failed for another reason
};
struct NewFileResult {
  NewFileOutcome outcome;
  int error_number = 0;  // errno for the failures
};

struct NewFileOptions {
  mode_t mode = 0644;
  RandomSource* random = nullptr;
  std::function<void(const std::filesystem::path& temp)> before_rename;  // test hook
};

// Writes `bytes` to a new file `destination` that must not exist: a ".tmp" + 6
// random [A-Za-z0-9] file created exclusively in the destination's folder (another
// name is drawn when one is taken), written, fsynced, then renamed with
// RENAME_NOREPLACE (link + unlink where the file system lacks it). On every
// failure the temporary file is removed; the destination is never replaced.
NewFileResult write_new_file(const std::filesystem::path& destination, std::string_view bytes,
                             const NewFileOptions& options = {});

// A file written now and moved into place later. create() makes
// `folder`/<prefix><N random [A-Za-z0-9]><suffix> exclusively (read-write, 0600),
// writes and fsyncs `bytes`, and keeps it open. Dropped without commit, the file
// is removed.
class PendingFile {
 public:
  static FsResult<PendingFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                      std::size_t random_chars, std::string_view suffix,
                                      std::string_view bytes, RandomSource* random = nullptr);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // Renames the file over `target`, replacing it. On failure the pending file is
  // removed. Either way this object is spent; a second call fails with EBADF.
  FsResult<void> commit_replace(const std::filesystem::path& target, bool sync_dir = false);

 private:
  PendingFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void discard();
  std::filesystem::path path_;
  int fd_ = -1;
};

// What identifies one version of a file: the inode and its size and mtime.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanos = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class StableReadState {
  read,            // bytes hold the whole file, unchanged during the read
  missing,         // no such file
  not_plain_file,  // a symbolic link, a folder or another non-regular file
  too_large,       // bigger than the cap
  size_differs,    // not the expected size
  changed,         // replaced, resized or touched between the checks
};
struct StableRead {
  StableReadState state = StableReadState::missing;
  std::string bytes;      // only when state == read
  FileIdentity identity;  // as found before the open, when the file was there
};

// Reads a regular file of at most `max_bytes` (and of `expected_size` when given),
// without following a link at the path. Errors are system failures other than
// absence; every other finding is a state.
FsResult<StableRead> read_file_stable(const std::filesystem::path& path, std::uint64_t max_bytes,
                                      std::optional<std::uint64_t> expected_size = std::nullopt);

enum class SavedFileVerdict {
  matches,
  missing,
  not_plain_file,
  too_large,
  size_differs,
  changed,
  content_differs,  // read whole and unchanged, but the SHA-256 differs
};

// Whether the file at `path` still holds the bytes whose lowercase hex SHA-256 is
// `sha256_hex`, read as read_file_stable does.
FsResult<SavedFileVerdict> saved_file_check(const std::filesystem::path& path,
                                            std::uint64_t max_bytes,
                                            std::optional<std::uint64_t> expected_size,
                                            std::string_view sha256_hex);

// Creates `folder` and every missing folder above it with mode 0700 (the umask
// can only take bits away), so a private folder never passes through a moment
// where another user may enter it. An existing folder is left as it is, except
// `folder` itself when `tighten` is set: then its mode becomes 0700. Fails when a
// component exists and is not a folder (a link to one counts as a folder).
FsResult<void> create_private_folders(const std::filesystem::path& folder, bool tighten = false);

// An exclusive lock on a whole file, held by this object's open file description
// until it is destroyed. Other descriptions (in this process or another) see it.
class OfdLock {
 public:
  // Opens `path` (creating it 0600 when `create` is set, never following a link)
  // and takes the lock without waiting: nullopt when another description holds a
  // conflicting lock.
  static FsResult<std::optional<OfdLock>> try_acquire(const std::filesystem::path& path,
                                                      bool create = true);
  OfdLock(OfdLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OfdLock& operator=(OfdLock&&) = delete;
  ~OfdLock();
  int fd() const { return fd_; }

 private:
  explicit OfdLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether another open file description holds a lock (OFD or classic POSIX,
// read or write) on bytes [start, start + length) of `path`; length 0 means to
// the end of the file. Opens the file read-only without following a link.
FsResult<bool> ofd_lock_held(const std::filesystem::path& path, off_t start = 0, off_t length = 0);

}  // namespace nivra::base
