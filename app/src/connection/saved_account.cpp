#include "connection/saved_account.hpp"

#include <sys/stat.h>

#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/hex.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

namespace fs = std::filesystem;
using nivra::base::Db;

constexpr std::int64_t kApplicationId = 1312899889;  // "NAC1"
constexpr std::uintmax_t kFileCap = 1048576;
constexpr std::int64_t kRowCap = 32;
// The label bound into every seal of this store (36 ASCII characters).
constexpr std::string_view kSealLabel = "nivra.stoneleaf.saved.accounts.seal1";
static_assert(kSealLabel.size() == 36);
constexpr std::string_view kCreateBatch =
    "BEGIN IMMEDIATE; PRAGMA application_id=1312899889; PRAGMA user_version=1; CREATE TABLE accounts(scope TEXT "
    "PRIMARY KEY,sealed BLOB NOT NULL); COMMIT;";

auto storage() { return std::unexpected(nivra::base::Error{"ACCOUNT_STORAGE", {}}); }
auto code(std::string_view c) { return std::unexpected(nivra::base::Error{std::string(c), {}}); }

std::string entropy_of(std::string_view scope) { return std::string(kSealLabel) + ":" + std::string(scope); }

// Quotation mark and backslash escaped, nothing else (the check keeps controls out).
std::string record_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// nullopt: absent (create false and no file).
nivra::base::Result<std::optional<Db>> store_open(const fs::path& path, bool create) {
  if (create) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return storage();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
      if (!nivra::base::create_private_folders(dir)) return storage();
    } else if (!S_ISDIR(st.st_mode)) {
      return storage();
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return storage();
    if (!create) return std::optional<Db>();
  } else if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kFileCap) {
    return storage();
  }
  nivra::base::SqliteOpenOptions options;
  options.mode = create ? nivra::base::SqliteOpenMode::kReadWriteCreate : nivra::base::SqliteOpenMode::kReadOnly;
  auto db = Db::open(path.string(), options);
  if (!db || !db->set_busy_timeout(250)) return storage();
  auto app_id = db->query_i64("PRAGMA application_id");
  if (!app_id || !*app_id) return storage();
  if (create && **app_id == 0) {
    auto tables = db->query_i64("SELECT count(*) FROM sqlite_master WHERE type='table'");
    if (!tables || !*tables || **tables != 0) return storage();
    if (!db->exec_batch(kCreateBatch)) return storage();
  } else if (**app_id != kApplicationId) {
    return storage();
  }
  auto version = db->query_i64("PRAGMA user_version");
  if (!version || !*version || **version != 1) return storage();
  return std::optional<Db>(std::move(*db));
}

using nivra::base::JsonReader;
using nivra::base::MemberPresence;

struct SealedRecord {
  std::uint64_t version = 0;
  std::string scope;
  SavedCredentials credentials;
};

constexpr nivra::base::RecordMember<SavedCredentials> kCredentialsMembers[] = {
    {"username", MemberPresence::kRequired,
     [](JsonReader& r, SavedCredentials& c) { return nivra::base::json_read_into(r, c.username); }},
    {"password", MemberPresence::kRequired,
     [](JsonReader& r, SavedCredentials& c) { return nivra::base::json_read_into(r, c.password); }},
};
constexpr nivra::base::RecordSpec<SavedCredentials> kCredentials{"Credentials", kCredentialsMembers, {}};

constexpr nivra::base::RecordMember<SealedRecord> kSealedRecordMembers[] = {
    {"version", MemberPresence::kRequired,
     [](JsonReader& r, SealedRecord& s) { return nivra::base::json_read_into(r, s.version); }},
    {"scope", MemberPresence::kRequired,
     [](JsonReader& r, SealedRecord& s) { return nivra::base::json_read_into(r, s.scope); }},
    {"credentials", MemberPresence::kRequired,
     [](JsonReader& r, SealedRecord& s) { return nivra::base::json_read_record(r, kCredentials, s.credentials); }},
};
// Each member exactly once, no other member (the object or the positional array form).
constexpr nivra::base::RecordSpec<SealedRecord> kSealedRecord{"Record", kSealedRecordMembers, {}};

}  // namespace

nivra::base::Result<std::string> saved_account_scope(std::string_view workspace,
                                                     std::optional<std::string_view> member_hash) {
  if (!nivra::base::workspace_known(workspace)) return storage();
  if (!member_hash) return "member:" + std::string(workspace);
  if (!nivra::base::is_lower_hex(*member_hash, 64)) return storage();
  return "kream:" + std::string(workspace) + ":" + std::string(*member_hash);
}

