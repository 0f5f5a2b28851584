#pragma once
// The saved accounts store: the member and marketplace credentials the user
// asked to remember, one row per saved-account scope in
// <connection>/saved-accounts-v1.sqlite3, each row only in sealed form (the
// data-protection layer, with the scope in the associated data so a row
// copied under another scope does not open). Every failure is ACCOUNT_STORAGE
// without detail; signin_credentials adds ACCOUNT_NOT_SAVED and
// MEMBER_INVALID_INPUT. The plaintext is zeroed as soon as it was sealed or read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"
#include "platform/data_protection.hpp"

namespace nivra::app {

struct SavedCredentials {
  std::string username;
  std::string password;
};

inline constexpr std::string_view kSavedAccountsFile = "saved-accounts-v1.sqlite3";

// "member:<workspace>" or, with a member digest (64 lowercase hex),
// "kream:<workspace>:<digest>"; ACCOUNT_STORAGE for anything else.
nivra::base::Result<std::string> saved_account_scope(std::string_view workspace,
                                                     std::optional<std::string_view> member_hash);
// Username not blank, at most 256 bytes; password 1..4096 bytes; no controls.
bool saved_credentials_check(const SavedCredentials& credentials);

// The saved credentials of `scope`; none when the store or the row is absent.
nivra::base::Result<std::optional<SavedCredentials>> saved_account_read(const platform::DataProtection& sealer,
                                                                       const std::filesystem::path& store,
                                                                       std::string_view scope);
// Saves (replaces) the row of `scope`; at most 32 scopes. Zeroes the password.
nivra::base::Status saved_account_write(const platform::DataProtection& sealer, const std::filesystem::path& store,
                                        std::string_view scope, SavedCredentials credentials);
// Removes the row of `scope`; a missing store is success and stays missing.
nivra::base::Status saved_account_delete(const std::filesystem::path& store, std::string_view scope);

// The credentials a sign-in step uses: the typed ones (checked:
// MEMBER_INVALID_INPUT), or with `use_saved` the saved ones of `scope`
// (a typed password: ACCOUNT_STORAGE; none saved, or another username:
// ACCOUNT_NOT_SAVED).
nivra::base::Result<SavedCredentials> signin_credentials(const platform::DataProtection& sealer,
                                                         const std::filesystem::path& store, std::string_view scope,
                                                         std::string_view username, std::string_view password,
                                                         bool use_saved);
// The saved username of a scope, or nothing on any failure.
std::optional<std::string> saved_account_read_scope(const platform::DataProtection& sealer,
                                                    const std::filesystem::path& store, std::string_view workspace,
                                                    std::optional<std::string_view> member_hash);

}  // namespace nivra::app
