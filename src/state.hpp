#pragma once
// What the agent tells the backend about this computer, and the credentials it keeps for it: the
// device facts and fingerprint, the device's Ed25519 identity key pair, the Ed25519 key of the client
// certificate with its certificate request, the one way a client identity is written to the secure
// store, and the lock that every credential writer holds.
//
// Nothing here talks to the network. Facts, fingerprints, keys and requests are made anew at every
// call and cached nowhere; everything may run on any worker of the runtime (it reads small system
// files and the random source, and never waits on a peer).

#include <openssl/types.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "runtime/runtime.hpp"
#include "secure_store.hpp"

typedef struct X509_req_st X509_REQ;  // as <openssl/x509.h> declares it

namespace pelmor {

struct AgentConfig;

// ---- OpenSSL helpers for the modules that use libcrypto ----
namespace ossl {
// The reason of the most recent OpenSSL failure on this thread; the error queue is left empty.
std::string reason();
// Frees any of the library's objects that the agent holds.
struct Free {
  void operator()(X509* p) const noexcept;
  void operator()(X509_REQ* p) const noexcept;
  void operator()(EVP_PKEY* p) const noexcept;
  void operator()(BIO* p) const noexcept;
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept;
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;
}  // namespace ossl

// ---- device facts and fingerprint ----

// The host name's bytes as the operating system gives them (up to the first zero byte), or none when
// it cannot tell.
std::optional<std::string> system_host_name_bytes();

// Where the facts come from: the operating system's own sources unless a test points elsewhere.
struct DeviceFactSources {
  std::function<std::optional<std::string>()> host_name_bytes = system_host_name_bytes;
  std::string os_release_path = "/etc/os-release";
  std::string lsb_release_path = "/etc/lsb-release";
  std::string machine_id_path = "/etc/machine-id";
};

// The host name; none when the system cannot tell it or its bytes are not UTF-8. An empty name is a
// name.
std::optional<std::string> host_name(const DeviceFactSources& sources = {});
// From the first "NAME=" / "VERSION_ID=" line of os-release, else "DISTRIB_ID=" / "DISTRIB_RELEASE="
// of lsb-release, with every double quote removed; none when neither file gives a line.
std::optional<std::string> os_name(const DeviceFactSources& sources = {});
std::optional<std::string> os_version(const DeviceFactSources& sources = {});

struct DeviceFacts {
  std::string device_name;    // the host name, else "Pelmor Agent"
  std::string hostname;       // the host name, else "unknown"
  std::string os_name;        // else "unknown"
  std::string os_version;     // else "0"
  std::string agent_version;  // the configuration's
};

// Never fails; the fallbacks stand in only for values that cannot be had, never for empty ones.
DeviceFacts collect_device_facts(const AgentConfig& config, const DeviceFactSources& sources = {});

// SHA-256 over host name, NUL, OS name, NUL, machine id (trimmed of white space), each "unknown"
// when not available (the machine id also when empty), as 43 characters of unpadded base64url.
std::string device_fingerprint_hash(const DeviceFactSources& sources = {});

// Unpadded URL-safe base64 (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// A random (version 4) UUID, lower-case and hyphenated (36 characters).
std::string random_uuid_v4();

// ---- the device identity ----

// The device's Ed25519 key pair. Holds its 32-byte secret in a wiped buffer; move-only.
class DeviceIdentity {
 public:
  const SecretBytes& secret_key() const noexcept { return secret_; }
  // A copy of the 32 secret bytes, for the store (which wipes it).
  SecretBytes secret_copy() const { return SecretBytes(secret_.view()); }
  const std::array<unsigned char, 32>& public_key() const noexcept { return public_; }
  // Unpadded base64url of the public key (43 characters): stored and sent as the device public key.
  std::string public_text() const;

