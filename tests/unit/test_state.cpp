// Device facts and fingerprint from fixture files, the identity key pair, the certificate request as
// OpenSSL reads it, and the storing of a client identity.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <regex>
#include <set>
#include <vector>

#include "api_client.hpp"
#include "config.hpp"
#include "state.hpp"
#include "support/memory_store.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pki.hpp"

namespace pelmor {
namespace {

using testing::MemoryStore;
using testing::ScratchDir;

std::optional<std::string> no_host() { return std::nullopt; }

// Fact sources in a scratch folder; a file is only written when given.
struct Fixture {
  ScratchDir dir{"pelmor-facts"};
  DeviceFactSources sources;

  explicit Fixture(std::optional<std::string> host, std::optional<std::string> os_release = std::nullopt,
                   std::optional<std::string> lsb_release = std::nullopt,
                   std::optional<std::string> machine_id = std::nullopt) {
    if (host) {
      sources.host_name_bytes = [h = *host]() -> std::optional<std::string> { return h; };
    } else {
      sources.host_name_bytes = no_host;
    }
    sources.os_release_path = write("os-release", os_release);
    sources.lsb_release_path = write("lsb-release", lsb_release);
    sources.machine_id_path = write("machine-id", machine_id);
  }

  std::string write(const char* name, const std::optional<std::string>& content) {
    const std::string path = dir / name;
    if (content) std::ofstream(path, std::ios::binary) << *content;
    return path;
  }
};

std::string sha256_b64url(std::string_view input) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), n));
}

TEST(DeviceFingerprint, KnownVectorAndFallbacks) {
  Fixture abc("a", "NAME=b\n", std::nullopt, "c");
  EXPECT_EQ(device_fingerprint_hash(abc.sources), "i63eEMdg6bcC3vtLXiJd55xRWx0qXPsADhQPPG-7Vik");

  using namespace std::string_literals;
  struct Case {
    const char* what;
    Fixture fixture;
    std::string hashed;
  };
  Case cases[] = {
      {"host unavailable", Fixture(std::nullopt, "NAME=b\n", std::nullopt, "c"), "unknown\0b\0c"s},
      {"host not UTF-8", Fixture("\xff\xfe", "NAME=b\n", std::nullopt, "c"), "unknown\0b\0c"s},
      {"empty host", Fixture("", "NAME=b\n", std::nullopt, "c"), "\0b\0c"s},
      {"no release files", Fixture("a", std::nullopt, std::nullopt, "c"), "a\0unknown\0c"s},
      {"lsb only", Fixture("a", std::nullopt, "DISTRIB_ID=Deb\n", "c"), "a\0Deb\0c"s},
      {"missing machine id", Fixture("a", "NAME=b\n"), "a\0b\0unknown"s},
      {"blank machine id", Fixture("a", "NAME=b\n", std::nullopt, " \n\t\xc2\xa0\xe3\x80\x80"), "a\0b\0unknown"s},
      {"machine id trimmed", Fixture("a", "NAME=b\n", std::nullopt, "\xe2\x80\x83 c d\n"), "a\0b\0c d"s},
      {"machine id not UTF-8", Fixture("a", "NAME=b\n", std::nullopt, "c\xff"), "a\0b\0unknown"s},
  };
  for (const auto& c : cases) {
    const std::string got = device_fingerprint_hash(c.fixture.sources);
    EXPECT_EQ(got.size(), 43u) << c.what;
    EXPECT_EQ(got, sha256_b64url(c.hashed)) << c.what;
  }
}

