#include "connection/rate_wait_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "nivra-base/fs_atomic.hpp"
#include "nivra-market/rate_recheck.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
namespace nm = nivra::market;
namespace fs = std::filesystem;

namespace {

std::string hex64(char c) { return std::string(64, c); }

nm::RateSnapshot snap(char account, std::optional<std::int64_t> known_until = std::nullopt,
                      std::uint32_t strikes = 0, std::optional<std::int64_t> recheck = std::nullopt,
                      bool indefinite = false) {
  return nm::RateSnapshot{hex64(account), known_until, strikes, recheck, indefinite};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spill(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A data folder with the market store file and the rate-wait folder beside it.
struct RateWaitFixture : ::testing::Test {
  fs::path root;
  fs::path folder;
  fs::path store_path;
  std::optional<nm::MarketStore> market;
  std::optional<na::RateWaitStore> store;

  void SetUp() override {
    char tmpl[] = "/tmp/nivra-ratewait-XXXXXX";
    root = ::mkdtemp(tmpl);
    folder = root / "market-rate-waits";
    store_path = root / "market.sqlite3";
    reopen_market();
    store.emplace(folder);
  }
  void TearDown() override {
    market.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void reopen_market() {
    market.reset();
    market.emplace(nm::market_store_open(store_path.string()).value());
  }
  fs::path account_file(char account) const { return folder / (hex64(account) + ".json"); }
  nm::RateSnapshot stored(char account) { return nm::market_store_rate_snapshot(*market, hex64(account)).value(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> pending_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".pending") out.push_back(e.path());
    return out;
  }
  // A pending file as a process that stopped before its rename leaves it.
  void leave_pending(const nm::RateSnapshot& s, std::string_view suffix = "AbC123xyz789") {
    fs::create_directories(folder);
    spill(folder / ("rate-" + s.account_hash + "-" + std::string(suffix) + ".pending"), na::rate_wait_envelope_text(s));
  }
  void expect_every_operation_fails() {
    EXPECT_FALSE(na::rate_wait_store_read(*store, *market));
    EXPECT_FALSE(na::rate_wait_store_record(*store, *market, snap('a', 500, 1)));
    EXPECT_FALSE(na::rate_wait_store_update(*store, snap('a'), snap('a')));
  }
};

TEST(RateWaitEnvelope, WritesEveryKeyCompactlyInOrder) {
  EXPECT_EQ(na::rate_wait_envelope_text(snap('a', 1'700'000'180, 2, std::nullopt, false)),
            R"({"version":1,"snapshot":{"account_hash":")" + hex64('a') +
                R"(","known_until":1700000180,"strikes":2,"unknown_recheck_at":null,"indefinite":false}})");
  auto full = snap('b', 5, 1, 9, true);
  EXPECT_EQ(na::rate_wait_envelope_read(na::rate_wait_envelope_text(full), hex64('b')).value(), full);
}

TEST(RateWaitEnvelope, ReaderIsStrict) {
  const std::string h = hex64('a');
  const std::string body = R"("account_hash":")" + h + R"(","known_until":100,"strikes":1,"unknown_recheck_at":null,"indefinite":false)";
  auto wrap = [](const std::string& snapshot, const std::string& version = "1") {
    return R"({"version":)" + version + R"(,"snapshot":)" + snapshot + "}";
  };
  // Read: both objects as arrays, and a snapshot without its two times.
  EXPECT_TRUE(na::rate_wait_envelope_read(R"([1,[")" + h + R"(",100,1,null,false]])", h));
  auto no_times = na::rate_wait_envelope_read(wrap(R"({"account_hash":")" + h + R"(","strikes":0,"indefinite":false})"), h);
  ASSERT_TRUE(no_times);
  EXPECT_EQ(*no_times, snap('a'));
  struct Case {
    const char* why;
    std::string text;
  };
  const Case refused[] = {
      {"version 2", wrap("{" + body + "}", "2")},
      {"extra key", wrap("{" + body + R"(,"extra":1})")},
      {"repeated key", wrap("{" + body + R"(,"strikes":1})")},
      {"missing strikes", wrap(R"({"account_hash":")" + h + R"(","known_until":100,"indefinite":false})")},
      {"strikes 31", wrap(R"({"account_hash":")" + h + R"(","known_until":100,"strikes":31,"indefinite":false})")},
      {"strikes without cooldown", wrap(R"({"account_hash":")" + h + R"(","strikes":1,"indefinite":false})")},
      {"negative time", wrap(R"({"account_hash":")" + h + R"(","known_until":-1,"strikes":1,"indefinite":false})")},
      {"fraction", wrap(R"({"account_hash":")" + h + R"(","known_until":1.5,"strikes":1,"indefinite":false})")},
      {"exponent", wrap(R"({"account_hash":")" + h + R"(","known_until":1e3,"strikes":1,"indefinite":false})")},
      {"string strikes", wrap(R"({"account_hash":")" + h + R"(","known_until":1,"strikes":"1","indefinite":false})")},
      {"short array", R"([1,[")" + h + R"(",100,1,null]])"},
      {"another account", [&] {
         std::string text = wrap("{" + body + "}");
         return text.replace(text.find(h), 1, "b");
       }()},
      {"over 4096 bytes", wrap("{" + body + "}") + std::string(4'097, ' ')},
      {"not JSON", "{"},
  };
  for (const auto& c : refused) {
    auto read = na::rate_wait_envelope_read(c.text, h);
    ASSERT_FALSE(read) << c.why;
    EXPECT_EQ(read.error(), (nb::Error{"IMAGE_INTERNAL", ""})) << c.why;
  }
}

TEST_F(RateWaitFixture, FirstOperationMakesTheFolderAndRecordWritesBothCopies) {
  EXPECT_FALSE(fs::exists(folder));  // creating the store touches nothing
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(names(), std::vector<std::string>{".rate-store.lock"});
  EXPECT_EQ(fs::file_size(folder / ".rate-store.lock"), 0u);

  const auto s = snap('a', 1'000, 1);
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, s));
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(s));
  EXPECT_EQ(stored('a'), s);
  EXPECT_TRUE(pending_files().empty());

  // A snapshot the account file already covers writes nothing; a stricter one
  // replaces the file through a pending file.
  const ino_t before = inode_of(account_file('a'));
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 900, 1)));
  EXPECT_EQ(inode_of(account_file('a')), before);
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 900, 1, 2'000)));
  EXPECT_NE(inode_of(account_file('a')), before);
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(snap('a', 1'000, 1, 2'000)));
  EXPECT_EQ(stored('a'), snap('a', 1'000, 1, 2'000));
  EXPECT_TRUE(pending_files().empty());

  // An invalid snapshot touches nothing.
  EXPECT_FALSE(na::rate_wait_store_record(*store, *market, snap('a', std::nullopt, 1)));
  EXPECT_EQ(stored('a'), snap('a', 1'000, 1, 2'000));
}

