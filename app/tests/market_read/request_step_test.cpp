#include "market_read/request_step.hpp"

#include <gtest/gtest.h>

#include "browser/chrome_session.hpp"

namespace na = nivra::app;
using K = na::ChromeFailureKind;
using C = na::ReadClass;
using M = na::ReadPacing::Mark;
using std::chrono::seconds;

TEST(ReadStatusClass, EachStatusGetsItsCodeAndClass) {
  struct Case {
    int status;
    std::optional<na::StatusClass> want;
  };
  const Case cases[] = {
      {200, std::nullopt},
      {0, na::StatusClass{K::kTransport, C::kConnectionLost}},
      {401, na::StatusClass{K::kAuthRejected, C::k401}},
      {403, na::StatusClass{K::kAuthRejected, C::k403}},
      {429, na::StatusClass{K::kRateLimited, C::k429}},
      {500, na::StatusClass{K::kServerUnavailable, C::k5xx}},
      {599, na::StatusClass{K::kServerUnavailable, C::k5xx}},
      {201, na::StatusClass{K::kInvalidResponse, C::k2xxUnexpected}},
      {204, na::StatusClass{K::kInvalidResponse, C::k2xxUnexpected}},
      {302, na::StatusClass{K::kInvalidResponse, C::k3xxRedirect}},
      {404, na::StatusClass{K::kInvalidResponse, C::kOther4xx}},
      {199, na::StatusClass{K::kInvalidResponse, C::kOtherStatus}},
      {600, na::StatusClass{K::kInvalidResponse, C::kOtherStatus}},
  };
  for (const auto& c : cases) EXPECT_EQ(na::read_status_class(c.status), c.want) << c.status;
}

TEST(ReadPacing, MarkAndSpacingFollowTheFlagsAndPace) {
  na::ReadScope none;
  na::ReadScope collection{.collection = true};
  na::ReadScope work{.work_flow = true};
  na::ReadScope own_ask{.bid_read = true};
  na::ReadScope work_in_collection{.work_flow = true, .collection = true};
  struct Case {
    na::ReadScope scope;
    bool active;
    std::uint8_t pace;
    na::ReadPacing want;
  };
  const Case cases[] = {
      {none, false, 2, {M::kSearch, seconds(2)}},
      {collection, false, 2, {M::kSearch, seconds(2)}},  // between steps: as outside a collection
      {collection, true, 2, {M::kRequest, seconds(7)}},  // counted: the session pace value
      {collection, true, 1, {M::kRequest, seconds(2)}},
      {work, false, 2, {M::kRequest, seconds(2)}},
      {work, true, 2, {M::kRequest, seconds(10)}},       // a collection runs elsewhere
      {work_in_collection, true, 2, {M::kRequest, seconds(10)}},
      {own_ask, false, 2, {M::kRequest, seconds(10)}},
      {own_ask, false, 0, {M::kRequest, seconds(2)}},
      {none, true, 2, {M::kRequest, seconds(10)}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(na::read_pacing_choose(cases[i].scope, cases[i].active, cases[i].pace, 7), cases[i].want) << i;
  EXPECT_TRUE(na::read_is_counted(collection, true));
  EXPECT_FALSE(na::read_is_counted(work_in_collection, true));
  EXPECT_FALSE(na::read_is_counted(collection, false));
}

TEST(SessionPace, StartsAtThreeRisesToThirtyAndResetsOnClose) {
  na::ChromeSession session(na::ChromeSessionParts{});
  EXPECT_EQ(session.pace_value(), 3u);
  for (int i = 0; i < 3; ++i) session.pace_raise();
  EXPECT_EQ(session.pace_value(), 6u);
  for (int i = 0; i < 40; ++i) session.pace_raise();
  EXPECT_EQ(session.pace_value(), 30u);
  auto client = nivra::base::HttpClient::create();
  ASSERT_TRUE(client);
  *session.api_client_slot().lock_any() = na::ApiClientSlot{"https://api.example", std::make_shared<const nivra::base::HttpClient>(std::move(*client))};
  na::chrome_session_close(session);
  EXPECT_EQ(session.pace_value(), 3u);
  EXPECT_FALSE(session.api_client_slot().lock_any()->has_value());
}