TEST(DeviceFacts, ReleaseFilesAndHostNames) {
  struct Case {
    const char* what;
    Fixture fixture;
    DeviceFacts want;
  };
  const char* os = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  const char* lsb = "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n";
  Case cases[] = {
      {"quoted os-release", Fixture("desk", os, lsb), {"desk", "desk", "Debian GNU/Linux", "12", "0.2.8"}},
      {"only the pretty name", Fixture("desk", "PRETTY_NAME=\"X\"\n", lsb), {"desk", "desk", "Ubuntu", "22.04", "0.2.8"}},
      {"version from lsb", Fixture("desk", "NAME=Arch\n", lsb), {"desk", "desk", "Arch", "22.04", "0.2.8"}},
      {"first line wins, CRLF", Fixture("desk", "NAME=a\"b\"c\r\nNAME=second\n"), {"desk", "desk", "abc", "0", "0.2.8"}},
      {"empty values stay empty", Fixture("desk", "NAME=\nVERSION_ID=\"\"\n", lsb), {"desk", "desk", "", "", "0.2.8"}},
      {"no files", Fixture("desk"), {"desk", "desk", "unknown", "0", "0.2.8"}},
      {"os-release not UTF-8", Fixture("desk", "NAME=\xff\n", lsb), {"desk", "desk", "Ubuntu", "22.04", "0.2.8"}},
      {"host not UTF-8", Fixture("h\xc3", os), {"Pelmor Agent", "unknown", "Debian GNU/Linux", "12", "0.2.8"}},
      {"host unavailable", Fixture(std::nullopt, os), {"Pelmor Agent", "unknown", "Debian GNU/Linux", "12", "0.2.8"}},
      {"empty host", Fixture("", os), {"", "", "Debian GNU/Linux", "12", "0.2.8"}},
  };
  AgentConfig config;
  config.agent_version = "0.2.8";
  for (const auto& c : cases) {
    const DeviceFacts got = collect_device_facts(config, c.fixture.sources);
    EXPECT_EQ(got.device_name, c.want.device_name) << c.what;
    EXPECT_EQ(got.hostname, c.want.hostname) << c.what;
    EXPECT_EQ(got.os_name, c.want.os_name) << c.what;
    EXPECT_EQ(got.os_version, c.want.os_version) << c.what;
    EXPECT_EQ(got.agent_version, c.want.agent_version) << c.what;
  }
}

TEST(DeviceFacts, SystemHostNameIsReadable) {
  const auto host = system_host_name_bytes();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->find('\0'), std::string::npos);
}

TEST(Base64Url, UnpaddedUrlSafe) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  EXPECT_EQ(base64url("\xfb\xff\xbf"), "-_-_");
}

TEST(DeviceIdentity, PublicKeyDerivesFromTheSecret) {
  auto a = generate_device_identity();
  auto b = generate_device_identity();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->secret_key().size(), 32u);
  EXPECT_NE(a->secret_key().view(), b->secret_key().view());
  EXPECT_EQ(a->public_text().size(), 43u);
  EXPECT_NE(a->public_text(), b->public_text());
  EXPECT_EQ(a->secret_copy().view(), a->secret_key().view());

  testing::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, a->secret_key().data(), 32));
  unsigned char pub[32];
  std::size_t n = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &n), 1);
  EXPECT_EQ(std::memcmp(pub, a->public_key().data(), 32), 0);
  EXPECT_EQ(a->public_text(), base64url(std::string_view(reinterpret_cast<const char*>(pub), 32)));
}

// ---- the certificate request as OpenSSL reads it ----

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
using Req = std::unique_ptr<X509_REQ, ReqFree>;

Req parse_csr(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Req req(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return req;
}

struct Subject {
  std::vector<std::pair<int, std::string>> entries;  // nid, value
  std::vector<int> types;
};

Subject subject_of(X509_REQ* req) {
  Subject s;
  const X509_NAME* name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    s.entries.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)));
    s.types.push_back(ASN1_STRING_type(v));
  }
  return s;
}

// Every subject alternative name as "DNS:..." / "IP:..." / "other".
std::vector<std::string> sans_of(X509_REQ* req) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) {
      out.push_back("extension " + std::to_string(OBJ_obj2nid(X509_EXTENSION_get_object(ext))));
      continue;
    }
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type == GEN_DNS) {
        out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                           ASN1_STRING_length(gn->d.dNSName)));
      } else {
        out.push_back(gn->type == GEN_IPADD ? "IP" : "other");
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  return out;
}

