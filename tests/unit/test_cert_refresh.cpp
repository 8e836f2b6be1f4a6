// Certificate rotation without a backend: when a certificate is due, how its end of validity is read,
// the renewal request, and the checks made before anything is sent.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "cert_refresh.hpp"
#include "state.hpp"
#include "support/memory_store.hpp"
#include "support/run_task.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using testing::MemoryStore;

// Handed to the checks as the current time, so no expectation depends on the machine's clock.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15

// A certificate is due once less than 31 days remain: 31 * 86'400 = 2'678'400 s is still early,
// one second less is due. Days come from integer division, which drops the fraction toward zero:
// 2'678'399 / 86'400 gives 30, and -259'203 / 86'400 gives -3. An expired certificate can
// therefore still show 0 days, so `due` has to be decided from the seconds.
TEST(CertRotation, Boundary) {
  struct Case {
    std::int64_t remaining;
    bool due;
    std::int64_t days;
  } cases[] = {
      {2'678'401, false, 31},  // 31 days and 1 s
      {2'678'400, false, 31},  // 31 days exactly
      {2'678'399, true, 30},   // 30 days, 23:59:59
      {86'400, true, 1},
      {0, true, 0},
      {-1, true, 0},  // just expired: truncated toward zero
      {-86'400, true, -1},
      {-86'401 * 3, true, -3},
  };
  for (const auto& c : cases) {
    const RotationCheck r = rotation_check(kNow + c.remaining, kNow);
    EXPECT_EQ(r.due, c.due) << c.remaining;
    EXPECT_EQ(r.remaining, c.remaining);
    EXPECT_EQ(r.days_remaining, c.days) << c.remaining;
  }
}

// A self-signed certificate valid until `not_after` (UNIX seconds).
std::string certificate_until(std::int64_t not_after, const std::string& cn = "until") {
  auto key = testing::make_key(testing::KeyType::Ed25519);
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Fixed at an hour before kNow, so an earlier `not_after` gives a certificate that ends before
  // it begins; just the end is read from it.
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(kNow - 3600));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after));
  // The name belongs to the certificate and is edited in place, so it is not freed here. Using it
  // as issuer too makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key.get());
  // Signing comes last because the signature covers all the fields set above. Ed25519 takes no
  // separate digest, hence the nullptr.
  X509_sign(cert, key.get(), nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  X509_free(cert);
  return testing::bio_text(bio);
}

// Each time is written into a certificate and must be read back to the second. 2'600'000'000 falls
// in 2052 and so needs GeneralizedTime; 946'684'800 is the start of 2000.
TEST(CertRotation, EndOfValidity) {
  // UTCTime up to 2049, GeneralizedTime after it; the past works as well.
  for (const std::int64_t t : {kNow + 2'678'399, std::int64_t{2'600'000'000}, std::int64_t{946'684'800}}) {
    auto r = certificate_not_after(certificate_until(t));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, t);
  }
  // The first block counts, whatever stands before its begin line.
  const std::string first = certificate_until(kNow + 100), second = certificate_until(kNow + 999'999);
  // The two blocks end at different times, so the result tells which one was read: kNow + 999'999
  // would mean the second.
  auto two = certificate_not_after("bag attributes\nsubject=x\n" + first + second);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, kNow + 100);
}

// The stages run in order: UTF-8, PEM, X.509. The bytes \xff\xfe hold no PEM either, yet the UTF-8
// error is the one reported; its index 2 is the first byte after "ab".
TEST(CertRotation, UnreadableCertificates) {
  auto key = testing::make_key(testing::KeyType::Ed25519);
  struct Case {
    std::string bytes;
    std::string prefix;
  } cases[] = {
      {"ab\xff\xfe", "invalid certificate: cert PEM not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"no pem here", "invalid certificate: parse PEM: "},
      {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "invalid certificate: parse PEM: "},
      // A block of another kind first: its body is not a certificate.
      {testing::pkcs8_pem(key.get()) + certificate_until(kNow), "invalid certificate: parse X.509: "},
  };
  for (const auto& c : cases) {
    auto r = certificate_not_after(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Certificate);
    // rfind from position 0 can match at the start alone, so this is a starts-with test.
    EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << r.error().display();
    // A prefix ending in ": " leaves the parser's own wording open but requires some. The UTF-8
    // case spells out its message and is exempt.
    if (c.prefix.ends_with(": ")) {
      EXPECT_GT(r.error().display().size(), c.prefix.size()) << "the reason follows";
    }
  }
}

TEST(CertRotation, RenewalRequestNamesTheDevice) {
  auto key = CertificateKey::generate();
  ASSERT_TRUE(key);
  auto csr = build_rotation_csr(*key, "dev-42");
  ASSERT_TRUE(csr) << csr.error().display();
  EXPECT_EQ(csr->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

  // The BIO reads the string's memory without copying, so `csr` must outlive it. It can go once
  // the request is parsed.
  BIO* bio = BIO_new_mem_buf(csr->data(), static_cast<int>(csr->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  // Borrowed from the request and released with it.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  EXPECT_EQ(X509_REQ_verify(req, pub), 1);
  // The signature check above proves only that the request matches the key inside it; this ties
  // that key to the one passed in.
  EXPECT_EQ(EVP_PKEY_eq(pub, key->get()), 1) << "signed for the new key";

  char subject[256];
  // Entries are printed in their stored order, so the expected text also fixes CN before O.
  X509_NAME_oneline(X509_REQ_get_subject_name(req), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=pelmor-agent-dev-42/O=Pelmor");
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  // Returns null when the extension is missing or appears more than once, so the assertion below
  // covers both.
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  // The length is taken from the ASN.1 string, so an embedded NUL would show up as a difference
  // instead of ending the comparison early.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns->d.dNSName))),
            "agent.dev-42.local");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

// Runs one rotation check to its end. The client and config are passed from this frame, which
// stays alive until the result is back.
Result<bool> rotate(const std::shared_ptr<MemoryStore>& store, std::int64_t now = kNow) {
  rt::Runtime runtime(1);
  auto client = build_plain_client();  // never used on these paths: nothing is sent
  AgentConfig config;
  config.api_base_url = "https://127.0.0.1:9";
  return testing::run(runtime, maybe_rotate_cert(store, config, *client, now));
}

TEST(CertRotation, ChecksBeforeAnythingIsSent) {
  // Missing entries are NotPaired before the certificate is looked at.
  auto none = std::make_shared<MemoryStore>();
  // The certificate is unreadable as well, so NotPaired rather than Certificate shows that the
  // missing device id is noticed first.
  none->put(SecretSlot::AgentCert, "garbage");
  auto r = rotate(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::NotPaired);

  auto no_cert = std::make_shared<MemoryStore>();
  no_cert->put(SecretSlot::DeviceId, "dev-1");
  r = rotate(no_cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::NotPaired);

  auto broken = std::make_shared<MemoryStore>();
  // With both entries present the check gets as far as parsing, and the same garbage now yields a
  // Certificate error.
  broken->put(SecretSlot::DeviceId, "dev-1");
  broken->put(SecretSlot::AgentCert, "garbage");
  r = rotate(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Certificate);

  auto failing = std::make_shared<MemoryStore>();
  // A store that cannot be read is reported as such and not taken for an unpaired device.
  failing->failure = "locked";
  r = rotate(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "key store error: locked");

  // Not due: false, and the store is left as it was.
  auto fresh = std::make_shared<MemoryStore>();
  fresh->put(SecretSlot::DeviceId, "dev-1");
  // Exactly 31 days left, the last second at which nothing is due.
  fresh->put(SecretSlot::AgentCert, certificate_until(kNow + 2'678'400));
  fresh->put(SecretSlot::AgentCertKey, "old key");
  // A copy of all entries, so a replaced key or certificate would show even though the call
  // returns false.
  const auto before = fresh->entries;
  r = rotate(fresh);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(*r);
  EXPECT_EQ(fresh->entries, before);
}

}  // namespace
}  // namespace pelmor
