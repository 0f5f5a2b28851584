// The product_photo command and its self-check fixture: the strict request, the
// answers without a binding, and with a binding against the fake image host a
// photo whose URL the search recorded, answered from memory the second time.
#include "product/photo_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/chrome_test_support.hpp"
#include "connection/connection_binding.hpp"
#include "fake_peers_process.hpp"
#include "product/photo_url_cache.hpp"

namespace nivra::app {
namespace {

using nivra::fakes::shared_fake_peers;
using nlohmann::json;

TEST(PhotoCommand, TheRequestIsReadStrictly) {
  const std::pair<const char*, bool> payloads[] = {
      {R"({"workspace":"lab-main","productId":"101"})", true},
      {R"({"workspace":"lab-alt","productId":"101","refresh":true,"size":"small","cacheOnly":true})", true},
      {R"(["lab-stress","101"])", true},
      {R"(["lab-main","101",false,"small",true])", true},
      {R"(["lab-main","101",false,"small",true,1])", false},
      {R"(["lab-main"])", false},
      {R"({"workspace":"lab-main","productid":"101"})", false},
      {R"({"workspace":"lab-main","productId":"101","extra":1})", false},
      {R"({"workspace":"lab-other","productId":"101"})", false},
      {R"({"workspace":"lab-main","productId":"0101"})", false},
      {R"({"workspace":"lab-main","productId":101})", false},
      {R"({"workspace":"lab-main","productId":"101","size":"medium"})", false},
      {"null", false},
  };
  for (const auto& [payload, ok] : payloads) {
    auto request = photo_request_parse(payload);
    EXPECT_EQ(request.has_value(), ok) << payload;
    if (!request) {
      EXPECT_EQ(request.error().code, "IMAGE_INVALID_INPUT") << payload;
    }
  }
  auto full = photo_request_parse(R"(["lab-main","101",true,"small",true])").value();
  EXPECT_TRUE(full.refresh && full.cache_only && full.size == PhotoSize::kSmall);
  EXPECT_EQ(photo_request_parse(R"({"workspace":"lab-main","productId":"9"})")->size, PhotoSize::kLarge);
}

std::string code_of(const base::Result<std::string>& reply) { return reply ? "ok" : reply.error().code; }

TEST(PhotoCommand, WithoutABindingOnlyTheLargeMemoryAnswersAndTheFixturePlantsIt) {
  PhotoMemory memory;
  const WebviewSelfcheck normal_run(std::nullopt);
  testing::TempDir dir;
  const WebviewSelfcheck selfcheck_run(dir.path);
  auto connection = connection_state_new(dir.path / "connection", dir.path / "market.sqlite3", true);
  const std::string request = R"({"workspace":"lab-main","productId":"7","size":"small"})";

  EXPECT_EQ(code_of(product_photo(std::nullopt, memory, connection, request)), "IMAGE_NOT_FOUND");
  EXPECT_EQ(code_of(product_photo_selfcheck_fixture(std::nullopt, normal_run, memory)), "IMAGE_INVALID_INPUT");
  ASSERT_EQ(product_photo_selfcheck_fixture(std::nullopt, selfcheck_run, memory), "null");
  auto reply = product_photo(std::nullopt, memory, connection, request);
  ASSERT_TRUE(reply) << reply.error().code;
  const json photo = json::parse(*reply);
  EXPECT_EQ(photo["productId"], "7");
  EXPECT_EQ(photo["width"], 512);
  EXPECT_EQ(photo["height"], 341);
  EXPECT_TRUE(photo["dataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(code_of(product_photo(std::nullopt, memory, connection, R"({"workspace":"lab-main","productId":"07"})")),
            "IMAGE_INVALID_INPUT");
}

// A connection that counts as signed in (no browser), with its data directory.
struct Bound {
  testing::TempDir dir;
  std::shared_ptr<ConnectionState> state = connection_state_new(dir.path / "connection", dir.path / "market.sqlite3", false);
  PhotoMemory memory;
  CommandAuth auth;
  Bound() {
    photo_origins_set(origin_table_from_settings_file(shared_fake_peers().settings_file()).value());
    connection_state_set_data_dir(*state, dir.path);
    BoundIdentity identity{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'),
                           std::string(64, 'e')};
    state->holder_backed_for_tests = identity;
    {
      auto s = state->status.lock_any();
      s->member_verified = s->chrome_running = s->account_verified = true;
      s->checked_at = 1;
      s->phase = "identityVerified";
      s->bound_identity = identity;
    }
    auto binding = connection_admission_check(state, std::string_view("lab-main"));
    if (binding) auth = *binding;
  }
  base::Result<std::string> photo(const json& request) { return product_photo(auth, memory, state, request.dump()); }
  std::filesystem::path urls() const { return dir.path / kPhotoUrlStoreFile; }
};

int image_requests() {
  int n = 0;
  for (const auto& entry : shared_fake_peers().log()) n += entry["host"] == "kream-phinf.localhost";
  return n;
}

TEST(PhotoCommand, ARecordedUrlIsFetchedOnceThenAnsweredFromMemory) {
  Bound b;
  ASSERT_TRUE(b.auth);
  const std::string image = shared_fake_peers().origin("image");
  product_photo_url_upsert(b.urls(), {{"101", image + "/images/products/101.png?type=l"}}, true);
  const json request{{"workspace", "lab-main"}, {"productId", "101"}, {"size", "small"}};

  shared_fake_peers().clear_log();
  auto first = b.photo(request);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(json::parse(*first), (json{{"productId", "101"}, {"dataUrl", json::parse(*first)["dataUrl"]},
                                        {"width", 192}, {"height", 128}}));
  EXPECT_TRUE(first->starts_with(R"({"productId":"101","dataUrl":"data:image/png;base64,)"));
  EXPECT_EQ(image_requests(), 1);
  EXPECT_EQ(b.photo(request), first);
  EXPECT_EQ(image_requests(), 1);

  // Nothing known: no download, and (no browser lookup in this build) not found.
  for (bool cache_only : {true, false}) {
    auto unknown = b.photo({{"workspace", "lab-main"}, {"productId", "102"}, {"cacheOnly", cache_only}});
    EXPECT_EQ(code_of(unknown), "IMAGE_NOT_FOUND");
  }
  EXPECT_EQ(image_requests(), 1);
}

TEST(PhotoCommand, ADeadRecordedUrlIsDeletedAndAChangedConnectionRefused) {
  Bound b;
  ASSERT_TRUE(b.auth);
  const std::string image = shared_fake_peers().origin("image");
  product_photo_url_upsert(b.urls(), {{"103", image + "/images/products/103.png?type=l"}}, true);
  shared_fake_peers().scenario("image-full", "404");
  EXPECT_EQ(code_of(b.photo({{"workspace", "lab-main"}, {"productId", "103"}})), "IMAGE_NOT_FOUND");
  shared_fake_peers().scenario("image-full", "default");
  EXPECT_EQ(product_photo_url_get(b.urls(), "103"), std::nullopt);

  // Eight calls running: the ninth is refused at its admission.
  {
    std::vector<PhotoSlot> running;
    for (int i = 0; i < 8; ++i) running.push_back(b.memory.request_slot_take().value());
    EXPECT_EQ(code_of(b.photo({{"workspace", "lab-main"}, {"productId", "103"}})), "IMAGE_BUSY");
  }
  b.state->status.lock_any()->account_verified = false;
  EXPECT_EQ(code_of(b.photo({{"workspace", "lab-main"}, {"productId", "103"}})), "AUTH_REQUIRED");
}

}  // namespace
}  // namespace nivra::app