std::vector<unsigned char> pem_der(std::string_view pem, std::string& label) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::vector<unsigned char> der;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    label = name;
    der.assign(data, data + len);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return der;
}

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(EnrollmentCsr, VerifiesWithSubjectSanAndKeyAsRequired) {
  std::set<std::string> uuids;
  std::set<std::string> keys;
  for (int round = 0; round < 2; ++round) {
    auto csr = build_enrollment_csr();
    ASSERT_TRUE(csr.ok()) << csr.error().display();
    EXPECT_EQ(csr->csr_pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
    Req req = parse_csr(csr->csr_pem);
    ASSERT_TRUE(req);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_get_id(pub), EVP_PKEY_ED25519);
    EXPECT_EQ(X509_REQ_verify(req.get(), pub), 1);

    const Subject subject = subject_of(req.get());
    ASSERT_EQ(subject.entries.size(), 2u);
    EXPECT_EQ(subject.entries[0].first, NID_commonName);
    EXPECT_EQ(subject.entries[1].first, NID_organizationName);
    EXPECT_EQ(subject.entries[1].second, "Pelmor");
    EXPECT_EQ(subject.types, (std::vector<int>{V_ASN1_UTF8STRING, V_ASN1_UTF8STRING}));
    const std::string& cn = subject.entries[0].second;
    ASSERT_EQ(cn.rfind("pelmor-agent-", 0), 0u);
    const std::string cn_uuid = cn.substr(13);
    EXPECT_TRUE(std::regex_match(cn_uuid, kUuidV4)) << cn;

    const auto sans = sans_of(req.get());
    ASSERT_EQ(sans.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sans[0], m, std::regex("DNS:agent\\.(.*)\\.local"))) << sans[0];
    const std::string san_uuid = m[1];
    EXPECT_TRUE(std::regex_match(san_uuid, kUuidV4)) << san_uuid;
    EXPECT_NE(san_uuid, cn_uuid);
    uuids.insert(san_uuid);
    uuids.insert(cn_uuid);

    // The key: the 83-byte version-2 document, whose public key is the request's.
    std::string label;
    const auto der = pem_der(csr->key_pem.view(), label);
    EXPECT_EQ(label, "PRIVATE KEY");
    ASSERT_EQ(der.size(), 83u);
    const std::vector<unsigned char> head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), der.begin()));
    EXPECT_EQ(der[48], 0x81);
    EXPECT_EQ(der[49], 0x21);
    EXPECT_EQ(der[50], 0x00);
    testing::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + 16, 32));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
    unsigned char raw_pub[32];
    std::size_t n = sizeof raw_pub;
    EVP_PKEY_get_raw_public_key(pub, raw_pub, &n);
    EXPECT_EQ(std::memcmp(raw_pub, der.data() + 51, 32), 0);
    keys.insert(std::string(der.begin(), der.end()));
  }
  EXPECT_EQ(uuids.size(), 4u);
  EXPECT_EQ(keys.size(), 2u);
}

TEST(EnrollmentCsr, StoredKeyIsAcceptedByTheMtlsClient) {
  auto csr = build_enrollment_csr();
  ASSERT_TRUE(csr.ok());
  auto key = CertificateKey::generate();
  ASSERT_TRUE(key.ok());
  // A self-signed certificate for the request's key stands in for the backend's.
  std::string label;
  const auto der = pem_der(csr->key_pem.view(), label);
  testing::Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, der.data() + 16, 32));
  MemoryStore store;
  store.put(SecretSlot::AgentCert, testing::self_signed_pem(pkey.get(), "agent"));
  store.put(SecretSlot::AgentCertKey, std::string(csr->key_pem.view()));
  auto client = build_mtls_client(store);
  EXPECT_TRUE(client.ok()) << client.error().display();
}

