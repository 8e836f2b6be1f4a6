#pragma once
// Renewal of the client certificate before it expires. Runs inside a heartbeat after the backend
// accepted the beat, over that beat's mutual-TLS client, so the request is authenticated with the
// certificate being replaced.
//
// A certificate is renewed when at most 2,678,399 whole seconds (31 days less one second) remain. The
// new Ed25519 key is made here, its request goes to POST /api/agent/cert/refresh, and the pair is
// stored with store_client_identity (state.hpp) while credential_lock() is held: a certificate that
// does not belong to the new key, or a failed write, leaves the old pair in place and working.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api_client.hpp"
#include "config.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "secure_store.hpp"

namespace pelmor {

class CertificateKey;

inline constexpr std::int64_t kRotationThresholdSecs = 2'678'400;

struct CertRefreshRequest {
  std::string device_id;
  std::string csr_pem;
};

inline auto json_shape(json::Tag<CertRefreshRequest>) {
  using T = CertRefreshRequest;
  return json::record<T>("CertRefreshRequest", json::field("deviceId", &T::device_id),
                         json::field("csrPem", &T::csr_pem));
}

struct CertRefreshResponse {
  std::string agent_certificate_pem;          // stored byte for byte
  std::string agent_certificate_fingerprint;  // logged only
  std::string expires_at;                     // logged only
};

inline auto json_shape(json::Tag<CertRefreshResponse>) {
  using T = CertRefreshResponse;
  return json::record<T>("CertRefreshResponse", json::field("agentCertificatePem", &T::agent_certificate_pem),
                         json::field("agentCertificateFingerprint", &T::agent_certificate_fingerprint),
                         json::field("expiresAt", &T::expires_at));
}

struct RotationCheck {
  bool due = false;
  std::int64_t remaining = 0;       // whole seconds until notAfter; negative once expired
  std::int64_t days_remaining = 0;  // remaining / 86400, truncated toward zero
};

RotationCheck rotation_check(std::int64_t not_after, std::int64_t now) noexcept;

// The notAfter of the first PEM block (any label; text before it skipped) as UNIX seconds. Errors are
// Certificate: "cert PEM not UTF-8: ", "parse PEM: ", "parse X.509: ", "invalid not_after: ".
Result<std::int64_t> certificate_not_after(std::string_view pem_bytes);

// The renewal request: SAN DNS "agent.<id>.local", subject CN "pelmor-agent-<id>" then O "Pelmor",
// signed with the key. Crypto errors name the failed step.
Result<std::string> build_rotation_csr(const CertificateKey& key, std::string_view device_id);

// Reads device_id and agent_cert (NotPaired when either is absent) and renews when due, as described
// above; `now_unix` is the current UTC time. Returns whether a rotation was done. Store operations
// run on the blocking pool; the request is bounded by the client's time-out.
rt::awaitable<Result<bool>> maybe_rotate_cert(std::shared_ptr<SecretStore> store, AgentConfig config,
                                              HttpClient client, std::int64_t now_unix);

}  // namespace pelmor