bool saved_credentials_check(const SavedCredentials& c) {
  return nivra::base::non_blank(c.username) && c.username.size() <= 256 && nivra::base::char_count(c.username) &&
         nivra::base::free_of_controls(c.username) && !c.password.empty() && c.password.size() <= 4096 &&
         nivra::base::char_count(c.password) && nivra::base::free_of_controls(c.password);
}

nivra::base::Result<std::optional<SavedCredentials>> saved_account_read(const platform::DataProtection& sealer,
                                                                       const fs::path& store, std::string_view scope) {
  auto db = store_open(store, false);
  if (!db) return std::unexpected(db.error());
  if (!*db) return std::optional<SavedCredentials>();
  auto stmt = (*db)->prepare("SELECT sealed FROM accounts WHERE scope=?1");
  if (!stmt || !stmt->bind({nivra::base::Param(scope)})) return storage();
  auto row = stmt->step();
  if (!row) return storage();
  if (!*row) return std::optional<SavedCredentials>();
  auto sealed = stmt->blob(0, platform::kSealMaxBytes);
  if (!sealed) return storage();
  auto plain = sealer.unseal(*sealed, entropy_of(scope));
  if (!plain) return storage();
  auto record = nivra::base::json_read_record_text(*plain, kSealedRecord);
  platform::secure_wipe(*plain);
  if (!record) return storage();
  if (record->version != 1 || record->scope != scope || !saved_credentials_check(record->credentials)) {
    platform::secure_wipe(record->credentials.password);
    return storage();
  }
  return std::optional<SavedCredentials>(std::move(record->credentials));
}

nivra::base::Status saved_account_write(const platform::DataProtection& sealer, const fs::path& store,
                                        std::string_view scope, SavedCredentials credentials) {
  struct Wipe {
    std::string& text;
    ~Wipe() { platform::secure_wipe(text); }
  } wipe_password{credentials.password};
  if (!saved_credentials_check(credentials)) return storage();
  std::string json = "{\"version\":1,\"scope\":" + record_text(scope) + ",\"credentials\":{\"username\":" +
                     record_text(credentials.username) + ",\"password\":" + record_text(credentials.password) + "}}";
  auto sealed = sealer.seal(json, entropy_of(scope));
  platform::secure_wipe(json);
  if (!sealed) return std::unexpected(sealed.error());
  auto db = store_open(store, true);
  if (!db) return std::unexpected(db.error());
  Db& conn = **db;
  auto rows = conn.query_i64("SELECT count(*) FROM accounts");
  if (!rows || !*rows) return storage();
  if (**rows >= kRowCap) {
    auto exists = conn.query_i64("SELECT EXISTS(SELECT 1 FROM accounts WHERE scope=?1)", {nivra::base::Param(scope)});
    if (!exists || !*exists || **exists != 1) return storage();
  }
  if (!conn.exec("INSERT INTO accounts(scope,sealed) VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET "
                 "sealed=excluded.sealed",
                 {nivra::base::Param(scope), nivra::base::Param::blob(*sealed)}))
    return storage();
  return {};
}

nivra::base::Status saved_account_delete(const fs::path& store, std::string_view scope) {
  std::error_code ec;
  if (!fs::exists(store, ec) || ec) return {};
  auto db = store_open(store, true);
  if (!db) return std::unexpected(db.error());
  if (!(*db)->exec("DELETE FROM accounts WHERE scope=?1", {nivra::base::Param(scope)})) return storage();
  return {};
}

nivra::base::Result<SavedCredentials> signin_credentials(const platform::DataProtection& sealer,
                                                         const fs::path& store, std::string_view scope,
                                                         std::string_view username, std::string_view password,
                                                         bool use_saved) {
  if (!use_saved) {
    SavedCredentials typed{std::string(username), std::string(password)};
    if (!saved_credentials_check(typed)) {
      platform::secure_wipe(typed.password);
      return code("MEMBER_INVALID_INPUT");
    }
    return typed;
  }
  if (!password.empty()) return storage();
  auto saved = saved_account_read(sealer, store, scope);
  if (!saved) return std::unexpected(saved.error());
  if (!*saved || (*saved)->username != username) {
    if (*saved) platform::secure_wipe((*saved)->password);
    return code("ACCOUNT_NOT_SAVED");
  }
  return std::move(**saved);
}

std::optional<std::string> saved_account_read_scope(const platform::DataProtection& sealer, const fs::path& store,
                                                    std::string_view workspace,
                                                    std::optional<std::string_view> member_hash) {
  auto scope = saved_account_scope(workspace, member_hash);
  if (!scope) return std::nullopt;
  auto saved = saved_account_read(sealer, store, *scope);
  if (!saved || !*saved) return std::nullopt;
  platform::secure_wipe((*saved)->password);
  return (*saved)->username;
}

}  // namespace nivra::app
