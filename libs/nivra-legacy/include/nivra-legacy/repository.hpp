#pragma once
// legacy.sqlite3: the ledger's one store file. Three openers hand out a LegacyStore only
// after the file's identity marks, table groups, column sets, table definitions and
// content limits pass; the read-write openers create a missing file at version 6 and
// move versions 1 to 5 to 6 in one write transaction, so a file is either left as it
// was or upgraded whole. Every ledger write ends through ledger_tx_commit with the
// handle's CommitGuard.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

// The caller's hook at COMMIT (see base::CommitGuard): it makes its own checks and then
// commits or refuses; either way the transaction is finished. Shared by the handle and
// the guard's creator.
using LedgerCommitGuard = std::shared_ptr<base::CommitGuard>;

// What the overlay apply last verified on this handle (defined with the apply).
struct OverlayApplyMemo;

// An open handle: the connection, the caller's guard (may be empty) and whether the
// ledger's readers apply the manual layer. One thread at a time; closed when dropped.
class LegacyStore {
 public:
  LegacyStore(std::unique_ptr<base::Db> db, LedgerCommitGuard guard, bool manual_layer)
      : db_(std::move(db)), guard_(std::move(guard)), manual_layer_(manual_layer) {}
  base::Db& db() { return *db_; }
  const LedgerCommitGuard& guard() const { return guard_; }
  bool manual_layer() const { return manual_layer_; }
  void set_guard(LedgerCommitGuard guard) { guard_ = std::move(guard); }
  // The overlay apply's memo of the scope it last wrote; empty when none is trusted.
  std::shared_ptr<OverlayApplyMemo>& overlay_memo() { return overlay_memo_; }

 private:
  std::unique_ptr<base::Db> db_;
  LedgerCommitGuard guard_;
  bool manual_layer_;
  std::shared_ptr<OverlayApplyMemo> overlay_memo_;
};

// The verified open, for operations acting for a signed-in member.
LedgerResult<LegacyStore> legacy_store_open(const std::string& path, LedgerCommitGuard guard);
// The create-or-upgrade open, without guard or verification.
LedgerResult<LegacyStore> legacy_store_open_create(const std::string& path);
// The routine behind both. With `verify`: the application id is read again under the
// write lock, a version-6 file gets the manual layer's state check and the fixed-table
// verification instead of the create steps, and the handle applies the manual layer.
LedgerResult<LegacyStore> legacy_store_open_inner(const std::string& path, LedgerCommitGuard guard, bool verify);
// Opens an existing file read-only (versions 4 to 6) and checks it inside one read
// transaction, which it hands to the guard's commit. Never creates or upgrades.
LedgerResult<LegacyStore> legacy_store_open_reader(const std::string& path, LedgerCommitGuard guard);
// The store with `guard` in place of its previous one.
LegacyStore legacy_store_with_guard(LegacyStore store, LedgerCommitGuard guard);

// Checks, inside the caller's transaction, that an open handle is a ledger store at
// version 4, 5 or 6 with the tables that version needs. TARGET_NOT_STONELEAF otherwise.
LedgerStatus ledger_store_identity_check(LegacyStore& store);

// Commits a ledger write: through the guard when there is one (its refusal returned as
// it is), else a plain COMMIT whose failure is STORAGE_ERROR.
LedgerStatus ledger_tx_commit(const LedgerCommitGuard& guard, base::Tx& tx);

// Begins a ledger write ("BEGIN IMMEDIATE"); STORAGE_ERROR when the lock is not had
// within the busy timeout.
LedgerResult<base::Tx> ledger_tx_begin(LegacyStore& store);

// The busy timeout of every ledger connection.
inline constexpr int kLedgerBusyTimeoutMs = 500;

// Single-row reads offered to the other ledger modules; none when there is no row.
LedgerResult<std::optional<std::int64_t>> legacy_scope_revision_row(LegacyStore& store, const std::string& scope_key);
LedgerResult<std::optional<std::int64_t>> overlay_scope_revision_row(LegacyStore& store,
                                                                     const std::string& scope_key);

}  // namespace nivra::legacy