TEST(CertificateRequest, IdsGoInAsOneDnsNameOrFailAsCrypto) {
  auto key = CertificateKey::generate();
  ASSERT_TRUE(key.ok());
  auto csr = certificate_request_pem(*key, "dev,DNS:evil.example", "dev 1");
  ASSERT_TRUE(csr.ok()) << csr.error().display();
  Req req = parse_csr(*csr);
  ASSERT_TRUE(req);
  EXPECT_EQ(sans_of(req.get()), (std::vector<std::string>{"DNS:agent.dev,DNS:evil.example.local"}));
  EXPECT_EQ(subject_of(req.get()).entries[0].second, "pelmor-agent-dev 1");

  struct Case {
    const char* san;
    const char* cn;
  } refused[] = {{"d\xc3\xa9v", "x"}, {"x", "caf\xc3\xa9"}, {"a\nb", "x"},
                 {"x", "\x7f"}};
  for (const auto& c : refused) {
    auto r = certificate_request_pem(*key, c.san, c.cn);
    ASSERT_FALSE(r.ok()) << c.san;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Crypto);
    EXPECT_EQ(r.error().display().rfind("crypto error: request parameters: ", 0), 0u) << r.error().display();
  }
  auto nul = certificate_request_pem(*key, std::string_view("a\0b", 3), "x");
  EXPECT_FALSE(nul.ok());
}

// ---- storing a client identity ----

// Records every write and fails the writes of one slot.
class RecordingStore final : public SecretStore {
 public:
  MemoryStore inner;
  std::vector<std::string> writes;
  std::optional<SecretSlot> fail_set;

  Result<void> set_secret(SecretSlot slot, SecretBytes value) override {
    writes.push_back("set " + std::string(slot_entry_name(slot)));
    if (fail_set == slot) return AgentError::key_store("set_secret: injected");
    return inner.set_secret(slot, std::move(value));
  }
  Result<std::optional<SecretBytes>> get_secret(SecretSlot slot) override { return inner.get_secret(slot); }
  Result<void> delete_secret(SecretSlot slot) override {
    writes.push_back("delete " + std::string(slot_entry_name(slot)));
    return inner.delete_secret(slot);
  }
};

struct Pair {
  std::string cert;
  std::string key;
};

Pair fresh_pair() {
  auto key = CertificateKey::generate();
  EXPECT_TRUE(key.ok());
  return Pair{testing::self_signed_pem(key->get(), "agent"), std::string(key->private_key_pem().view())};
}

TEST(StoreClientIdentity, WritesKeyThenCertificate) {
  RecordingStore store;
  const Pair pair = fresh_pair();
  // Blocks before the certificate are passed over; the first certificate is the one judged.
  const std::string text = "issued:\n" + pair.cert + fresh_pair().cert;
  ASSERT_TRUE(store_client_identity(store, text, pair.key).ok());
  EXPECT_EQ(store.writes, (std::vector<std::string>{"set agent_cert_key", "set agent_cert"}));
  EXPECT_EQ(store.inner.entries[SecretSlot::AgentCert], text);
  EXPECT_EQ(store.inner.entries[SecretSlot::AgentCertKey], pair.key);
  EXPECT_TRUE(build_mtls_client(store.inner).ok());
}

