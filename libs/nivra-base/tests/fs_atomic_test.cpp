#include "nivra-base/fs_atomic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <fstream>
#include <sstream>

namespace nb = nivra::base;
namespace fs = std::filesystem;

namespace {

class FsAtomic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "nivra-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Every name in the folder, to show that no temporary file stayed behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

// Gives the bytes it was told, then zeros; a run of one value spells one name.
class ScriptedRandom final : public nb::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = bytes_.empty() ? 0 : bytes_.front();
      if (!bytes_.empty()) bytes_.pop_front();
    }
    return true;
  }

 private:
  std::deque<std::uint8_t> bytes_;
};

// The first pool of 32 bytes spells "AAAAAA", the second "BBBBBB".
ScriptedRandom collide_then_b() {
  std::deque<std::uint8_t> bytes(32, 0);
  bytes.insert(bytes.end(), 32, 1);
  return ScriptedRandom(bytes);
}

// Runs fn with the process's file size limit at `limit` bytes.
template <class Fn>
auto with_file_size_limit(rlim_t limit, Fn&& fn) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small{limit, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = fn();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  return result;
}

}  // namespace

TEST_F(FsAtomic, AtomicReplaceWritesWithEitherTempNamingAndLeavesNoTemp) {
  const fs::path target = dir_ / "kream-read-replies-v1.json";
  ASSERT_TRUE(nb::atomic_replace(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(names(), std::set<std::string>{"kream-read-replies-v1.json"});

  auto random = collide_then_b();
  put(dir_ / ".tmpAAAAAA", "someone else's");
  std::string temp_seen;
  nb::ReplaceOptions options{.temp = nb::TempNaming::random_tmp, .random = &random};
  options.before_rename = [&](const fs::path& temp) { temp_seen = temp.filename().string(); };
  ASSERT_TRUE(nb::atomic_replace(target, "second", options));
  EXPECT_EQ(temp_seen, ".tmpBBBBBB");  // the taken name was passed over
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(dir_ / ".tmpAAAAAA"), "someone else's");
  EXPECT_EQ(names(), (std::set<std::string>{".tmpAAAAAA", "kream-read-replies-v1.json"}));
}

TEST_F(FsAtomic, AtomicReplaceSurvivesAKillBetweenWriteAndRename) {
  const fs::path target = dir_ / "snapshot.json";
  const std::string old_bytes(4096, 'o');
  put(target, old_bytes);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    nb::ReplaceOptions options;
    options.before_rename = [](const fs::path&) { raise(SIGKILL); };
    (void)nb::atomic_replace(target, std::string(8192, 'n'), options);
    _exit(0);  // not reached: the hook kills the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(slurp(target), old_bytes);  // the old file stays whole
  EXPECT_EQ(slurp(dir_ / "snapshot.json.tmp"), std::string(8192, 'n'));
  // The next write reuses the leftover temporary name and cleans it up.
  ASSERT_TRUE(nb::atomic_replace(target, "after"));
  EXPECT_EQ(slurp(target), "after");
  EXPECT_EQ(names(), std::set<std::string>{"snapshot.json"});
}

TEST_F(FsAtomic, AtomicReplaceFailuresRemoveTheTempAndKeepTheTarget) {
  // A target that is a non-empty folder cannot be renamed over.
  const fs::path target = dir_ / "log";
  fs::create_directory(target);
  put(target / "inside", "x");
  auto renamed = nb::atomic_replace(target, "bytes");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, nb::FsStep::rename);
  EXPECT_EQ(names(), std::set<std::string>{"log"});

  // A write cut short by the file size limit.
  const fs::path file = dir_ / "state.json";
  put(file, "old");
  auto written = with_file_size_limit(4, [&] { return nb::atomic_replace(file, "longer than four"); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (nb::FsError{nb::FsStep::write, EFBIG}));
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"log", "state.json"}));
  EXPECT_EQ(nb::fs_error_text(written.error()), "write: File too large");
}

