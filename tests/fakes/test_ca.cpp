#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace nivra::fakes {

namespace {

PkeyPtr make_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("NIVRA test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

}  // namespace

bool make_test_certificates(const std::vector<std::string>& dns_names, TestCertificates& out,
                            std::string& error) {
  PkeyPtr ca_key = make_key();
  out.server_key = make_key();
  if (!ca_key || !out.server_key) return error = "key generation failed", false;

  out.ca = make_cert("NIVRA test CA", ca_key.get(), nullptr, nullptr);
  if (!out.ca) return error = "CA certificate failed", false;
  X509* ca = out.ca.get();
  if (!add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca, ca, NID_subject_key_identifier, "hash") ||
      X509_sign(ca, ca_key.get(), EVP_sha256()) == 0)
    return error = "CA signing failed", false;

  out.server = make_cert(dns_names.empty() ? "localhost" : dns_names.front().c_str(),
                         out.server_key.get(), ca, ca_key.get());
  if (!out.server) return error = "server certificate failed", false;
  std::string san;
  for (const auto& n : dns_names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  X509* server = out.server.get();
  if (!add_ext(server, ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(server, ca, NID_key_usage, "critical,digitalSignature") ||
      !add_ext(server, ca, NID_ext_key_usage, "serverAuth") ||
      !add_ext(server, ca, NID_subject_key_identifier, "hash") ||
      !add_ext(server, ca, NID_authority_key_identifier, "keyid:always") ||
      !add_ext(server, ca, NID_subject_alt_name, san) ||
      X509_sign(server, ca_key.get(), EVP_sha256()) == 0)
    return error = "server signing failed", false;

  unsigned char* spki = nullptr;
  int spki_len = i2d_PUBKEY(out.server_key.get(), &spki);
  if (spki_len <= 0) return error = "public key encoding failed", false;
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(spki, static_cast<size_t>(spki_len), digest, &digest_len, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  unsigned char b64[64] = {};
  int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  out.spki_pin.assign(reinterpret_cast<char*>(b64), static_cast<std::size_t>(b64_len));
  return true;
}

bool write_pem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace nivra::fakes
