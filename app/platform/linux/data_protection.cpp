#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "nivra-base/fs_atomic.hpp"

namespace nivra::app::platform {

namespace {

namespace fs = std::filesystem;

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

auto storage_failure() { return std::unexpected(nivra::base::Error{"ACCOUNT_STORAGE", {}}); }

// Reads the key, creating it when the file does not exist yet.
bool load_key(const fs::path& file, unsigned char (&key)[kKeyBytes]) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!nivra::base::create_private_folders(file.parent_path(), true)) return false;
    if (RAND_bytes(key, kKeyBytes) != 1) return false;
    const fs::path temp = file.string() + ".new";
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool written = ::write(out, key, kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(out) == 0;
    ::close(out);
    // link() refuses to replace a key another process made meanwhile; then read that one.
    const bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
    ::unlink(temp.c_str());
    OPENSSL_cleanse(key, kKeyBytes);
    if (!written) return false;
    (void)linked;
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0600 &&
            st.st_size == static_cast<off_t>(kKeyBytes) &&
            ::read(fd, key, kKeyBytes) == static_cast<ssize_t>(kKeyBytes);
  ::close(fd);
  if (!ok) OPENSSL_cleanse(key, kKeyBytes);
  return ok;
}

// The associated data: version byte, entropy length (8 bytes, big-endian), entropy.
std::string associated_data(std::string_view entropy) {
  std::string aad(1, static_cast<char>(kVersion));
  std::uint64_t n = entropy.size();
  for (int i = 7; i >= 0; --i) aad += static_cast<char>((n >> (8 * i)) & 0xFF);
  aad += entropy;
  return aad;
}

class UserSealer final : public DataProtection {
 public:
  explicit UserSealer(fs::path key_file) : key_file_(std::move(key_file)) {}

  nivra::base::Result<std::string> seal(std::string_view plain, std::string_view entropy) const override {
    if (plain.empty() || plain.size() > kSealMaxBytes) return storage_failure();
    unsigned char key[kKeyBytes];
    if (!load_key(key_file_, key)) return storage_failure();
    unsigned char nonce[kNonceBytes];
    std::string out;
    bool ok = RAND_bytes(nonce, kNonceBytes) == 1;
    if (ok) {
      out.assign(1, static_cast<char>(kVersion));
      out.append(reinterpret_cast<const char*>(nonce), kNonceBytes);
      out.resize(1 + kNonceBytes + plain.size() + kTagBytes);
      ok = crypt(true, key, nonce, entropy, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                 reinterpret_cast<unsigned char*>(out.data()) + 1 + kNonceBytes,
                 reinterpret_cast<unsigned char*>(out.data()) + 1 + kNonceBytes + plain.size());
    }
    OPENSSL_cleanse(key, kKeyBytes);
    if (!ok || out.size() > kSealMaxBytes) return storage_failure();
    return out;
  }

  nivra::base::Result<std::string> unseal(std::string_view sealed, std::string_view entropy) const override {
    if (sealed.size() <= 1 + kNonceBytes + kTagBytes || sealed.size() > kSealMaxBytes ||
        static_cast<unsigned char>(sealed[0]) != kVersion)
      return storage_failure();
    unsigned char key[kKeyBytes];
    if (!load_key(key_file_, key)) return storage_failure();
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t n = sealed.size() - 1 - kNonceBytes - kTagBytes;
    std::string plain(n, '\0');
    unsigned char tag[kTagBytes];
    std::copy(bytes + 1 + kNonceBytes + n, bytes + sealed.size(), tag);
    const bool ok = crypt(false, key, bytes + 1, entropy, bytes + 1 + kNonceBytes, n,
                          reinterpret_cast<unsigned char*>(plain.data()), tag);
    OPENSSL_cleanse(key, kKeyBytes);
    if (!ok) {
      secure_wipe(plain);
      return storage_failure();
    }
    return plain;
  }

 private:
  static bool crypt(bool encrypt, const unsigned char* key, const unsigned char* nonce, std::string_view entropy,
                    const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    const std::string aad = associated_data(entropy);
    int len = 0;
    bool ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce)
                       : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce)) == 1;
    ok = ok && (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                            static_cast<int>(aad.size()))
                        : EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                            static_cast<int>(aad.size()))) == 1;
    ok = ok && (encrypt ? EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n))
                        : EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n))) == 1;
    if (ok && encrypt) {
      ok = EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
    } else if (ok) {
      ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }

  fs::path key_file_;
};

}  // namespace

std::unique_ptr<DataProtection> data_protection_user(std::filesystem::path key_file) {
  return std::make_unique<UserSealer>(std::move(key_file));
}

std::filesystem::path data_protection_default_key_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : "/") / ".config";
  }
  return base / "nivra-stoneleaf" / "seal-key";
}

void secure_wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace nivra::app::platform