TEST(StoreClientIdentity, RefusesWhatDoesNotMatchAndWritesNothing) {
  const Pair pair = fresh_pair();
  const Pair other = fresh_pair();
  auto v1 = testing::make_key(testing::KeyType::EcP256);
  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string want;
  } cases[] = {
      {"another key's certificate", other.cert, pair.key, "invalid certificate: the certificate does not belong to the new key"},
      {"a v1 key of another type", pair.cert, testing::pkcs8_pem(v1.get()), "invalid certificate: the certificate does not belong to the new key"},
      {"no certificate", "", pair.key, "invalid certificate: no certificate in the reply: "},
      {"no certificate block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", pair.key, "invalid certificate: no certificate in the reply: "},
      {"no key", pair.cert, "", "invalid certificate: the new key cannot be read: no PRIVATE KEY block"},
      {"a key that is not one", pair.cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "invalid certificate: the new key cannot be read: "},
      // The right certificate, in a text that the mutual-TLS client would refuse to load.
      {"followed by a public key", pair.cert + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", pair.key,
       "invalid certificate: from_pem: a public key block is not a client identity"},
      {"followed by a revocation list", pair.cert + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n", pair.key,
       "invalid certificate: from_pem: a certificate revocation list block is not a client identity"},
      {"followed by a broken certificate", pair.cert + "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n",
       pair.key, "invalid certificate: from_pem: certificate 2 cannot be read: "},
      {"under an X509 CERTIFICATE label", std::regex_replace(pair.cert, std::regex("CERTIFICATE-----"), "X509 CERTIFICATE-----"),
       pair.key, "invalid certificate: from_pem: no certificate found"},
  };
  for (const auto& c : cases) {
    RecordingStore store;
    store.inner.put(SecretSlot::AgentCert, "old cert");
    store.inner.put(SecretSlot::AgentCertKey, "old key");
    auto r = store_client_identity(store, c.cert, c.key);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Certificate) << c.what;
    EXPECT_EQ(r.error().display().substr(0, c.want.size()), c.want) << c.what << ": " << r.error().display();
    EXPECT_TRUE(store.writes.empty()) << c.what;
    EXPECT_EQ(store.inner.entries[SecretSlot::AgentCert], "old cert");
    EXPECT_EQ(store.inner.entries[SecretSlot::AgentCertKey], "old key");
  }
  // A v1 document of the right key is accepted as well.
  auto ed = testing::make_key(testing::KeyType::Ed25519);
  MemoryStore store;
  EXPECT_TRUE(store_client_identity(store, testing::self_signed_pem(ed.get(), "a"), testing::pkcs8_pem(ed.get())).ok());
}

TEST(StoreClientIdentity, AFailedCertificateWriteRestoresThePreviousKey) {
  const Pair old_pair = fresh_pair();
  const Pair new_pair = fresh_pair();
  RecordingStore store;
  store.inner.put(SecretSlot::AgentCert, old_pair.cert);
  store.inner.put(SecretSlot::AgentCertKey, old_pair.key);
  store.fail_set = SecretSlot::AgentCert;
  auto r = store_client_identity(store, new_pair.cert, new_pair.key);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "key store error: set_secret: injected");
  EXPECT_EQ(store.writes, (std::vector<std::string>{"set agent_cert_key", "set agent_cert", "set agent_cert_key"}));
  EXPECT_EQ(store.inner.entries[SecretSlot::AgentCertKey], old_pair.key);
  EXPECT_EQ(store.inner.entries[SecretSlot::AgentCert], old_pair.cert);
  EXPECT_TRUE(build_mtls_client(store.inner).ok());

  RecordingStore empty;
  empty.fail_set = SecretSlot::AgentCert;
  EXPECT_FALSE(store_client_identity(empty, new_pair.cert, new_pair.key).ok());
  EXPECT_EQ(empty.writes.back(), "delete agent_cert_key");
  EXPECT_TRUE(empty.inner.entries.empty());

  // A key write that fails leaves both entries as they were.
  RecordingStore key_fails;
  key_fails.inner.put(SecretSlot::AgentCertKey, old_pair.key);
  key_fails.fail_set = SecretSlot::AgentCertKey;
  EXPECT_FALSE(store_client_identity(key_fails, new_pair.cert, new_pair.key).ok());
  EXPECT_EQ(key_fails.writes, (std::vector<std::string>{"set agent_cert_key"}));
  EXPECT_EQ(key_fails.inner.entries[SecretSlot::AgentCertKey], old_pair.key);
}

}  // namespace
}  // namespace pelmor
