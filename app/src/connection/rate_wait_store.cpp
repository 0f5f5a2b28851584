#include "connection/rate_wait_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "nivra-base/hex.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_record.hpp"

namespace nivra::app {

namespace fs = std::filesystem;
using base::JsonReader;
using base::JsonWriter;
using base::MemberPresence;

namespace {

std::unexpected<base::Error> rate_fail() { return base::fail(std::string(kRateWaitFailure)); }

// Runs one operation so that nothing escapes it: an exception becomes the bare
// failure, and a guard it held on the way out marks the store broken.
template <class F>
auto guarded_op(F&& op) -> decltype(op()) {
  try {
    return op();
  } catch (...) {
    return rate_fail();
  }
}

bool hash_ok(std::string_view hash) { return base::is_lower_hex(hash, 64); }

enum class Look { kMissing, kFailed, kFound };
// lstat: the path itself, never a link's target.
Look look(const fs::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return Look::kFound;
  return errno == ENOENT ? Look::kMissing : Look::kFailed;
}
bool plain_empty_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size == 0; }

// ---- the envelope ----

struct Envelope {
  std::uint32_t version = 0;
  RateSnapshot snapshot;
};

constexpr base::RecordMember<RateSnapshot> kSnapshotMembers[] = {
    {"account_hash", MemberPresence::kRequired,
     [](JsonReader& r, RateSnapshot& s) { return base::json_read_into(r, s.account_hash); },
     [](JsonWriter& w, const RateSnapshot& s) { base::json_write_value(w, s.account_hash); }},
    {"known_until", MemberPresence::kOptional,
     [](JsonReader& r, RateSnapshot& s) { return base::json_read_into(r, s.known_until); },
     [](JsonWriter& w, const RateSnapshot& s) { base::json_write_value(w, s.known_until); }},
    {"strikes", MemberPresence::kRequired,
     [](JsonReader& r, RateSnapshot& s) { return base::json_read_into(r, s.strikes); },
     [](JsonWriter& w, const RateSnapshot& s) { base::json_write_value(w, s.strikes); }},
    {"unknown_recheck_at", MemberPresence::kOptional,
     [](JsonReader& r, RateSnapshot& s) { return base::json_read_into(r, s.unknown_recheck_at); },
     [](JsonWriter& w, const RateSnapshot& s) { base::json_write_value(w, s.unknown_recheck_at); }},
    {"indefinite", MemberPresence::kRequired,
     [](JsonReader& r, RateSnapshot& s) { return base::json_read_into(r, s.indefinite); },
     [](JsonWriter& w, const RateSnapshot& s) { base::json_write_value(w, s.indefinite); }},
};
constexpr base::RecordSpec<RateSnapshot> kSnapshotSpec{"RateSnapshot", kSnapshotMembers, {}};

constexpr base::RecordMember<Envelope> kEnvelopeMembers[] = {
    {"version", MemberPresence::kRequired,
     [](JsonReader& r, Envelope& e) { return base::json_read_into(r, e.version); },
     [](JsonWriter& w, const Envelope& e) { base::json_write_value(w, e.version); }},
    {"snapshot", MemberPresence::kRequired,
     [](JsonReader& r, Envelope& e) { return base::json_read_record(r, kSnapshotSpec, e.snapshot); },
     [](JsonWriter& w, const Envelope& e) { base::json_write_record(w, kSnapshotSpec, e.snapshot); }},
};
constexpr base::RecordSpec<Envelope> kEnvelopeSpec{"Envelope", kEnvelopeMembers, {}};

// ---- folder names ----

struct EntryName {
  std::string hash;
  bool pending = false;
};

bool suffix_ok(std::string_view suffix) {
  if (suffix.size() < 6 || suffix.size() > 32) return false;
  for (char c : suffix)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// An account file "<hash>.json" or a pending file "rate-<hash>-<suffix>.pending";
// none for any other name. The hash itself is checked by the caller.
std::optional<EntryName> entry_name(std::string_view name) {
  constexpr std::string_view kJson = ".json", kPrefix = "rate-", kPending = ".pending";
  if (name.size() < 5) return std::nullopt;
  if (name.ends_with(kJson)) return EntryName{std::string(name.substr(0, name.size() - kJson.size())), false};
  if (!name.starts_with(kPrefix) || name.size() < 13 || !name.ends_with(kPending)) return std::nullopt;
  std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kPending.size());
  auto dash = middle.find('-');
  if (dash == std::string_view::npos || !suffix_ok(middle.substr(dash + 1))) return std::nullopt;
  return EntryName{std::string(middle.substr(0, dash)), true};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entry names of a folder in listing order, the folder opened without
// following a link.
base::Result<std::vector<std::string>> folder_names(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rate_fail();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return rate_fail();
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return rate_fail();
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// A file of the folder read whole (at most 4,096 bytes) as the regular file it was
// found to be; none for anything else.
std::optional<std::string> file_read(const fs::path& path) {
  auto read = base::read_file_stable(path, kRateWaitFileMax);
  if (!read || read->state != base::StableReadState::read) return std::nullopt;
  return std::move(read->bytes);
}

// Renames a pending file over the account file; a failed rename deletes it.
base::Status pending_rename(base::PendingFile& pending, const fs::path& account_path) {
  if (!pending.commit_replace(account_path)) return rate_fail();
  return {};
}

}  // namespace

std::string rate_wait_envelope_text(const RateSnapshot& snapshot) {
  return base::json_record_text(kEnvelopeSpec, Envelope{1, snapshot});
}

base::Result<RateSnapshot> rate_wait_envelope_read(std::string_view bytes, std::string_view file_hash) {
  if (bytes.size() > kRateWaitFileMax) return rate_fail();
  auto envelope = base::json_read_record_text(bytes, kEnvelopeSpec);
  if (!envelope || envelope->version != 1 || envelope->snapshot.account_hash != file_hash ||
      !market::rate_snapshot_check(envelope->snapshot))
    return rate_fail();
  return std::move(envelope->snapshot);
}

// ---- inner operations ----

base::Result<RateWaitGuard> rate_wait_store_lock(RateWaitStore& store) {
  auto held = store.lock_.try_lock();
  if (!held) return rate_fail();  // another operation runs: no waiting
  if (held->poisoned()) return rate_fail();
  const fs::path& folder = store.folder_;
  if (!folder.is_absolute() || !base::create_private_folders(folder)) return rate_fail();
  struct stat st {};
  if (look(folder, st) != Look::kFound || !S_ISDIR(st.st_mode)) return rate_fail();
  const fs::path lock_path = folder / kRateWaitLockName;
  switch (look(lock_path, st)) {
    case Look::kMissing:
      break;
    case Look::kFailed:
      return rate_fail();
    case Look::kFound:
      if (!plain_empty_file(st)) return rate_fail();
      break;
  }
  auto file = base::OfdLock::try_acquire(lock_path, true);
  if (!file || !*file) return rate_fail();
  // The file locked must still be the empty regular file looked at.
  if (::fstat((*file)->fd(), &st) != 0 || !plain_empty_file(st)) return rate_fail();
  return RateWaitGuard(std::move(*held), std::move(**file));
}

base::Result<RateWaitLoad> rate_wait_store_load(const RateWaitStore& store, const RateWaitGuard&) {
  const fs::path& folder = store.folder();
  if (!folder.is_absolute()) return rate_fail();
  RateWaitLoad load;
  struct stat st {};
  switch (look(folder, st)) {
    case Look::kMissing:
      return load;
    case Look::kFailed:
      return rate_fail();
    case Look::kFound:
      if (!S_ISDIR(st.st_mode)) return rate_fail();
      break;
  }
  auto names = folder_names(folder);
  if (!names) return std::unexpected(names.error());
  std::size_t counted = 0;
  for (const std::string& name : *names) {
    if (!base::utf8_valid(name)) return rate_fail();
    const fs::path path = folder / name;
    if (name == kRateWaitLockName) {
      if (look(path, st) != Look::kFound || !plain_empty_file(st)) return rate_fail();
      continue;
    }
    if (++counted > kRateWaitEntriesMax) return rate_fail();
    auto parsed = entry_name(name);
    if (!parsed || !hash_ok(parsed->hash)) return rate_fail();
    const bool known = load.merged.contains(parsed->hash);
    if (!known && load.merged.size() >= kRateWaitAccountsMax) return rate_fail();
    if (look(path, st) != Look::kFound || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return rate_fail();
    auto bytes = file_read(path);
    if (!bytes) return rate_fail();
    auto snapshot = rate_wait_envelope_read(*bytes, parsed->hash);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (known) {
      auto merged = market::market_rate_holds_apply(load.merged[parsed->hash], *snapshot);
      if (!merged) return rate_fail();
      load.merged[parsed->hash] = std::move(*merged);
    } else {
      load.merged.emplace(parsed->hash, *snapshot);
    }
    if (parsed->pending)
      load.pending_files.push_back({path, std::move(*bytes), std::move(*snapshot)});
    else
      load.committed.insert_or_assign(parsed->hash, std::move(*snapshot));
  }
  return load;
}

base::Result<fs::path> rate_wait_account_path(const RateWaitStore& store, std::string_view account_hash) {
  if (!hash_ok(account_hash) || !store.folder().is_absolute()) return rate_fail();
  return store.folder() / (std::string(account_hash) + ".json");
}

base::Result<base::PendingFile> rate_wait_pending_write(const RateWaitStore& store, const RateWaitGuard&,
                                                        const RateSnapshot& snapshot) {
  if (!market::rate_snapshot_check(snapshot)) return rate_fail();
  if (!store.folder_.is_absolute() || !base::create_private_folders(store.folder_)) return rate_fail();
  const std::string text = rate_wait_envelope_text(snapshot);
  if (text.empty() || text.size() > kRateWaitFileMax) return rate_fail();
  auto pending =
      base::PendingFile::create(store.folder_, "rate-" + snapshot.account_hash + "-", 12, ".pending", text, store.random_);
  if (!pending) return rate_fail();
  return std::move(*pending);
}

base::Status rate_wait_store_merge_commit(const RateWaitStore& store, const RateWaitGuard& guard,
                                          const RateSnapshot& snapshot, const RateWaitLoad& load) {
  RateSnapshot candidate = snapshot;
  if (auto held = load.merged.find(snapshot.account_hash); held != load.merged.end()) {
    auto merged = market::market_rate_holds_apply(held->second, snapshot);
    if (!merged) return rate_fail();
    candidate = std::move(*merged);
  } else if (load.merged.size() >= kRateWaitAccountsMax) {
    return rate_fail();
  }
  if (auto file = load.committed.find(candidate.account_hash);
      file != load.committed.end() && file->second == candidate)
    return {};
  auto path = rate_wait_account_path(store, candidate.account_hash);
  if (!path) return std::unexpected(path.error());
  auto pending = rate_wait_pending_write(store, guard, candidate);
  if (!pending) return std::unexpected(pending.error());
  return pending_rename(*pending, *path);
}

// ---- operations for callers ----

base::Status rate_wait_store_record(RateWaitStore& store, market::MarketStore& market, const RateSnapshot& snapshot) {
  return guarded_op([&]() -> base::Status {
    if (!market::rate_snapshot_check(snapshot)) return rate_fail();
    auto guard = rate_wait_store_lock(store);
    // The market store takes the snapshot even when the files are out of reach; the
    // caller keeps its event and records it again later, which the merge makes harmless.
    const bool stored = market::market_rate_record(market, snapshot).has_value();
    if (!guard) return rate_fail();
    auto load = rate_wait_store_load(store, *guard);
    if (!load) return rate_fail();
    auto filed = rate_wait_store_merge_commit(store, *guard, snapshot, *load);
    if (!stored || !filed) return rate_fail();
    return {};
  });
}

base::Status rate_wait_store_read(RateWaitStore& store, market::MarketStore& market) {
  return guarded_op([&]() -> base::Status {
    auto guard = rate_wait_store_lock(store);
    if (!guard) return rate_fail();
    auto load = rate_wait_store_load(store, *guard);
    if (!load) return rate_fail();
    RateSnapshotMap joined = load->merged;
    auto listed = market::market_rate_accounts_list(market);
    if (!listed) return rate_fail();
    for (RateSnapshot& stored : *listed) {
      auto held = joined.find(stored.account_hash);
      if (held == joined.end()) {
        joined.emplace(stored.account_hash, std::move(stored));
        continue;
      }
      auto merged = market::market_rate_holds_apply(held->second, stored);
      if (!merged) return rate_fail();
      held->second = std::move(*merged);
    }
    if (joined.size() > kRateWaitAccountsMax) return rate_fail();
    bool failed = false;
    for (const auto& [hash, state] : joined) {
      auto stored = market::market_store_rate_snapshot(market, hash);
      if ((!stored || *stored != state) && !market::market_rate_record(market, state)) failed = true;
      if (!rate_wait_store_merge_commit(store, *guard, state, *load)) failed = true;
    }
    if (failed) return rate_fail();
    // Both copies now hold every pending file's state: delete them, each only while
    // it still holds the bytes the load read.
    for (const auto& pending : load->pending_files) {
      struct stat st {};
      if (look(pending.path, st) != Look::kFound || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return rate_fail();
      auto bytes = file_read(pending.path);
      if (!bytes || *bytes != pending.bytes || ::unlink(pending.path.c_str()) != 0) return rate_fail();
    }
    return {};
  });
}

base::Result<RateWaitPrepared> rate_wait_store_update(RateWaitStore& store, const RateSnapshot& expected,
                                                      const RateSnapshot& next) {
  return guarded_op([&]() -> base::Result<RateWaitPrepared> {
    if (!market::rate_snapshot_check(next) || next.indefinite || next.unknown_recheck_at) return rate_fail();
    auto guard = rate_wait_store_lock(store);
    if (!guard) return rate_fail();
    auto load = rate_wait_store_load(store, *guard);
    if (!load || !load->pending_files.empty()) return rate_fail();
    if (!market::rate_snapshot_check(expected)) return rate_fail();
    auto held = load->merged.find(expected.account_hash);
    const bool known = held != load->merged.end();
    RateSnapshot current = known ? held->second : *market::rate_snapshot_empty(expected.account_hash);
    if (current != expected || next.account_hash != expected.account_hash) return rate_fail();
    if (known && (current.indefinite || current.known_until != next.known_until || current.strikes != next.strikes))
      return rate_fail();
    auto path = rate_wait_account_path(store, expected.account_hash);
    if (!path) return std::unexpected(path.error());
    if (!known && !next.known_until) return RateWaitPrepared{std::move(*path), std::move(*guard), std::nullopt};
    if (!known && load->merged.size() >= kRateWaitAccountsMax) return rate_fail();
    auto pending = rate_wait_pending_write(store, *guard, next);
    if (!pending) return std::unexpected(pending.error());
    return RateWaitPrepared{std::move(*path), std::move(*guard), std::move(*pending)};
  });
}

base::Status rate_wait_prepared_commit(RateWaitPrepared& prepared) {
  return guarded_op([&]() -> base::Status {
    if (!prepared.pending) return {};
    auto renamed = pending_rename(*prepared.pending, prepared.account_path);
    prepared.pending.reset();
    return renamed;
  });
}

}  // namespace nivra::app
