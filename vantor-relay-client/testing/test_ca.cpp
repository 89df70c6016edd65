/*
 * Builds a throwaway certificate chain in memory with OpenSSL: a self-signed root and a server
 * certificate signed by it. TestCa::make creates each key before its certificate and the root
 * before the leaf, because signing the leaf needs the root's name and key. The root's key is
 * dropped on return, so nothing more can be signed under that root. A failed check throws, and the
 * Ptr handles free what was built so far.
 */
#include "test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace vantor::test_relay {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Ptr<EVP_PKEY> make_key() {
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

// The certificate must already hold its public key, since the value "hash" is computed from it.
// X509_add_ext adds a copy, so the extension made here is also freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed root. Version value 2 means X.509 v3, which extensions
// require. Validity runs from an hour ago to a day ahead.
Ptr<X509> make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  Ptr<X509> cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  // Signing comes last because the signature covers all the fields set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  check(write(bio.get()) == 1, "pem");
  char* data = nullptr;
  // The BIO owns these bytes, so they are copied out before it is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCa TestCa::make(const std::string& common_name) {
  auto root_key = make_key();
  auto root = make_cert(root_key.get(), common_name.c_str(), 1, nullptr, nullptr);
  auto leaf_key = make_key();
  auto leaf = make_cert(leaf_key.get(), "localhost", 2, root.get(), root_key.get());
  TestCa out;
  // The first call only measures; the second writes and advances p, hence the separate pointer.
  int n = i2d_X509(root.get(), nullptr);
  check(n > 0, "der");
  out.root_der.resize(static_cast<std::size_t>(n));
  unsigned char* p = out.root_der.data();
  i2d_X509(root.get(), &p);
  out.cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, leaf.get()); });
  out.key_pem = pem_of([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace vantor::test_relay