TEST_F(RateWaitFixture, RefusesARelativeFolder) {
  na::RateWaitStore relative("market-rate-waits");
  EXPECT_FALSE(na::rate_wait_store_read(relative, *market));
  EXPECT_FALSE(fs::exists("market-rate-waits"));
  EXPECT_FALSE(na::rate_wait_account_path(relative, hex64('a')));
}

TEST_F(RateWaitFixture, AnythingUnexpectedInTheFolderFailsEveryOperation) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a text file", [](const fs::path& f) { spill(f / "notes.txt", "hello"); }},
      {"a folder named like an account file", [](const fs::path& f) { fs::create_directory(f / (hex64('c') + ".json")); }},
      {"capital hex in a name",
       [](const fs::path& f) { spill(f / (std::string(64, 'A') + ".json"), na::rate_wait_envelope_text(snap('a'))); }},
      {"a file whose hash differs from its name",
       [](const fs::path& f) { spill(f / (hex64('c') + ".json"), na::rate_wait_envelope_text(snap('d'))); }},
      {"a pending suffix of 5", [](const fs::path& f) { spill(f / ("rate-" + hex64('c') + "-abcde.pending"), "{}"); }},
      {"a link as an account file",
       [](const fs::path& f) { fs::create_symlink(f / "elsewhere", f / (hex64('c') + ".json")); }},
      {"a lock file of size 1", [](const fs::path& f) { spill(f / ".rate-store.lock", "x"); }},
      {"a folder as the lock file", [](const fs::path& f) { fs::create_directory(f / ".rate-store.lock"); }},
      {"a link as the lock file",
       [](const fs::path& f) { fs::create_symlink(f / "target", f / ".rate-store.lock"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make(folder);
    const auto before = names();
    expect_every_operation_fails();
    // Never repaired or removed (the lock step may have made a missing lock file).
    auto after = names();
    if (after.size() == before.size() + 1) std::erase(after, ".rate-store.lock");
    EXPECT_EQ(after, before);
  }
}

TEST_F(RateWaitFixture, FileSizeAndAccountLimits) {
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  std::string text = na::rate_wait_envelope_text(snap('a', 10, 1));
  spill(account_file('a'), text + std::string(4'096 - text.size(), ' '));
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(stored('a'), snap('a', 10, 1));
  spill(account_file('a'), text + std::string(4'097 - text.size(), ' '));
  EXPECT_FALSE(na::rate_wait_store_read(*store, *market));
  spill(account_file('a'), text);

  // 256 accounts in the files load; a pending file of a known account is no new
  // account; the 257th account fails.
  for (int i = 1; i < 256; ++i) {
    char name[65];
    std::snprintf(name, sizeof name, "%064x", i);
    nm::RateSnapshot s{name, 10, 1, std::nullopt, false};
    spill(folder / (std::string(name) + ".json"), na::rate_wait_envelope_text(s));
  }
  leave_pending(snap('a', 20, 1));
  auto guard = na::rate_wait_store_lock(*store);
  ASSERT_TRUE(guard);
  auto load = na::rate_wait_store_load(*store, *guard);
  ASSERT_TRUE(load);
  EXPECT_EQ(load->merged.size(), 256u);
  EXPECT_EQ(load->committed.size(), 256u);
  EXPECT_EQ(load->merged.at(hex64('a')), snap('a', 20, 1));
  ASSERT_EQ(load->pending_files.size(), 1u);
  spill(account_file('b'), na::rate_wait_envelope_text(snap('b')));
  EXPECT_FALSE(na::rate_wait_store_load(*store, *guard));
}

TEST_F(RateWaitFixture, OperationsNeverOverlapInOrBetweenProcesses) {
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 100, 1, 500)));
  std::optional<na::RateWaitPrepared> prepared;
  {
    auto made = na::rate_wait_store_update(*store, snap('a', 100, 1, 500), snap('a', 100, 1));
    ASSERT_TRUE(made);
    prepared.emplace(std::move(*made));
  }
  // The same store: a second operation fails at once.
  EXPECT_FALSE(na::rate_wait_store_read(*store, *market));
  // Another process on the same folder fails at once while the file lock is held,
  // and succeeds once it is released.
  auto child_reads = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child keeps away from SQLite, whose state a fork does not carry over.
      na::RateWaitStore other(folder);
      ::_exit(na::rate_wait_store_update(other, snap('e'), snap('e')) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_reads(), 1);
  ASSERT_TRUE(na::rate_wait_prepared_commit(*prepared));
  EXPECT_EQ(child_reads(), 1);  // the guard stays held after the commit
  prepared.reset();
  EXPECT_EQ(child_reads(), 0);
  EXPECT_TRUE(na::rate_wait_store_read(*store, *market));
}

TEST_F(RateWaitFixture, SynchronisationCarriesALeftoverPendingFileIntoBothCopies) {
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 100, 1)));
  leave_pending(snap('a', 700, 2));
  EXPECT_FALSE(na::rate_wait_store_update(*store, snap('a', 100, 1), snap('a', 100, 1)));  // pending present
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(stored('a'), snap('a', 700, 2));
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(snap('a', 700, 2)));
  EXPECT_TRUE(pending_files().empty());
}