TEST_F(FsAtomic, NewFileIsCreatedButNeverReplacesAndLeavesNoTemp) {
  const fs::path dest = dir_ / "export.xlsx";
  auto created = nb::write_new_file(dest, "workbook");
  EXPECT_EQ(created.outcome, nb::NewFileOutcome::created);
  EXPECT_EQ(slurp(dest), "workbook");

  auto again = nb::write_new_file(dest, "other bytes");
  EXPECT_EQ(again.outcome, nb::NewFileOutcome::exists);
  EXPECT_EQ(again.error_number, EEXIST);
  EXPECT_EQ(slurp(dest), "workbook");
  EXPECT_EQ(names(), std::set<std::string>{"export.xlsx"});

  // An existing name that is a dangling link counts as existing too.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link.xlsx");
  EXPECT_EQ(nb::write_new_file(dir_ / "link.xlsx", "x").outcome, nb::NewFileOutcome::exists);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(names(), (std::set<std::string>{"export.xlsx", "link.xlsx"}));
}

TEST_F(FsAtomic, NewFileFailuresSayWhichStepFailed) {
  auto no_folder = nb::write_new_file(dir_ / "missing" / "a.txt", "x");
  EXPECT_EQ(no_folder.outcome, nb::NewFileOutcome::create_failed);
  EXPECT_EQ(no_folder.error_number, ENOENT);

  auto cut = with_file_size_limit(4, [&] { return nb::write_new_file(dir_ / "b.txt", "too long"); });
  EXPECT_EQ(cut.outcome, nb::NewFileOutcome::write_failed);
  EXPECT_EQ(cut.error_number, EFBIG);
  EXPECT_TRUE(names().empty());

  // The temporary name is drawn again when taken; the other file is left alone.
  auto random = collide_then_b();
  put(dir_ / ".tmpAAAAAA", "not ours");
  std::string temp_seen;
  nb::NewFileOptions options{.random = &random};
  options.before_rename = [&](const fs::path& temp) { temp_seen = temp.filename().string(); };
  EXPECT_EQ(nb::write_new_file(dir_ / "c.txt", "c", options).outcome, nb::NewFileOutcome::created);
  EXPECT_EQ(temp_seen, ".tmpBBBBBB");
  EXPECT_EQ(names(), (std::set<std::string>{".tmpAAAAAA", "c.txt"}));
}

TEST_F(FsAtomic, PendingFileIsKeptOpenAndRenamedLater) {
  const fs::path target = dir_ / "abc.json";
  put(target, "old");
  auto pending = nb::PendingFile::create(dir_, "rate-abc-", 12, ".pending", "new");
  ASSERT_TRUE(pending);
  const std::string name = pending->path().filename().string();
  EXPECT_EQ(name.size(), std::string("rate-abc-").size() + 12 + std::string(".pending").size());
  EXPECT_TRUE(name.starts_with("rate-abc-") && name.ends_with(".pending"));
  EXPECT_EQ(slurp(pending->path()), "new");
  char buf[8] = {};
  EXPECT_EQ(pread(pending->fd(), buf, sizeof buf, 0), 3);  // open for reading too

  ASSERT_TRUE(pending->commit_replace(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names(), std::set<std::string>{"abc.json"});
  EXPECT_EQ(pending->commit_replace(target).error(), (nb::FsError{nb::FsStep::rename, EBADF}));

  // Dropped without a commit, or failing to commit, the pending file goes away.
  { ASSERT_TRUE(nb::PendingFile::create(dir_, "rate-x-", 6, ".pending", "dropped")); }
  auto failing = nb::PendingFile::create(dir_, "rate-y-", 6, ".pending", "y");
  ASSERT_TRUE(failing);
  EXPECT_FALSE(failing->commit_replace(dir_ / "no-folder" / "y.json"));
  EXPECT_EQ(names(), std::set<std::string>{"abc.json"});
}

TEST_F(FsAtomic, SavedFileCheckTellsEachFinding) {
  const fs::path file = dir_ / "ledger-export.json";
  const std::string bytes = "saved bytes";
  const std::string real_sha = "525f3c2972d9734947cbc98c139b758bb6f04aa292bc3004dc90e1eede41e668";  // SHA-256 of "saved bytes"
  const std::string other_sha(64, '0');
  put(file, bytes);
  auto read = nb::read_file_stable(file, 1024);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, nb::StableReadState::read);
  EXPECT_EQ(read->bytes, bytes);
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(read->identity.inode, st.st_ino);
  EXPECT_EQ(read->identity.size, bytes.size());

  auto check = [&](const fs::path& p, std::uint64_t cap, std::optional<std::uint64_t> size,
                   const std::string& digest) {
    auto r = nb::saved_file_check(p, cap, size, digest);
    EXPECT_TRUE(r) << p;
    return r ? *r : nb::SavedFileVerdict::changed;
  };
  EXPECT_EQ(check(file, 1024, bytes.size(), real_sha), nb::SavedFileVerdict::matches);
  EXPECT_EQ(check(file, 1024, std::nullopt, real_sha), nb::SavedFileVerdict::matches);
  EXPECT_EQ(check(file, 1024, bytes.size(), other_sha), nb::SavedFileVerdict::content_differs);
  EXPECT_EQ(check(file, bytes.size() - 1, std::nullopt, real_sha), nb::SavedFileVerdict::too_large);
  EXPECT_EQ(check(file, bytes.size(), std::nullopt, real_sha), nb::SavedFileVerdict::matches);
  EXPECT_EQ(check(file, 1024, bytes.size() + 1, real_sha), nb::SavedFileVerdict::size_differs);

  // Same size, other content: a change the size alone would miss.
  put(file, "SAVED BYTES");
  EXPECT_EQ(check(file, 1024, bytes.size(), real_sha), nb::SavedFileVerdict::content_differs);

  fs::create_symlink(file, dir_ / "link.json");
  EXPECT_EQ(check(dir_ / "link.json", 1024, std::nullopt, real_sha),
            nb::SavedFileVerdict::not_plain_file);
  EXPECT_EQ(check(dir_, 1024, std::nullopt, real_sha), nb::SavedFileVerdict::not_plain_file);
  EXPECT_EQ(check(dir_ / "gone.json", 1024, std::nullopt, real_sha), nb::SavedFileVerdict::missing);
}

