#include "state.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "api_client.hpp"
#include "config.hpp"
#include "text.hpp"

namespace pelmor {

std::string ossl::reason() {
  unsigned long last = 0;
  while (const unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown failure";
  if (const char* reason = ERR_reason_error_string(last)) return reason;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

void ossl::Free::operator()(X509* p) const noexcept { X509_free(p); }
void ossl::Free::operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
void ossl::Free::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void ossl::Free::operator()(BIO* p) const noexcept { BIO_free(p); }
void ossl::Free::operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }

namespace {

using ossl::Ptr;

AgentError crypto_step(std::string_view step, std::string_view why) {
  return AgentError::crypto(std::string(step) + ": " + std::string(why));
}

// The whole file when it can be read and is UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The rest of the first line that begins with `prefix`, double quotes removed.
std::optional<std::string> release_value(const std::string& path, std::string_view prefix) {
  const auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, prefix.size()) != prefix) continue;
    std::string value;
    for (const char c : line.substr(prefix.size())) {
      if (c != '"') value.push_back(c);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> release_field(const DeviceFactSources& sources, std::string_view os_key,
                                         std::string_view lsb_key) {
  if (auto v = release_value(sources.os_release_path, os_key)) return v;
  return release_value(sources.lsb_release_path, lsb_key);
}

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at `i` of valid UTF-8 and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
  char32_t c = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return c;
}

// Valid UTF-8 without leading and trailing white space of any kind Unicode knows.
std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t len = 0;
  while (!s.empty() && is_unicode_space(code_point_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_space(code_point_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool printable_ascii(std::string_view id) noexcept {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

struct NamesFree {
  void operator()(GENERAL_NAMES* n) const noexcept { GENERAL_NAMES_free(n); }
};
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * e) const noexcept { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); }
};

Ptr<BIO> memory_bio(std::string_view text) {
  return Ptr<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The 83-byte version-2 PKCS#8 Ed25519 document: everything but the seed and the public key is fixed.
constexpr unsigned char kV2Head[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                     0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kV2PublicTag[] = {0x81, 0x21, 0x00};
constexpr std::size_t kV2Size = sizeof kV2Head + 32 + sizeof kV2PublicTag + 32;
static_assert(kV2Size == 83);

// The key of a "PRIVATE KEY" document: the version-2 Ed25519 form is read here (OpenSSL 3.0 cannot),
// everything else by OpenSSL.
Result<Ptr<EVP_PKEY>> read_private_key(std::string_view key_pem) {
  auto bio = memory_bio(key_pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return AgentError::certificate("the new key cannot be read: no PRIVATE KEY block");
    }
    const bool is_key = std::strcmp(name, "PRIVATE KEY") == 0;
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (!is_key) {
      OPENSSL_clear_free(data, static_cast<std::size_t>(len));
      continue;
    }
    Ptr<EVP_PKEY> key;
    const auto size = static_cast<std::size_t>(len);
    if (size == kV2Size && std::memcmp(data, kV2Head, sizeof kV2Head) == 0 &&
        std::memcmp(data + sizeof kV2Head + 32, kV2PublicTag, sizeof kV2PublicTag) == 0) {
      key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, data + sizeof kV2Head, 32));
      unsigned char derived[32];
      std::size_t n = sizeof derived;
      if (key && (EVP_PKEY_get_raw_public_key(key.get(), derived, &n) != 1 ||
                  std::memcmp(derived, data + kV2Size - 32, 32) != 0)) {
        OPENSSL_clear_free(data, size);
        return AgentError::certificate("the new key cannot be read: its public key does not match its seed");
      }
    } else {
      const unsigned char* p = data;
      key.reset(d2i_AutoPrivateKey(nullptr, &p, len));
    }
    OPENSSL_clear_free(data, size);
    if (!key) return AgentError::certificate("the new key cannot be read: " + ossl::reason());
    return key;
  }
}

}  // namespace

// ---- device facts and fingerprint ----

std::optional<std::string> system_host_name_bytes() {
  const long max = sysconf(_SC_HOST_NAME_MAX);
  std::vector<char> buf(static_cast<std::size_t>(std::max<long>(max, 255)) + 1, '\0');
  if (gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  const auto end = std::find(buf.begin(), buf.end(), '\0');
  return std::string(buf.begin(), end);
}

std::optional<std::string> host_name(const DeviceFactSources& sources) {
  auto bytes = sources.host_name_bytes ? sources.host_name_bytes() : std::nullopt;
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> os_name(const DeviceFactSources& sources) {
  return release_field(sources, "NAME=", "DISTRIB_ID=");
}

std::optional<std::string> os_version(const DeviceFactSources& sources) {
  return release_field(sources, "VERSION_ID=", "DISTRIB_RELEASE=");
}

DeviceFacts collect_device_facts(const AgentConfig& config, const DeviceFactSources& sources) {
  const auto host = host_name(sources);
  DeviceFacts facts;
  facts.device_name = host.value_or("Pelmor Agent");
  facts.hostname = host.value_or("unknown");
  facts.os_name = os_name(sources).value_or("unknown");
  facts.os_version = os_version(sources).value_or("0");
  facts.agent_version = config.agent_version;
  return facts;
}

std::string device_fingerprint_hash(const DeviceFactSources& sources) {
  std::string machine = "unknown";
  if (const auto text = read_text_file(sources.machine_id_path)) {
    const std::string_view trimmed = trim_unicode_space(*text);
    if (!trimmed.empty()) machine = std::string(trimmed);
  }
  std::string input = host_name(sources).value_or("unknown");
  input.push_back('\0');
  input += os_name(sources).value_or("unknown");
  input.push_back('\0');
  input += machine;
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string random_uuid_v4() {
  unsigned char b[16] = {};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source is taken as always there; fall back to the OS directly.
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(b), sizeof b);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

// ---- the device identity ----

std::string DeviceIdentity::public_text() const {
  return base64url(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

Result<DeviceIdentity> generate_device_identity() {
  DeviceIdentity identity;
  identity.secret_.reserve(32);
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return crypto_step("device identity", ossl::reason());
  identity.secret_.append(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed));
  OPENSSL_cleanse(seed, sizeof seed);
  Ptr<EVP_PKEY> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity.secret_.data(), identity.secret_.size()));
  std::size_t n = identity.public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), identity.public_.data(), &n) != 1) {
    return crypto_step("device identity", ossl::reason());
  }
  return identity;
}

