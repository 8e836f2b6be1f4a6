#pragma once
// The account path: log in with an account's e-mail and password, pair this computer with the
// account (a new identity and client certificate), and ask for a quick-support code.
//
// The login and the pairing go over one plain client, so a cookie the login sets goes with the
// pairing; both of the later requests carry the login's access token as a bearer token, never the
// password, and the code request uses a plain client of its own (no cookies). The token lives for one
// call and is never stored. Everything here runs on the runtime, never on the main thread: it waits on
// the backend (the plain client's 30 s per request) and on the secure store.

#include <optional>
#include <string>

#include "api_client.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "state.hpp"

namespace pelmor {

class SecretStore;

struct LoginRequest {
  std::string email;
  std::string password;
};

inline auto json_shape(json::Tag<LoginRequest>) {
  return json::record<LoginRequest>("LoginRequest", json::field("email", &LoginRequest::email),
                                    json::field("password", &LoginRequest::password));
}

struct LoginResponse {
  std::string access_token;
  std::optional<std::string> expires_at;  // not used
  std::optional<std::string> user_id;     // not used
};

inline auto json_shape(json::Tag<LoginResponse>) {
  using T = LoginResponse;
  return json::record<T>("LoginResponse", json::field("accessToken", &T::access_token),
                         json::field("expiresAt", &T::expires_at), json::field("userId", &T::user_id));
}

struct PairRequest {
  std::string device_name;
  std::string hostname;
  std::string os_name;
  std::string os_version;
  std::string agent_version;
  std::string device_fingerprint_hash;
  std::string device_public_key;
  std::optional<std::string> csr_pem;  // always a text here
  bool persistent_access_enabled = false;
};

inline auto json_shape(json::Tag<PairRequest>) {
  using T = PairRequest;
  return json::record<T>("PairRequest", json::field("deviceName", &T::device_name),
                         json::field("hostname", &T::hostname), json::field("osName", &T::os_name),
                         json::field("osVersion", &T::os_version), json::field("agentVersion", &T::agent_version),
                         json::field("deviceFingerprintHash", &T::device_fingerprint_hash),
                         json::field("devicePublicKey", &T::device_public_key), json::field("csrPem", &T::csr_pem),
                         json::field("persistentAccessEnabled", &T::persistent_access_enabled));
}

struct PairResponse {
  std::string device_id;
  std::string agent_certificate_pem;
  std::optional<std::string> agent_certificate_key_pem;  // not used: the locally made key is stored
  std::string agent_certificate_fingerprint;             // not used
  std::string expires_at;                                // not used
};

inline auto json_shape(json::Tag<PairResponse>) {
  using T = PairResponse;
  return json::record<T>("PairResponse", json::field("deviceId", &T::device_id),
                         json::field("agentCertificatePem", &T::agent_certificate_pem),
                         json::field("agentCertificateKeyPem", &T::agent_certificate_key_pem),
                         json::field("agentCertificateFingerprint", &T::agent_certificate_fingerprint),
                         json::field("expiresAt", &T::expires_at));
}

struct QuickSupportCodeResponse {
  std::string code;
  std::string expires_at;
};

inline auto json_shape(json::Tag<QuickSupportCodeResponse>) {
  using T = QuickSupportCodeResponse;
  return json::record<T>("QuickSupportCodeResponse", json::field("code", &T::code),
                         json::field("expiresAt", &T::expires_at));
}

// What both support-code commands answer.
struct SupportCodeResult {
  std::string code;
  std::string expires_at;
  std::string device_id;
};

inline auto json_shape(json::Tag<SupportCodeResult>) {
  using T = SupportCodeResult;
  return json::record<T>("SupportCodeResult", json::field("code", &T::code), json::field("expiresAt", &T::expires_at),
                         json::field("deviceId", &T::device_id));
}

// POST /api/auth/login, no authentication, the record as the body.
rt::awaitable<Result<LoginResponse>> login(HttpClient client, AgentConfig config, LoginRequest request);

// POST /api/agent/pair with the bearer token. A token holding a control character other than tab (or
// DEL) is an Http builder error and nothing is sent.
rt::awaitable<Result<PairResponse>> pair_device(HttpClient client, AgentConfig config, std::string access_token,
                                                PairRequest request);

// POST /api/quick-support/code with the bearer token and {"deviceId"} on a new plain client.
rt::awaitable<Result<QuickSupportCodeResponse>> request_support_code(AgentConfig config, std::string access_token,
                                                                     std::string device_id);

// The whole path: login, a new device identity and certificate request, the pairing, then (holding
// credential_lock()) `pelmor_id` removed, `identity_private`, `identity_public`, `agent_cert_key`,
// `agent_cert` (store_client_identity) and `device_id` written, stopping at the first failure; then the
// code request. `pelmor_id` goes because the pairing's device has none yet: the next ensure_enrolled
// enrols and shows the identifier that belongs to the stored device. A certificate that does not belong
// to the new key writes nothing (Certificate). A failed code request keeps the pairing.
rt::awaitable<Result<SupportCodeResult>> pair_with_credentials(SecretStore& store, AgentConfig config,
                                                               std::string email, std::string password,
                                                               DeviceFactSources sources = {});

// pair_with_credentials; after its success with `remember`, `saved_email` and then `saved_password`
// are written (each write's failure ignored). A failure writes neither.
rt::awaitable<Result<SupportCodeResult>> run_get_support_code(SecretStore& store, AgentConfig config,
                                                              std::string email, std::string password,
                                                              bool remember);

struct SavedLogin {
  std::string email;
  std::string password;
};

// Both remembered entries, or none when either is absent or cannot be read.
std::optional<SavedLogin> read_saved_login(SecretStore& store);

// The page's commands: the code for these credentials (saved when `remember` and the pairing
// succeeded), and the code for the remembered login ("no-saved-session" when there is none).
rt::awaitable<CommandResult<SupportCodeResult>> get_support_code(std::string email, std::string password,
                                                                 bool remember);
rt::awaitable<CommandResult<SupportCodeResult>> auto_support_code();

}  // namespace pelmor
