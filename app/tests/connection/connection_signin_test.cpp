// The sign-in flow through the connection commands: member sign-in against the
// fake vendor, the sealed saved account it keeps, and what it commits.
#include "connection/connection_signin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "connection/connection_commands.hpp"
#include "fake_peers_process.hpp"
#include "nivra-base/sqlite.hpp"
#include "platform/data_protection.hpp"
#include "connection/saved_account.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;
using nivra::fakes::shared_fake_peers;

constexpr std::string_view kPassword = "member-password";

struct Flow {
  fs::path root;
  std::shared_ptr<ConnectionState> state;
  Flow() {
    char tmpl[] = "/tmp/nivra-signin-XXXXXX";
    root = ::mkdtemp(tmpl);
    state = connection_state_new(root / "data" / "connection", root / "data" / "market.sqlite3", false);
    auto& fake = shared_fake_peers();
    state->member_settings = MemberSettings{fake.origin("vendor"), fake.ca_file()};
    state->sealer = platform::data_protection_user(root / "keys" / "seal-key");
  }
  ~Flow() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  nlohmann::json run(std::string_view name, const nlohmann::json& payload) {
    auto reply = connection_command(state, name, payload.dump());
    return nlohmann::json::parse(reply ? *reply : connection_error_json(reply.error().code));
  }
  static nlohmann::json login(std::string workspace, std::string password, nlohmann::json remember,
                              bool use_saved = false) {
    return {{"workspace", workspace}, {"username", "member01"}, {"password", password}, {"remember", remember},
            {"useSaved", use_saved}};
  }
  // Every file under the data folder that holds `needle`.
  std::vector<fs::path> files_holding(std::string_view needle) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / "data")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(needle) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }
};

TEST(SigninFlow, MemberLoginRemembersTheAccountSealedAndSignsInAgainFromIt) {
  Flow f;
  const auto first = f.run("connection_login", Flow::login("lab-main", std::string(kPassword), true));
  EXPECT_EQ(first["phase"], "memberReady");
  EXPECT_EQ(first["memberVerified"], true);
  EXPECT_TRUE(first["errorCode"].is_null());
  EXPECT_EQ(first["busy"], false);

  const fs::path store = f.state->connection_dir / std::string(kSavedAccountsFile);
  ASSERT_TRUE(fs::exists(store));
  EXPECT_TRUE(f.files_holding(kPassword).empty());
  const auto events = f.run("connection_diagnostics", {{"workspace", "lab-main"}});
  EXPECT_EQ(events.dump().find(kPassword), std::string::npos);
  EXPECT_EQ(events.front()["stage"], "member-login");
  EXPECT_EQ(events.back()["stage"], "completed");

  const auto again = f.run("connection_login", Flow::login("lab-main", "", nullptr, true));
  EXPECT_EQ(again["phase"], "memberReady");
  EXPECT_GT(again["generation"].get<int>(), first["generation"].get<int>());

  // The sealed row copied under lab-alt's scope does not open there.
  {
    auto db = nivra::base::Db::open(store.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO accounts(scope,sealed) SELECT 'member:lab-alt',sealed FROM accounts"));
  }
  const auto copied = f.run("connection_login", Flow::login("lab-alt", "", nullptr, true));
  EXPECT_EQ(copied["workspace"], "lab-alt");
  EXPECT_EQ(copied["errorCode"], "ACCOUNT_STORAGE");
  EXPECT_EQ(copied["memberVerified"], false);
  EXPECT_TRUE(f.files_holding(kPassword).empty());
}

TEST(SigninFlow, FailuresAreCommittedIntoTheStatusAndRememberFalseForgetsTheAccount) {
  Flow f;
  ASSERT_EQ(f.run("connection_login", Flow::login("lab-main", std::string(kPassword), true))["phase"],
            "memberReady");
  const auto wrong = f.run("connection_login", Flow::login("lab-main", "not-it", false));
  EXPECT_EQ(wrong["errorCode"], "MEMBER_AUTH_REJECTED");
  EXPECT_EQ(wrong["phase"], "disconnected");
  EXPECT_EQ(f.run("connection_login", Flow::login("lab-main", "typed", nullptr, true))["errorCode"], "ACCOUNT_STORAGE")
      << "a typed password with useSaved is refused";

  EXPECT_EQ(f.run("connection_login", Flow::login("lab-main", std::string(kPassword), false))["phase"],
            "memberReady");
  const auto forgotten = f.run("connection_login", Flow::login("lab-main", "", nullptr, true));
  EXPECT_EQ(forgotten["errorCode"], "ACCOUNT_NOT_SAVED");

  // A marketplace login needs the member: without one it commits that and starts no browser.
  const auto kream = f.run("connection_kream_login", {{"workspace", "lab-main"},
                                                      {"username", "seller@example.com"},
                                                      {"password", "x"}});
  EXPECT_EQ(kream["errorCode"], "CONNECTION_MEMBER_REQUIRED");
  EXPECT_EQ(kream["chromeRunning"], false);
}

TEST(SigninFlow, SavedAccountCommandTellsWhatIsSavedWithoutThePassword) {
  Flow f;
  auto ask = [&](std::string kind, std::string workspace = "lab-main") {
    auto reply = connection_command(f.state, "connection_saved_account",
                                    nlohmann::json({{"workspace", workspace}, {"kind", kind}}).dump());
    return reply ? *reply : connection_error_json(reply.error().code);
  };
  EXPECT_EQ(ask("member"), R"({"supported":true,"username":null,"saved":false})");
  EXPECT_EQ(ask("kream"), R"({"code":"CONNECTION_MEMBER_REQUIRED"})");
  EXPECT_EQ(ask("Kream"), R"({"code":"ACCOUNT_STORAGE"})");
  EXPECT_EQ(ask("member", "lab-x"), R"({"code":"SCOPE_MISMATCH"})");
  ASSERT_EQ(f.run("connection_login", Flow::login("lab-main", std::string(kPassword), true))["phase"],
            "memberReady");
  EXPECT_EQ(ask("member"), R"({"supported":true,"username":"member01","saved":true})");
  EXPECT_EQ(ask("kream"), R"({"supported":true,"username":null,"saved":false,"confirmed":false})");
  EXPECT_EQ(ask("kream", "lab-alt"), R"({"code":"CONNECTION_MEMBER_REQUIRED"})");
}

TEST(SigninFlow, ProfileNamesFollowMemberAndAccount) {
  const std::string member(64, 'a');
  const auto a = kream_profile_dir_name(member, kream_profile_account_part("  Seller@Example.com "));
  EXPECT_EQ(a, kream_profile_dir_name(member, kream_profile_account_part("seller@example.com")));
  EXPECT_NE(a, kream_profile_dir_name(std::string(64, 'b'), kream_profile_account_part("seller@example.com")));
  EXPECT_NE(a, kream_profile_dir_name(member, kream_profile_pending_part()));
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace nivra::app