TEST_F(FsAtomic, OfdLockHeldByAnotherDescriptionIsSeen) {
  const fs::path lock_path = dir_ / "publisher.lock";
  auto first = nb::OfdLock::try_acquire(lock_path);
  ASSERT_TRUE(first && *first);
  // Another open file description, even in this process, neither gets it nor misses it.
  auto second = nb::OfdLock::try_acquire(lock_path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(nb::ofd_lock_held(lock_path), true);
  first->reset();
  EXPECT_EQ(nb::ofd_lock_held(lock_path), false);
  auto third = nb::OfdLock::try_acquire(lock_path, false);
  ASSERT_TRUE(third && *third);

  // A classic record lock on one byte (as SQLite takes) is seen only in its range.
  const fs::path db = dir_ / "store.sqlite3";
  put(db, std::string(16, '\0'));
  int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  shared.l_start = 10;
  shared.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &shared), 0);
  EXPECT_EQ(nb::ofd_lock_held(db, 10, 1), true);
  EXPECT_EQ(nb::ofd_lock_held(db, 0, 10), false);
  ::close(fd);
  EXPECT_EQ(nb::ofd_lock_held(db, 10, 1), false);

  auto missing = nb::ofd_lock_held(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (nb::FsError{nb::FsStep::open, ENOENT}));
}

TEST_F(FsAtomic, PrivateFoldersAreMade0700WhateverTheUmaskAndOnlyTheTargetIsTightened) {
  const mode_t old = ::umask(0);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  fs::create_directory(dir_ / "shared");
  ::chmod((dir_ / "shared").c_str(), 0755);
  ASSERT_TRUE(nb::create_private_folders(dir_ / "shared" / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);  // not ours: left as it was
  EXPECT_EQ(mode_of(dir_ / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0700u);

  ::chmod((dir_ / "shared" / "a" / "b").c_str(), 0755);
  ASSERT_TRUE(nb::create_private_folders(dir_ / "shared" / "a" / "b"));
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0755u);
  ASSERT_TRUE(nb::create_private_folders(dir_ / "shared" / "a" / "b", true));
  EXPECT_EQ(mode_of(dir_ / "shared" / "a" / "b"), 0700u);

  put(dir_ / "file", "x");
  const auto blocked = nb::create_private_folders(dir_ / "file" / "c");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().error_number, ENOTDIR);
  ::umask(old);
}
