#pragma once
// The sign-in flow: the body of every connection operation. It holds the
// session holder for its whole run, signs the member in, prepares the
// controlled browser on the member's and account's profile, signs the
// marketplace account in (or leaves it to the user), verifies it, saves or
// deletes the sealed saved account, and commits the outcome into the status.
// Failures of the sign-in itself land in the committed status's errorCode;
// only CONNECTION_INTERNAL, CONNECTION_CANCELLED and ACCOUNT_STORAGE are errors.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connection.hpp"

namespace nivra::app {

enum class ConnectionKind { member_login, kream_login, naver_open, chrome_open, verify };

struct ConnectionRequest {
  ConnectionKind kind = ConnectionKind::verify;
  std::optional<bool> remember;
  bool use_saved = false;
  std::string username;
  std::string password;
};

// Runs the operation that `ticket` began and answers the view of `workspace`.
// `login_submitted` is set once the marketplace form was submitted.
nivra::base::Result<ConnectionStatus> connection_signin(const std::shared_ptr<ConnectionState>& state,
                                                        std::uint64_t ticket, std::string_view workspace,
                                                        const ConnectionRequest& request,
                                                        std::atomic<bool>& login_submitted, bool interactive);

// The flow of the operation that `guard` began, as a command body runs it: the
// work lock is released as soon as the flow returns, and a flow that throws
// disconnects and answers CONNECTION_INTERNAL.
nivra::base::Result<ConnectionStatus> connection_signin_guarded(const std::shared_ptr<ConnectionState>& state,
                                                                WorkLockGuard& guard, std::string_view workspace,
                                                                const ConnectionRequest& request,
                                                                std::atomic<bool>& login_submitted, bool interactive);

// The browser profile name of a member (its hash, or empty) and an account
// part: a version-4-shaped UUID text taken from a SHA-256, so the same pair
// always gets the same profile.
std::string kream_profile_dir_name(std::string_view member_hash, std::string_view account_part);
// The account part of a marketplace username: trimmed and lowercased.
std::string kream_profile_account_part(std::string_view username);
// The account part used before any account is known.
std::string kream_profile_pending_part();

}  // namespace nivra::app
