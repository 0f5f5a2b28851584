#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/sha256.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace nivra::base {

namespace fs = std::filesystem;

namespace {

// Enough tries that a collision on every one means something else is wrong.
constexpr int kNameAttempts = 32;
constexpr std::size_t kTempRandomChars = 6;

std::unexpected<FsError> fs_fail(FsStep step, int error_number = errno) {
  return std::unexpected(FsError{step, error_number});
}

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Writes everything, resuming after interruptions and short writes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// fsync of a folder, so a rename in it survives a power loss.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

struct CreatedFile {
  fs::path path;
  int fd;
};

// Creates folder/<prefix><random><suffix> with O_EXCL, drawing a new name while
// the name is taken.
FsResult<CreatedFile> create_exclusive(const fs::path& folder, std::string_view prefix,
                                       std::size_t random_chars, std::string_view suffix,
                                       int access, mode_t mode, RandomSource* random) {
  RandomSource& source = random ? *random : os_random();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto chars = random_alnum(random_chars, source);
    if (!chars) return fs_fail(FsStep::random, 0);
    fs::path path = folder / fmt::format("{}{}{}", prefix, *chars, suffix);
    int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedFile{std::move(path), fd};
    if (errno != EEXIST) return fs_fail(FsStep::create_temp);
  }
  return fs_fail(FsStep::create_temp, EEXIST);
}

// Writes and syncs; on failure closes and removes the file and gives the step.
FsResult<void> fill_and_sync(const CreatedFile& file, std::string_view bytes, bool close_after) {
  FsStep step = FsStep::write;
  bool ok = write_all(file.fd, bytes);
  if (ok) {
    step = FsStep::sync;
    ok = ::fsync(file.fd) == 0;
  }
  int saved = errno;
  if (!ok || close_after) ::close(file.fd);
  if (!ok) {
    ::unlink(file.path.c_str());
    return fs_fail(step, saved);
  }
  return {};
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string fs_error_text(const FsError& error) {
  static constexpr const char* kSteps[] = {"create temporary file", "write", "sync", "rename",
                                           "remove", "stat", "open", "read", "lock", "random"};
  auto index = static_cast<std::size_t>(error.step);
  const char* step = index < std::size(kSteps) ? kSteps[index] : "file operation";
  if (error.error_number == 0) return step;
  return fmt::format("{}: {}", step, std::strerror(error.error_number));
}

FsResult<void> atomic_replace(const fs::path& target, std::string_view bytes,
                              const ReplaceOptions& options) {
  fs::path folder = folder_of(target);
  CreatedFile temp{};
  if (options.temp == TempNaming::random_tmp) {
    auto created = create_exclusive(folder, ".tmp", kTempRandomChars, "", O_WRONLY, options.mode,
                                    options.random);
    if (!created) return std::unexpected(created.error());
    temp = std::move(*created);
  } else {
    temp.path = target;
    temp.path += ".tmp";
    temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     options.mode);
    if (temp.fd < 0) {
      int saved = errno;
      // A leftover that cannot be opened (a link, a folder) is not ours to keep.
      if (saved == ELOOP) ::unlink(temp.path.c_str());
      return fs_fail(FsStep::create_temp, saved);
    }
  }
  if (auto filled = fill_and_sync(temp, bytes, true); !filled) return filled;
  if (options.before_rename) options.before_rename(temp.path);
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.path.c_str());
    return fs_fail(FsStep::rename, saved);
  }
  if (options.sync_dir) sync_folder(folder);
  return {};
}

NewFileResult write_new_file(const fs::path& destination, std::string_view bytes,
                             const NewFileOptions& options) {
  fs::path folder = folder_of(destination);
  auto created = create_exclusive(folder, ".tmp", kTempRandomChars, "", O_WRONLY, options.mode,
                                  options.random);
  if (!created) return {NewFileOutcome::create_failed, created.error().error_number};
  const CreatedFile& temp = *created;
  if (auto filled = fill_and_sync(temp, bytes, true); !filled)
    return {NewFileOutcome::write_failed, filled.error().error_number};
  if (options.before_rename) options.before_rename(temp.path);

  bool linked = false;
  int rc = ::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
    rc = ::link(temp.path.c_str(), destination.c_str());
    linked = true;
  }
  int saved = errno;
  // After a failure the temporary file goes; after a link only its temporary name does.
  if (rc != 0 || linked) ::unlink(temp.path.c_str());
  if (rc != 0)
    return {saved == EEXIST ? NewFileOutcome::exists : NewFileOutcome::rename_failed, saved};
  sync_folder(folder);
  return {NewFileOutcome::created, 0};
}