// ---- the client-certificate key and its request ----

Result<CertificateKey> CertificateKey::generate() {
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return crypto_step("key generation", ossl::reason());
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  OPENSSL_cleanse(seed, sizeof seed);
  if (key == nullptr) return crypto_step("key generation", ossl::reason());
  return CertificateKey(key);
}

SecretBytes CertificateKey::private_key_pem() const {
  unsigned char der[kV2Size];
  std::memcpy(der, kV2Head, sizeof kV2Head);
  std::size_t n = 32;
  EVP_PKEY_get_raw_private_key(key_.get(), der + sizeof kV2Head, &n);
  std::memcpy(der + sizeof kV2Head + 32, kV2PublicTag, sizeof kV2PublicTag);
  n = 32;
  EVP_PKEY_get_raw_public_key(key_.get(), der + kV2Size - 32, &n);

  unsigned char b64[(kV2Size + 2) / 3 * 4 + 1];
  const int len = EVP_EncodeBlock(b64, der, static_cast<int>(kV2Size));
  OPENSSL_cleanse(der, sizeof der);
  const std::string_view text(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(len));
  SecretBytes pem;
  pem.reserve(len + 64);
  pem.append("-----BEGIN PRIVATE KEY-----\n");
  for (std::size_t at = 0; at < text.size(); at += 64) {
    pem.append(text.substr(at, 64));
    pem.push_back('\n');
  }
  pem.append("-----END PRIVATE KEY-----\n");
  OPENSSL_cleanse(b64, sizeof b64);
  return pem;
}