TEST_F(RateWaitFixture, SynchronisationRefusesAStricterStoreToRelax) {
  // The store holds a later cooldown and another account: both reach the files.
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 100, 1)));
  ASSERT_TRUE(nm::market_rate_record(*market, snap('a', 400, 3)));
  ASSERT_TRUE(nm::market_rate_record(*market, snap('b', std::nullopt, 0, std::nullopt, true)));
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(snap('a', 400, 3)));
  EXPECT_EQ(slurp(account_file('b')), na::rate_wait_envelope_text(snap('b', std::nullopt, 0, std::nullopt, true)));
}

TEST_F(RateWaitFixture, EachCopyIsRebuiltFromTheOtherAfterItsLoss) {
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 1'000, 2)));
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('b', std::nullopt, 0, 600)));
  // The market store file is deleted: the next synchronisation restores it.
  market.reset();
  for (const char* side : {"", "-wal", "-shm"}) fs::remove(store_path.string() + side);
  reopen_market();
  EXPECT_EQ(stored('a'), snap('a'));
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(stored('a'), snap('a', 1'000, 2));
  EXPECT_EQ(stored('b'), snap('b', std::nullopt, 0, 600));
  // The folder is deleted: the next synchronisation writes it again from the store.
  fs::remove_all(folder);
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(snap('a', 1'000, 2)));
  EXPECT_EQ(slurp(account_file('b')), na::rate_wait_envelope_text(snap('b', std::nullopt, 0, 600)));
}

TEST_F(RateWaitFixture, RecordWritesTheMarketStoreEvenWhenTheFilesAreBusy) {
  auto guard = na::rate_wait_store_lock(*store);
  ASSERT_TRUE(guard);
  EXPECT_FALSE(na::rate_wait_store_record(*store, *market, snap('a', 300, 1)));
  EXPECT_EQ(stored('a'), snap('a', 300, 1));
  EXPECT_FALSE(fs::exists(account_file('a')));
}

TEST_F(RateWaitFixture, PreparingAClearingChecksTheFilesState) {
  const auto held = snap('a', 100, 1, 500);
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, held));
  struct Case {
    const char* why;
    nm::RateSnapshot expected;
    nm::RateSnapshot next;
  };
  const Case refused[] = {
      {"another expected state", snap('a', 100, 1, 400), snap('a', 100, 1)},
      {"the cooldown changes", held, snap('a', 90, 1)},
      {"the strikes change", held, snap('a', 100, 2)},
      {"the new state keeps a hold", held, snap('a', 100, 1, 500)},
      {"the new state is indefinite", held, snap('a', 100, 1, std::nullopt, true)},
      {"another account", held, snap('b', 100, 1)},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(na::rate_wait_store_update(*store, c.expected, c.next)) << c.why;
    EXPECT_TRUE(pending_files().empty()) << c.why;
  }
  // An indefinite files' state is never cleared here.
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('c', std::nullopt, 0, std::nullopt, true)));
  EXPECT_FALSE(na::rate_wait_store_update(*store, snap('c', std::nullopt, 0, std::nullopt, true), snap('c')));

  // Dropped without a commit: the pending file goes, the account file stays.
  {
    auto prepared = na::rate_wait_store_update(*store, held, snap('a', 100, 1));
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->pending);
    EXPECT_EQ(pending_files().size(), 1u);
  }
  EXPECT_TRUE(pending_files().empty());
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(held));

  // An account without a file and an empty new state: nothing to write or rename.
  auto nothing = na::rate_wait_store_update(*store, snap('d'), snap('d'));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->pending);
  EXPECT_TRUE(na::rate_wait_prepared_commit(*nothing));
  EXPECT_FALSE(fs::exists(account_file('d')));
}