 private:
  DeviceIdentity() = default;
  SecretBytes secret_;
  std::array<unsigned char, 32> public_{};
  friend Result<DeviceIdentity> generate_device_identity();
};

// 32 bytes of the system's random source as the secret, the public key derived from it. Fails
// (Crypto "device identity: ...") only if the cryptographic library cannot derive the key.
Result<DeviceIdentity> generate_device_identity();

// ---- the client-certificate key and its certificate request ----

// An Ed25519 key of its own for the client certificate. The secret lives inside OpenSSL, which wipes
// it when the last reference goes. Move-only.
class CertificateKey {
 public:
  // From 32 fresh random bytes. Failure: Crypto "key generation: " and the library's message.
  static Result<CertificateKey> generate();

  // The key as the 83-byte version-2 PKCS#8 document (RFC 5958, with the public key), PEM "PRIVATE KEY".
  SecretBytes private_key_pem() const;
  EVP_PKEY* get() const noexcept { return key_.get(); }

 private:
  explicit CertificateKey(EVP_PKEY* key) : key_(key) {}
  ossl::Ptr<EVP_PKEY> key_;
};

// A PKCS#10 request (PEM "CERTIFICATE REQUEST") for the key: subject CN "pelmor-agent-{cn_id}" then
// O "Pelmor", each a UTF8String in its own RDN; one subject alternative name, the DNS name
// "agent.{san_id}.local", built as a DNS entry (never from a configuration string); signed with the
// key (Ed25519, no digest). Enrolment passes two random UUIDs, rotation the device id twice.
// Failures are Crypto: "request parameters: " (also for an id with a byte outside printable ASCII),
// "request signing: ", "PEM encoding: ", each followed by the reason.
Result<std::string> certificate_request_pem(const CertificateKey& key, std::string_view san_id,
                                            std::string_view cn_id);

struct EnrollmentCsr {
  std::string csr_pem;
  SecretBytes key_pem;  // private_key_pem() of the request's own key; never leaves the computer
};

// A new key and a request for it with two fresh, different UUIDs (the SAN's and the CN's).
Result<EnrollmentCsr> build_enrollment_csr();

// ---- storing credentials ----

// Held by every command and loop while it writes credentials (enrolment, pairing, certificate
// rotation), so that one exchange's certificate never lands beside another's key. Never destroyed.
// Take it only from a task on the runtime (`co_await credential_lock().lock()`), never on the main
// thread: the holder waits on the network and the secure store.
rt::AsyncLock& credential_lock();

// Whether the first CERTIFICATE block of `certificate_pem` is a certificate for the key of `key_pem`
// (a "PRIVATE KEY" block, PKCS#8 v1 or v2), and the pair, joined as the store's entries are, loads in
// the mutual-TLS client. Otherwise Certificate: "no certificate in the reply: ...", "the new key cannot
// be read: ...", "the certificate does not belong to the new key", or the client's "from_pem: ..." (a
// public-key, revocation-list or request block, a broken further certificate, no "CERTIFICATE" block).
Result<void> check_client_identity(std::string_view certificate_pem, std::string_view key_pem);

// Stores a client identity: `agent_cert_key` = `key_pem`, then `agent_cert` = `certificate_pem`. The
// caller holds credential_lock().
// - First check_client_identity: on its failure nothing is written.
// - Reads the previous key first (its failure is returned and nothing is written); when the
//   certificate write fails, the previous key is put back (or the entry removed when there was none)
//   so that the old pair still works, and the certificate write's KeyStore error is returned.
Result<void> store_client_identity(SecretStore& store, std::string_view certificate_pem, std::string_view key_pem);

// A new device's credentials, as enrolment and pairing store them (hold credential_lock()): the
// certificate is checked against the certificate key before anything changes (Certificate, nothing
// written); then `pelmor_id` is removed, so that until the caller writes a new one the store never
// looks enrolled, then `identity_private`, `identity_public`, the client identity
// (store_client_identity) and `device_id`. Stops at the first failure.
Result<void> store_device_credentials(SecretStore& store, const DeviceIdentity& identity, const EnrollmentCsr& csr,
                                      std::string_view certificate_pem, const std::string& device_id);

}  // namespace pelmor
