// TEMPORARY STAND-IN: see standin_base.hpp.
#include "standin_base.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <vector>

namespace nivra::core::standin {

Sha256Sink::Sha256Sink() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Sink::~Sha256Sink() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
bool Sha256Sink::put(std::string_view bytes) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) == 1;
}
std::string Sha256Sink::hex() {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(d[md[i] >> 4]);
    out.push_back(d[md[i] & 15]);
  }
  return out;
}
std::string sha256_hex(std::string_view bytes) {
  Sha256Sink s;
  s.put(bytes);
  return s.hex();
}

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, 16) != 1) std::abort();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return std::string(out, 36);
}

Stmt::~Stmt() {
  if (s_ && owned_) sqlite3_finalize(s_);
}
bool Stmt::bind(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v) == SQLITE_OK; }
bool Stmt::bind(int i, std::string_view v) {
  return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}
bool Stmt::bind_null(int i) { return sqlite3_bind_null(s_, i) == SQLITE_OK; }
base::Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail("SQLITE", sqlite3_errstr(rc));
}
bool Stmt::done() {
  auto r = step();
  return r && !*r;
}
std::optional<std::int64_t> Stmt::int64(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s_, col);
}
std::optional<std::string> Stmt::text(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return std::nullopt;
  return std::string(text_view(col));
}
std::string_view Stmt::text_view(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
}

Db::~Db() {
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}
std::optional<Db> Db::open(const std::string& path, int busy_ms) {
  Db d;
  int rc = sqlite3_open_v2(path.c_str(), &d.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_extended_result_codes(d.db_, 1);
  if (sqlite3_busy_timeout(d.db_, busy_ms) != SQLITE_OK) return std::nullopt;
  return d;
}
bool Db::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
Stmt* Db::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    if (cache_.size() >= 16) cache_.erase(cache_.begin());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                           nullptr) != SQLITE_OK)
      return nullptr;
    it = cache_.emplace(sql, std::make_unique<Stmt>(s)).first;
  }
  sqlite3_reset(it->second->raw());
  sqlite3_clear_bindings(it->second->raw());
  return it->second.get();
}
std::optional<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::nullopt;
  }
  return std::optional<Stmt>(std::in_place, s);
}

namespace {
// Builds a tree while refusing repeated member names and deep nesting.
class StrictBuilder {
 public:
  using json = nlohmann::json;
  json root;
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return put(json(v)); }
  bool string(std::string& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(std::string& k) {
    if (stack_.back()->contains(k)) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { stack_.pop_back(); return true; }
  bool end_array() { stack_.pop_back(); return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key_] = std::move(v));
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json v) {
    if (stack_.size() >= 128) return false;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  std::vector<json*> stack_;
  std::string key_;
};
}  // namespace

std::optional<nlohmann::json> parse_strict(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
  StrictBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return std::move(b.root);
}

}  // namespace nivra::core::standin