TEST_F(RateWaitFixture, ClearingAnUnknownHoldChangesBothCopiesTogether) {
  const auto scope = nm::MarketScope{"lab-main", hex64('1'), hex64('2'), hex64('a'), hex64('4'), hex64('5'), 1};
  const nm::MarketBinding binding{scope.owner_hash, scope.member_hash, scope.account_hash, scope.driver_hash,
                                  scope.credential_hash, true};
  market->bound = scope;
  ASSERT_TRUE(na::rate_wait_store_record(*store, *market, snap('a', 100, 1, 500)));
  const auto before = stored('a');
  // The caller's order: delete the hold in a transaction, prepare the files, rename,
  // then COMMIT and release.
  nm::MarketRecheckRegistry registry(nb::system_monotonic_clock());
  auto clear = nm::market_rate_hold_release(*market, scope, binding, before);
  ASSERT_TRUE(clear);
  auto after = nm::market_rate_snapshot_from(*clear, scope.account_hash);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, snap('a', 100, 1));
  {
    auto prepared = na::rate_wait_store_update(*store, before, *after);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(na::rate_wait_prepared_commit(*prepared));
    ASSERT_TRUE(nm::market_rate_hold_release_commit(*clear, registry));
  }  // the guard goes last
  // The synchronisation finds nothing left of the hold in either copy.
  ASSERT_TRUE(na::rate_wait_store_read(*store, *market));
  EXPECT_EQ(stored('a'), snap('a', 100, 1));
  EXPECT_EQ(slurp(account_file('a')), na::rate_wait_envelope_text(snap('a', 100, 1)));
}

// A random source that fails by throwing, as an unexpected fault inside an operation.
struct ThrowingRandom final : nb::RandomSource {
  bool fill(std::span<std::uint8_t>) override { throw std::runtime_error("no randomness"); }
};

TEST_F(RateWaitFixture, AnOperationEndingByAnExceptionBreaksTheStoreForGood) {
  ThrowingRandom random;
  na::RateWaitStore fragile(folder, &random);
  EXPECT_FALSE(fragile.broken());
  EXPECT_FALSE(na::rate_wait_store_record(fragile, *market, snap('a', 100, 1)));
  EXPECT_TRUE(fragile.broken());
  EXPECT_FALSE(na::rate_wait_store_read(fragile, *market));
  EXPECT_TRUE(pending_files().empty());
  // The file lock went with the failed operation: a healthy store gets in.
  EXPECT_TRUE(na::rate_wait_store_read(*store, *market));
}

}  // namespace
