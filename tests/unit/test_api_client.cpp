// URL joining and the mutual-TLS identity loader (certificate chain and key from the store's PEM).
#include <gtest/gtest.h>

#include "api_client.hpp"
#include "support/memory_store.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using testing::KeyType;
using testing::MemoryStore;

TEST(ApiUrl, JoinsBaseAndPathWithOneSlash) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://api.pelmor.example", "https://api.pelmor.example/api/agent/heartbeat"},
      {"https://api.pelmor.example/", "https://api.pelmor.example/api/agent/heartbeat"},
      {"https://api.pelmor.example//", "https://api.pelmor.example/api/agent/heartbeat"},
      {"https://h/prefix/", "https://h/prefix/api/agent/heartbeat"},
      {"", "/api/agent/heartbeat"},
      {"///", "/api/agent/heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_url(c.base, "/api/agent/heartbeat"), c.want) << c.base;
}

std::string strip_final_newline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string mtls_result(const std::string& cert, const std::string& key) {
  MemoryStore store;
  store.put(SecretSlot::AgentCert, cert);
  store.put(SecretSlot::AgentCertKey, key);
  auto client = build_mtls_client(store);
  return client.ok() ? "ok" : client.error().display();
}

TEST(MtlsIdentity, MissingEntriesAndStoreFailures) {
  MemoryStore empty;
  auto none = build_mtls_client(empty);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), AgentError::Kind::NotPaired);
  EXPECT_EQ(empty.reads, 1) << "without a certificate the key is not read";

  MemoryStore cert_only;
  cert_only.put(SecretSlot::AgentCert, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  auto no_key = build_mtls_client(cert_only);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().kind(), AgentError::Kind::NotPaired);

  MemoryStore failing;
  failing.failure = "get_secret: the default collection is locked";
  auto failed = build_mtls_client(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "key store error: get_secret: the default collection is locked");
}

TEST(MtlsIdentity, AcceptedForms) {
  auto ed = testing::make_key(KeyType::Ed25519);
  auto rsa = testing::make_key(KeyType::Rsa2048);
  auto ec = testing::make_key(KeyType::EcP256);
  auto other = testing::make_key(KeyType::Ed25519);
  const std::string ed_cert = testing::self_signed_pem(ed.get(), "agent");
  const std::string ca_cert = testing::self_signed_pem(other.get(), "some CA");
  const std::string ec_params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";

  ASSERT_EQ(testing::ed25519_v2_der(ed.get()).size(), 83u);
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
  } cases[] = {
      {"ed25519 v2, certificate without a final line feed", strip_final_newline(ed_cert), testing::ed25519_v2_pem(ed.get())},
      {"ed25519 v2, certificate with a final line feed", ed_cert, testing::ed25519_v2_pem(ed.get())},
      {"ed25519 v1", ed_cert, testing::pkcs8_pem(ed.get())},
      {"RSA PKCS#1", testing::self_signed_pem(rsa.get(), "agent"), testing::traditional_pem(rsa.get())},
      {"EC SEC1 after its parameters block", testing::self_signed_pem(ec.get(), "agent"), ec_params + testing::traditional_pem(ec.get())},
      {"a chain: leaf, then another certificate", ed_cert + ca_cert, testing::ed25519_v2_pem(ed.get())},
      {"the last key wins", ed_cert, testing::pkcs8_pem(other.get()) + testing::ed25519_v2_pem(ed.get())},
      {"text around the blocks", "issued by the test\r\n" + ed_cert, "key:\n" + testing::ed25519_v2_pem(ed.get()) + "end\n"},
      {"CRLF line ends", [&] {
         std::string crlf;
         for (char c : ed_cert) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(), testing::ed25519_v2_pem(ed.get())},
  };
  for (const auto& c : cases) EXPECT_EQ(mtls_result(c.cert, c.key), "ok") << c.name;
}

TEST(MtlsIdentity, RefusedForms) {
  auto ed = testing::make_key(KeyType::Ed25519);
  auto other = testing::make_key(KeyType::Ed25519);
  const std::string cert = testing::self_signed_pem(ed.get(), "agent");
  const std::string key = testing::ed25519_v2_pem(ed.get());
  const std::string der_junk = "MAMCAQA=";  // SEQUENCE { INTEGER 0 }
  auto block = [](const std::string& label, const std::string& b64) {
    return "-----BEGIN " + label + "-----\n" + b64 + "\n-----END " + label + "-----\n";
  };
  const std::string prefix = "invalid certificate: from_pem: ";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string text;
  } cases[] = {
      {"key is a certificate request", cert, testing::csr_pem(ed.get(), "agent"),
       prefix + "a certificate request block is not a client identity"},
      {"key is a public key", cert, block("PUBLIC KEY", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE="),
       prefix + "a public key block is not a client identity"},
      {"a revocation list", cert + block("X509 CRL", der_junk), key,
       prefix + "a certificate revocation list block is not a client identity"},
      {"no key at all", cert, "", prefix + "no private key found"},
      {"no certificate at all", "", key, prefix + "no certificate found"},
      {"only text", "hello", "world", prefix + "no certificate found"},
      {"an END line missing", cert, "-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n", prefix + "no END line for BEGIN PRIVATE KEY"},
      {"END for another label", cert, "-----BEGIN PRIVATE KEY-----\nMC4CAQA=\n-----END RSA PRIVATE KEY-----\n",
       prefix + "the END line does not match BEGIN PRIVATE KEY"},
      {"bad base64", cert, block("PRIVATE KEY", "MC4C*QA="), prefix + "invalid base64 in the PRIVATE KEY block"},
      {"a certificate that is not DER", block("CERTIFICATE", der_junk), key, ""},
      {"a key that is not DER", cert, block("PRIVATE KEY", der_junk), ""},
      {"an encrypted key", cert, block("ENCRYPTED PRIVATE KEY", der_junk), prefix + "encrypted private keys are not supported"},
      {"a legacy encrypted key", cert,
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n" +
           der_junk + "\n-----END RSA PRIVATE KEY-----\n",
       prefix + "encrypted private keys are not supported"},
      {"a key of another certificate", cert, testing::ed25519_v2_pem(other.get()),
       prefix + "the private key does not belong to the certificate"},
      {"the last key is the wrong one", cert, key + testing::pkcs8_pem(other.get()),
       prefix + "the private key does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    const std::string got = mtls_result(c.cert, c.key);
    if (c.text.empty()) {
      EXPECT_EQ(got.rfind(prefix, 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelmor
