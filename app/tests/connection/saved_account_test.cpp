// The sealed saved-accounts store and the data-protection layer under it.
#include "connection/saved_account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "nivra-base/sqlite.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path;
  Dir() {
    char tmpl[] = "/tmp/nivra-saved-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

struct Store {
  Dir dir;
  std::unique_ptr<platform::DataProtection> sealer = platform::data_protection_user(dir.path / "keys" / "seal-key");
  fs::path file = dir.path / "data" / "connection" / std::string(kSavedAccountsFile);
};

const std::string kMember = "member:lab-main";

TEST(SavedAccount, WritesReadsAndDeletesWithThePasswordNeverInTheClear) {
  Store s;
  EXPECT_FALSE(saved_account_read(*s.sealer, s.file, kMember).value().has_value());
  EXPECT_FALSE(fs::exists(s.file.parent_path()));  // a read creates nothing
  ASSERT_TRUE(saved_account_write(*s.sealer, s.file, kMember, {" seller ", "pa\"ss\\word-7781"}));
  auto back = saved_account_read(*s.sealer, s.file, kMember);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->username, " seller ");
  EXPECT_EQ((*back)->password, "pa\"ss\\word-7781");

  std::ifstream in(s.file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find("word-7781"), std::string::npos);
  EXPECT_EQ(bytes.find("seller"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((s.dir.path / "keys" / "seal-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(saved_account_delete(s.file, kMember));
  EXPECT_FALSE(saved_account_read(*s.sealer, s.file, kMember).value().has_value());
}

// A password may hold any member name; only a record that really repeats or adds a
// member, or has another version, is refused.
TEST(SavedAccount, ReadsTheSealedRecordStrictlyWhateverThePasswordHolds) {
  Store s;
  ASSERT_TRUE(saved_account_write(*s.sealer, s.file, kMember, {"\"username\"", "ab\"password\":\"x"}));
  auto back = saved_account_read(*s.sealer, s.file, kMember);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->username, "\"username\"");
  EXPECT_EQ((*back)->password, "ab\"password\":\"x");

  const std::string entropy = "nivra.stoneleaf.saved.accounts.seal1:" + kMember;
  const struct {
    std::string plain;
    bool opens;
  } kRecords[] = {
      {R"({"version":1,"scope":"member:lab-main","credentials":{"username":"u","password":"p"}})", true},
      {R"([1,"member:lab-main",["u","p"]])", true},
      {R"({"version":1,"scope":"member:lab-main","credentials":{"username":"u","password":"p","password":"q"}})",
       false},
      {R"({"version":1,"version":1,"scope":"member:lab-main","credentials":{"username":"u","password":"p"}})",
       false},
      {R"({"version":1,"scope":"member:lab-main","credentials":{"username":"u","password":"p"},"x":0})", false},
      {R"({"version":2,"scope":"member:lab-main","credentials":{"username":"u","password":"p"}})", false},
      {R"({"version":1,"scope":"member:lab-main","credentials":{"username":"u"}})", false},
      {R"({"version":1,"scope":"member:lab-main","credentials":{"username":"u","password":"p"}} 1)", false},
  };
  for (const auto& c : kRecords) {
    auto sealed = s.sealer->seal(c.plain, entropy);
    ASSERT_TRUE(sealed);
    {
      auto db = nivra::base::Db::open(s.file.string());
      ASSERT_TRUE(db && db->exec("UPDATE accounts SET sealed=?1", {nivra::base::Param::blob(*sealed)}));
    }
    auto read = saved_account_read(*s.sealer, s.file, kMember);
    EXPECT_EQ(read.has_value(), c.opens) << c.plain;
    if (c.opens && read) {
      EXPECT_EQ((*read)->password, "p");
    }
    if (!c.opens && !read) {
      EXPECT_EQ(read.error().code, "ACCOUNT_STORAGE");
    }
  }
}

TEST(SavedAccount, ARowCopiedUnderAnotherScopeOrKeyDoesNotOpen) {
  Store s;
  ASSERT_TRUE(saved_account_write(*s.sealer, s.file, kMember, {"seller", "secret-1"}));
  {
    auto db = nivra::base::Db::open(s.file.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO accounts(scope,sealed) SELECT 'member:lab-alt',sealed FROM accounts"));
  }
  EXPECT_EQ(saved_account_read(*s.sealer, s.file, "member:lab-alt").error().code, "ACCOUNT_STORAGE");
  auto other_user = platform::data_protection_user(s.dir.path / "other" / "seal-key");
  EXPECT_EQ(saved_account_read(*other_user, s.file, kMember).error().code, "ACCOUNT_STORAGE");
  EXPECT_FALSE(saved_account_read_scope(*other_user, s.file, "lab-main", std::nullopt).has_value());
}

TEST(SavedAccount, RefusesBadInputFilesAndTheThirtyThirdScope) {
  Store s;
  const struct {
    SavedCredentials credentials;
    bool ok;
  } kInputs[] = {
      {{"   ", "p"}, false},          {{std::string(257, 'u'), "p"}, false}, {{"u", ""}, false},
      {{"u", std::string(4097, 'p')}, false}, {{"u\tv", "p"}, false},       {{"u", "p\x7f"}, false},
      {{" " + std::string(254, 'u') + " ", "p"}, true},
  };
  for (const auto& c : kInputs) EXPECT_EQ(saved_credentials_check(c.credentials), c.ok) << c.credentials.username;
  EXPECT_EQ(saved_account_write(*s.sealer, s.file, kMember, {"u\tv", "p"}).error().code, "ACCOUNT_STORAGE");
  EXPECT_FALSE(fs::exists(s.file));

  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(saved_account_write(*s.sealer, s.file, "kream:lab-main:" + std::string(63, 'a') + char('a' + i % 6) +
                                                          std::to_string(i),
                                    {"u", "p"}));
  EXPECT_EQ(saved_account_write(*s.sealer, s.file, kMember, {"u", "p"}).error().code, "ACCOUNT_STORAGE");

  Store foreign;
  fs::create_directories(foreign.file.parent_path());
  {
    auto db = nivra::base::Db::open(foreign.file.string());
    ASSERT_TRUE(db && db->exec_batch("PRAGMA application_id=1312899889; PRAGMA user_version=2;"));
  }
  EXPECT_EQ(saved_account_read(*foreign.sealer, foreign.file, kMember).error().code, "ACCOUNT_STORAGE");
  EXPECT_EQ(saved_account_delete(foreign.file, kMember).error().code, "ACCOUNT_STORAGE");

  std::string upper(64, 'a');
  upper.back() = 'A';
  EXPECT_EQ(saved_account_scope("lab-main", std::string_view(upper)).error().code, "ACCOUNT_STORAGE");
  EXPECT_EQ(saved_account_scope("lab-x", std::nullopt).error().code, "ACCOUNT_STORAGE");
}

TEST(SavedAccount, SigninCredentialsUseTheSavedAccountOnlyForTheSameUsername) {
  Store s;
  ASSERT_TRUE(saved_account_write(*s.sealer, s.file, kMember, {"Seller", "secret-1"}));
  EXPECT_EQ(signin_credentials(*s.sealer, s.file, kMember, "Seller", "typed", true).error().code, "ACCOUNT_STORAGE");
  EXPECT_EQ(signin_credentials(*s.sealer, s.file, kMember, "seller", "", true).error().code, "ACCOUNT_NOT_SAVED");
  EXPECT_EQ(signin_credentials(*s.sealer, s.file, kMember, "Seller", "", true).value().password, "secret-1");
  EXPECT_EQ(signin_credentials(*s.sealer, s.file, kMember, "x", "", false).error().code, "MEMBER_INVALID_INPUT");
}

}  // namespace
}  // namespace nivra::app
