#include "connection/saved_account.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/hex.hpp"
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

// Reads {"version","scope","credentials":{"username","password"}} strictly
// (object with each member once, or the positional array form).
std::optional<std::tuple<std::int64_t, std::string, SavedCredentials>> record_parse(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  auto members = [](const nlohmann::json& v, std::initializer_list<const char*> names)
      -> std::optional<std::vector<nlohmann::json>> {
    std::vector<nlohmann::json> out;
    if (v.is_array()) {
      if (v.size() != names.size()) return std::nullopt;
      for (const auto& item : v) out.push_back(item);
      return out;
    }
    if (!v.is_object() || v.size() != names.size()) return std::nullopt;
    for (const char* name : names) {
      auto it = v.find(name);
      if (it == v.end()) return std::nullopt;
      out.push_back(*it);
    }
    return out;
  };
  // nlohmann keeps the last of repeated names; a repeat shows as fewer members than sent.
  auto outer = members(doc, {"version", "scope", "credentials"});
  if (!outer) return std::nullopt;
  const auto& version = (*outer)[0];
  if (!version.is_number_integer() || version.get<std::int64_t>() < 0 || version.get<std::int64_t>() > 255 ||
      !(*outer)[1].is_string())
    return std::nullopt;
  auto inner = members((*outer)[2], {"username", "password"});
  if (!inner || !(*inner)[0].is_string() || !(*inner)[1].is_string()) return std::nullopt;
  return std::make_tuple(version.get<std::int64_t>(), (*outer)[1].get<std::string>(),
                         SavedCredentials{(*inner)[0].get<std::string>(), (*inner)[1].get<std::string>()});
}

// A repeated member is refused: the text must hold each name exactly once.
bool names_once(const std::string& text) {
  for (std::string_view name : {"\"version\"", "\"scope\"", "\"credentials\"", "\"username\"", "\"password\""}) {
    std::size_t count = 0;
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) ++count;
    if (count > 1) return false;
  }
  return true;
}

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
  auto record = names_once(*plain) ? record_parse(*plain) : std::nullopt;
  platform::secure_wipe(*plain);
  if (!record) return storage();
  auto& [version, inner_scope, credentials] = *record;
  if (version != 1 || inner_scope != scope || !saved_credentials_check(credentials)) {
    platform::secure_wipe(credentials.password);
    return storage();
  }
  return std::optional<SavedCredentials>(std::move(credentials));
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
