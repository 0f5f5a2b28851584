#pragma once
// What the read request step's tests share: a rate recorder that keeps what it
// is given, the credential of the fake marketplace's test account, and the check
// of a failure the step made.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <fstream>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "market_read/read_rate_event.hpp"
#include "market_read/request_step.hpp"

namespace nivra::app::testing {

inline constexpr const char* kReadUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36";

struct RateEvents final : ReadRateRecorder {
  std::vector<ReadRateEvent> events;
  void record(const ReadRateEvent& event) noexcept override { events.push_back(event); }
};

// The test identity every step test reads with: its account digest is 64 "b".
inline ReadIdentity read_test_identity() {
  return {.key = std::string(64, 'a'),
          .generation = 1,
          .account_digest = std::string(64, 'b'),
          .driver_digest = std::string(64, 'd'),
          .credential_digest = std::string(64, 'c')};
}

// The fake account's credential with `token` and `device_id`.
inline BrowserCredential read_test_credential(const std::string& token, const std::string& device_id,
                                              std::string user_agent = kReadUserAgent) {
  return {.authorization = "Bearer " + token,
          .device_id = device_id,
          .user_agent = std::move(user_agent),
          .digest = std::string(64, 'c')};
}

// Header sets as (lower-case name, value) pairs: the one the step builds, and
// the one a request in the fake's log carried (its Host left out).
using HeaderSet = std::multiset<std::pair<std::string, std::string>>;
template <class Headers>
HeaderSet header_set_of(const Headers& headers) {
  HeaderSet out;
  for (const auto& h : headers) {
    std::string name = h.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.insert({name, h.value});
  }
  return out;
}
template <class Json>
HeaderSet header_set_sent(const Json& request) {
  HeaderSet out;
  for (const auto& h : request["headerList"])
    if (h[0] != "host") out.insert({h[0].template get<std::string>(), h[1].template get<std::string>()});
  return out;
}

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A failure made by the step: its code, class and status, the test identity's
// account, and no stage or request yet.
inline void expect_step_failure(const ReadResult<std::string>& r, ChromeFailureKind code, ReadClass read_class,
                                std::uint16_t status) {
  ASSERT_FALSE(r) << "body: " << r->substr(0, 80);
  EXPECT_EQ(r.error().code, code) << chrome_failure_code(r.error().code);
  EXPECT_EQ(r.error().read_class, read_class) << read_class_text(r.error().read_class);
  EXPECT_EQ(r.error().status, status);
  EXPECT_EQ(r.error().account, std::string(64, 'b'));
  EXPECT_EQ(r.error().stage, ReadStage::kNone);
  EXPECT_EQ(r.error().request, "none");
}

}  // namespace nivra::app::testing
