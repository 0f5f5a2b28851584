#pragma once
// The data-protection layer: seals small secrets to the current user of this
// machine. A sealed blob opens only for the same user's key and the same
// label and entropy (both bound as associated data), so a blob copied under
// another scope, user or machine does not open. Inputs and outputs are 1 to
// 32,768 bytes; any failure is ACCOUNT_STORAGE without detail.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::app::platform {

inline constexpr std::size_t kSealMaxBytes = 32768;

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual nivra::base::Result<std::string> seal(std::string_view plain, std::string_view entropy) const = 0;
  virtual nivra::base::Result<std::string> unseal(std::string_view sealed, std::string_view entropy) const = 0;
};

// The sealer of the current user: AES-256-GCM under a 32-byte key kept in
// `key_file` (created 0600 with its folder 0700 on first use; a key file that
// is not a regular 32-byte file of this user with mode 0600 is refused).
std::unique_ptr<DataProtection> data_protection_user(std::filesystem::path key_file);

// Where the user's key lives: $XDG_CONFIG_HOME (else ~/.config) /
// nivra-stoneleaf/seal-key, outside the data folder that backups and
// diagnostics copy.
std::filesystem::path data_protection_default_key_file();

// Overwrites the text's bytes with zeros (not optimised away) and empties it.
void secure_wipe(std::string& text) noexcept;

}  // namespace nivra::app::platform
