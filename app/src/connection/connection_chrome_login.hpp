#pragma once
// The marketplace sign-in steps that run in the controlled browser, as the
// sign-in flow receives them (MarketLoginSteps in connection.hpp).
#include <nlohmann/json_fwd.hpp>

#include "connection/connection.hpp"

namespace nivra::app {

// The steps for `state`'s browser (they hold it weakly and read its origin
// table). A step this build does not carry is left empty; the flow then ends
// that operation with CONNECTION_INTERNAL. What they do:
// - login_click: the e-mail login. Refuses a second submission in one driver
//   session (CHROME_LOGIN_ALREADY_SUBMITTED, nothing sent) and bad input
//   (CHROME_LOGIN_INPUT_INVALID, nothing sent); fills /login/email (each field
//   typed until its length reads back, at most 3 times), falls back to the
//   session already signed in when the form is missing (outcome 2 for the
//   profile's own account, CHROME_IDENTITY_CHANGED after clearing another
//   account's login cookies), then clicks the button once: outcome 0, or
//   CHROME_LOGIN_SUBMISSION_UNKNOWN when the click fails in any way but a cancel.
// - reuse_check: captures the browser credential (cookies and user agent),
//   asks the marketplace API who it is, captures again and binds the account
//   to the session; writes the profile's account marker within 180 s of a
//   submission; closes the browser on the failures that make it unusable.
// - capture_after_login: CHROME_LOGIN_REQUIRED while the page is the login
//   or Naver page, CHROME_LOGIN_PAGE_CHANGED off the marketplace.
//
// `waits` is the clock and sleep of the steps' own waits (the 7 s form wait,
// the 10 s binding wait, the credential polls); tests give a clock that the
// sleep moves on.
struct LoginWaits {
  const base::MonotonicClock* clock = &base::system_monotonic_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
};
MarketLoginSteps market_login_steps(const std::shared_ptr<ConnectionState>& state, LoginWaits waits = {});

// The account marker of a browser profile: the 64 lowercase hex characters
// of the account that signed in there; none unless it is a plain file of
// exactly that.
std::optional<std::string> profile_account_marker_read(const std::filesystem::path& profile_dir);

// The URL tests of the login: an https page of the marketplace web host with
// exactly `path` and no query or fragment; the Naver authorize page.
bool market_url_is_page(const OriginTable& origins, std::string_view url, std::string_view path);
bool market_url_is_naver_authorize(const OriginTable& origins, std::string_view url);
}  // namespace nivra::app