Result<std::string> certificate_request_pem(const CertificateKey& key, std::string_view san_id,
                                            std::string_view cn_id) {
  constexpr std::string_view kParams = "request parameters";
  if (!printable_ascii(san_id) || !printable_ascii(cn_id)) {
    return crypto_step(kParams, "an identifier holds a character outside printable ASCII");
  }
  const std::string dns = "agent." + std::string(san_id) + ".local";
  const std::string cn = "pelmor-agent-" + std::string(cn_id);

  Ptr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return crypto_step(kParams, ossl::reason());
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  const auto add_entry = [subject](int nid, const std::string& value) {
    return X509_NAME_add_entry_by_NID(subject, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add_entry(NID_commonName, cn) || !add_entry(NID_organizationName, "Pelmor")) {
    return crypto_step(kParams, ossl::reason());
  }

  // The name goes in as a DNS entry of its own: nothing in it is parsed.
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || name == nullptr || ia5 == nullptr || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(ia5);
    return crypto_step(kParams, ossl::reason());
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
    GENERAL_NAME_free(name);
    return crypto_step(kParams, ossl::reason());
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!exts || san == nullptr || sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
    X509_EXTENSION_free(san);
    return crypto_step(kParams, ossl::reason());
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return crypto_step(kParams, ossl::reason());
  }

  // Ed25519 signs the message itself: no digest.
  if (X509_REQ_sign(req.get(), key.get(), nullptr) <= 0) return crypto_step("request signing", ossl::reason());

  Ptr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) return crypto_step("PEM encoding", ossl::reason());
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<EnrollmentCsr> build_enrollment_csr() {
  auto key = CertificateKey::generate();
  if (!key) return std::move(key).error();
  const std::string san_id = random_uuid_v4();
  std::string cn_id = random_uuid_v4();
  while (cn_id == san_id) cn_id = random_uuid_v4();
  auto csr = certificate_request_pem(*key, san_id, cn_id);
  if (!csr) return std::move(csr).error();
  return EnrollmentCsr{std::move(*csr), key->private_key_pem()};
}

// ---- storing credentials ----

rt::AsyncLock& credential_lock() {
  // Never destroyed: tasks may still hold it while the process ends.
  static auto* lock = new rt::AsyncLock();
  return *lock;
}

Result<void> check_client_identity(std::string_view certificate_pem, std::string_view key_pem) {
  auto cert_bio = memory_bio(certificate_pem);
  Ptr<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return AgentError::certificate("no certificate in the reply: " + ossl::reason());
  auto key = read_private_key(key_pem);
  if (!key) return std::move(key).error();
  if (X509_check_private_key(cert.get(), key->get()) != 1) {
    ERR_clear_error();
    return AgentError::certificate("the certificate does not belong to the new key");
  }
  // The pair must also be one that the mutual-TLS client loads, or every later call would fail with it.
  SecretBytes identity;
  identity.reserve(certificate_pem.size() + 1 + key_pem.size());
  identity.append(certificate_pem);
  if (certificate_pem.empty() || certificate_pem.back() != '\n') identity.push_back('\n');
  identity.append(key_pem);
  return http_detail::check_client_identity(identity.view());
}

Result<void> store_device_credentials(SecretStore& store, const DeviceIdentity& identity, const EnrollmentCsr& csr,
                                      std::string_view certificate_pem, const std::string& device_id) {
  if (auto checked = check_client_identity(certificate_pem, csr.key_pem.view()); !checked) return checked;
  if (auto r = store.delete_secret(SecretSlot::PelmorId); !r) return r;
  if (auto r = store.set_secret(SecretSlot::IdentityPrivate, identity.secret_copy()); !r) return r;
  if (auto r = store.set_string(SecretSlot::IdentityPublic, identity.public_text()); !r) return r;
  if (auto r = store_client_identity(store, certificate_pem, csr.key_pem.view()); !r) return r;
  return store.set_string(SecretSlot::DeviceId, device_id);
}

Result<void> store_client_identity(SecretStore& store, std::string_view certificate_pem, std::string_view key_pem) {
  auto matches = check_client_identity(certificate_pem, key_pem);
  if (!matches) return matches;
  auto previous = store.get_secret(SecretSlot::AgentCertKey);
  if (!previous) return std::move(previous).error();
  auto wrote_key = store.set_secret(SecretSlot::AgentCertKey, SecretBytes(key_pem));
  if (!wrote_key) return wrote_key;
  auto wrote_cert = store.set_string(SecretSlot::AgentCert, certificate_pem);
  if (wrote_cert) return wrote_cert;

  // The old certificate is still stored: put its key back so that the pair keeps working.
  if (previous->has_value()) {
    (void)store.set_secret(SecretSlot::AgentCertKey, std::move(**previous));
  } else {
    (void)store.delete_secret(SecretSlot::AgentCertKey);
  }
  return wrote_cert;
}

}  // namespace pelmor