FsResult<PendingFile> PendingFile::create(const fs::path& folder, std::string_view prefix,
                                          std::size_t random_chars, std::string_view suffix,
                                          std::string_view bytes, RandomSource* random) {
  auto created = create_exclusive(folder, prefix, random_chars, suffix, O_RDWR, 0600, random);
  if (!created) return std::unexpected(created.error());
  if (auto filled = fill_and_sync(*created, bytes, false); !filled)
    return std::unexpected(filled.error());
  return PendingFile(std::move(created->path), created->fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

FsResult<void> PendingFile::commit_replace(const fs::path& target, bool sync_dir) {
  if (fd_ < 0) return fs_fail(FsStep::rename, EBADF);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    int saved = errno;
    discard();
    return fs_fail(FsStep::rename, saved);
  }
  ::close(fd_);
  fd_ = -1;
  if (sync_dir) sync_folder(folder_of(target));
  return {};
}

FsResult<StableRead> read_file_stable(const fs::path& path, std::uint64_t max_bytes,
                                      std::optional<std::uint64_t> expected_size) {
  StableRead out;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;  // missing
    return fs_fail(FsStep::stat);
  }
  out.identity = identity_of(before);
  auto finish = [&](StableReadState state) -> FsResult<StableRead> {
    out.state = state;
    return std::move(out);
  };
  if (!S_ISREG(before.st_mode)) return finish(StableReadState::not_plain_file);
  if (out.identity.size > max_bytes) return finish(StableReadState::too_large);
  if (expected_size && out.identity.size != *expected_size)
    return finish(StableReadState::size_differs);

  // O_NONBLOCK: should a FIFO take the file's place, the open must not hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return finish(StableReadState::changed);
    return fs_fail(FsStep::open);
  }
  FdCloser closer(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fs_fail(FsStep::stat);
  if (!S_ISREG(opened.st_mode) || identity_of(opened) != out.identity)
    return finish(StableReadState::changed);

  // One byte past the size shows a file that grew after the checks.
  std::string bytes(out.identity.size + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs_fail(FsStep::read);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != out.identity.size) return finish(StableReadState::changed);
  bytes.resize(got);

  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return finish(StableReadState::changed);
    return fs_fail(FsStep::stat);
  }
  if (!S_ISREG(after.st_mode) || identity_of(after) != out.identity)
    return finish(StableReadState::changed);
  out.bytes = std::move(bytes);
  return finish(StableReadState::read);
}

FsResult<SavedFileVerdict> saved_file_check(const fs::path& path, std::uint64_t max_bytes,
                                            std::optional<std::uint64_t> expected_size,
                                            std::string_view sha256_hex) {
  auto read = read_file_stable(path, max_bytes, expected_size);
  if (!read) return std::unexpected(read.error());
  switch (read->state) {
    case StableReadState::read:
      return nivra::base::sha256_hex(read->bytes) == sha256_hex ? SavedFileVerdict::matches
                                                         : SavedFileVerdict::content_differs;
    case StableReadState::missing: return SavedFileVerdict::missing;
    case StableReadState::not_plain_file: return SavedFileVerdict::not_plain_file;
    case StableReadState::too_large: return SavedFileVerdict::too_large;
    case StableReadState::size_differs: return SavedFileVerdict::size_differs;
    case StableReadState::changed: return SavedFileVerdict::changed;
  }
  return SavedFileVerdict::changed;
}

FsResult<std::optional<OfdLock>> OfdLock::try_acquire(const fs::path& path, bool create) {
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fs_fail(FsStep::open);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int saved = errno;
    ::close(fd);
    if (saved == EAGAIN || saved == EACCES) return std::optional<OfdLock>{};
    return fs_fail(FsStep::lock, saved);
  }
  return std::optional<OfdLock>(OfdLock(fd));
}

OfdLock::~OfdLock() {
  if (fd_ >= 0) ::close(fd_);
}

FsResult<bool> ofd_lock_held(const fs::path& path, off_t start, off_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fs_fail(FsStep::open);
  FdCloser closer(fd);
  struct flock probe {};
  probe.l_type = F_WRLCK;  // conflicts with every kind of lock
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return fs_fail(FsStep::lock);
  return probe.l_type != F_UNLCK;
}

FsResult<void> create_private_folders(const fs::path& folder, bool tighten) {
  if (folder.empty()) return std::unexpected(FsError{FsStep::create_temp, ENOENT});
  fs::path partial;
  for (const auto& piece : folder.lexically_normal()) {
    partial /= piece;
    if (piece.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return std::unexpected(FsError{FsStep::create_temp, errno});
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return std::unexpected(FsError{FsStep::stat, errno});
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError{FsStep::create_temp, ENOTDIR});
  }
  if (tighten) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(FsError{FsStep::stat, errno});
    if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected(FsError{FsStep::create_temp, errno});
  }
  return {};
}

}  // namespace nivra::base
