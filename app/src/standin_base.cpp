// TEMPORARY: see standin_base.hpp.
#include "standin_base.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cstring>

namespace nivra::app::standin {

namespace {
thread_local char t_thread_name[64] = {0};
}

std::string_view current_thread_name() { return std::string_view(t_thread_name); }

void set_current_thread_name(std::string_view name) {
  const std::size_t n = name.size() < sizeof t_thread_name - 1 ? name.size() : sizeof t_thread_name - 1;
  std::memcpy(t_thread_name, name.data(), n);
  t_thread_name[n] = '\0';
}

Sha256Builder::Sha256Builder() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Builder::~Sha256Builder() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
bool Sha256Builder::put(std::string_view bytes) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) == 1;
}
std::string Sha256Builder::finish_hex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

bool CappedSink::put(std::string_view bytes) {
  if (overflowed_) return false;
  const std::uint64_t n = bytes.size();
  if (count_ + n < count_ || count_ + n > cap_) {
    overflowed_ = true;
    count_ = count_ + n < count_ ? UINT64_MAX : count_ + n;
    return false;
  }
  if (inner_ != nullptr && !inner_->put(bytes)) return false;
  count_ += n;
  return true;
}

std::optional<std::string> uuid_v4_text() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

bool uuid_canonical(std::string_view t, bool allow_nil) {
  if (t.size() != 36) return false;
  bool nil = true;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') nil = false;
  }
  return allow_nil || !nil;
}

bool workspace_known(std::string_view w) { return w == "lab-main" || w == "lab-alt" || w == "lab-stress"; }

std::uint64_t wall_ms_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace nivra::app::standin
