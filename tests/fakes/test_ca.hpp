#pragma once
// A certificate authority made up for one test run and the one server certificate
// it signs for every fake host name. Nothing here is ever trusted outside tests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nivra::fakes {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestCertificates {
  X509Ptr ca;
  X509Ptr server;
  PkeyPtr server_key;
  // base64 of the SHA-256 of the server key's SubjectPublicKeyInfo: what
  // Chromium's --ignore-certificate-errors-spki-list takes.
  std::string spki_pin;
};

// Makes a fresh CA (P-256, valid one day) and a server certificate for `dns_names`
// and 127.0.0.1. Returns false with `error` set when OpenSSL refuses a step.
bool make_test_certificates(const std::vector<std::string>& dns_names, TestCertificates& out,
                            std::string& error);

// Writes a certificate as PEM.
bool write_pem(const std::filesystem::path& path, X509* cert);

}  // namespace nivra::fakes
