/*
 * Builds throwaway keys with OpenSSL and writes them, and requests or certificates made from them,
 * as PEM text. A test starts with make_key(), which returns an owning pointer, and passes the raw
 * pointer to the writers, which only borrow it. The PEM writers end in bio_text(), which turns a
 * memory BIO into a string and frees it.
 */
#pragma once
// Keys, certificate requests and self-signed certificates for tests, with OpenSSL, in the forms the
// agent meets them (PKCS#8 v1 and v2, PKCS#1, SEC1).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::testing {

// The choice decides which writers fit: ed25519_v2_der() needs an Ed25519 key, while
// traditional_pem() is for the RSA and EC ones.
enum class KeyType { Ed25519, Rsa2048, EcP256 };

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

inline Pkey make_key(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    // The function is variadic, so the bit count must be passed as exactly a size_t; a plain int
    // would be read with the wrong width.
    case KeyType::Rsa2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)); break;
    case KeyType::EcP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
  }
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return Pkey(k);
}

// Takes ownership of `bio`. The text pointer leads into the BIO's own buffer, so it is copied
// before the BIO is freed.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// "PRIVATE KEY" (PKCS#8 v1).
inline std::string pkcs8_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1).
inline std::string traditional_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// Wraps the bytes as they are, without parsing them, so any DER can be given any label.
inline std::string pem_block(const std::string& label, const std::vector<unsigned char>& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label.c_str(), "", der.data(), static_cast<long>(der.size()));
  return bio_text(bio);
}

// The 83-byte RFC 5958 v2 form with the public key: what enrolment stores for its Ed25519 key.
inline std::vector<unsigned char> ed25519_v2_der(EVP_PKEY* key) {
  unsigned char seed[32], pub[32];
  size_t n = sizeof seed, m = sizeof pub;
  EVP_PKEY_get_raw_private_key(key, seed, &n);
  EVP_PKEY_get_raw_public_key(key, pub, &m);
  // The result is put together by hand from fixed bytes around the two raw keys: 16 + 32 + 3 + 32
  // = 83. The fixed parts contain lengths, so they suit only 32-byte keys.
  std::vector<unsigned char> der = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65,
                                    0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), seed, seed + 32);
  der.insert(der.end(), {0x81, 0x21, 0x00});
  der.insert(der.end(), pub, pub + 32);
  return der;
}

inline std::string ed25519_v2_pem(EVP_PKEY* key) { return pem_block("PRIVATE KEY", ed25519_v2_der(key)); }

inline std::string csr_pem(EVP_PKEY* key, const std::string& cn) {
  X509_REQ* req = X509_REQ_new();
  // The name belongs to the request: the entry is added in place and nothing is freed separately.
  X509_NAME* name = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  // Ed25519 does its own hashing and OpenSSL requires a null digest for it; RSA and EC keys sign
  // with SHA-256.
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_REQ_sign(req, key, md) <= 0) throw std::runtime_error("CSR signing failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  X509_REQ_free(req);
  return bio_text(bio);
}

// A self-signed certificate for the key (for identity checks that need no server).
inline std::string self_signed_pem(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  // X.509 versions are stored as one less than their name, so 2 means v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 3600 seconds, so a certificate should be made during the test and not kept.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is copied from the subject, so the CN must already be in it. Equal names and
  // signing with the certificate's own key make it self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert, key, md) <= 0) throw std::runtime_error("certificate signing failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  return bio_text(bio);
}

}  // namespace pelmor::testing
