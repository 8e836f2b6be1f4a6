#include "pairing.hpp"

#include "commands.hpp"
#include "logging/log.hpp"
#include "secure_store.hpp"

namespace pelmor {

namespace {

// The body must already be JSON text: it is sent as given, and the content type is set by hand
// because no JSON value is passed to the builder.
RequestBuilder record_post(const HttpClient& client, const AgentConfig& config, std::string_view path,
                           std::string body) {
  RequestBuilder post = client_post(client, api_url(config.api_base_url, path));
  post.header("Content-Type", "application/json").body(std::move(body));
  return post;
}

// Takes the request by value so that the coroutine frame owns it while the send is suspended. A
// failed send is not checked here: it goes into decode_api_reply as a Result, so callers see one
// error channel.
template <class T>
rt::awaitable<Result<T>> send_and_decode(RequestBuilder request) {
  Result<Response> sent = co_await send_request(std::move(request));
  Result<T> reply = decode_api_reply<T>(std::move(sent));
  co_return reply;
}

// Lets a function that is not a coroutine report an early error through the awaitable it must
// return.
template <class T>
rt::awaitable<Result<T>> failed(AgentError error) {
  co_return error;
}

// Reads the identity and the certificate request without consuming them, because the caller stores
// both once the backend has answered.
PairRequest pair_request(const AgentConfig& config, const DeviceFactSources& sources, const DeviceIdentity& identity,
                         const EnrollmentCsr& csr) {
  DeviceFacts facts = collect_device_facts(config, sources);
  PairRequest request;
  request.device_name = std::move(facts.device_name);
  request.hostname = std::move(facts.hostname);
  request.os_name = std::move(facts.os_name);
  request.os_version = std::move(facts.os_version);
  request.agent_version = std::move(facts.agent_version);
  request.device_fingerprint_hash = device_fingerprint_hash(sources);
  request.device_public_key = identity.public_text();
  request.csr_pem = csr.csr_pem;
  request.persistent_access_enabled = false;
  return request;
}

// The pairing's credentials, stopping at the first failure. The old identifier belongs to the device
// being replaced: it goes first, so that no half-done pairing leaves it beside a new identity, and
// the next ensure_enrolled enrols again and shows the right one.
Result<void> store_pairing(SecretStore& store, const DeviceIdentity& identity, const EnrollmentCsr& csr,
                           const PairResponse& reply) {
  return store_device_credentials(store, identity, csr, reply.agent_certificate_pem, reply.device_id);
}

// The guard lives in this frame until the writes are done, so other holders of credential_lock()
// cannot interleave with them. All arguments but the lock are references: the caller has to keep
// them alive until this has been awaited.
rt::awaitable<Result<void>> store_pairing_locked(SecretStore& store, const DeviceIdentity& identity,
                                                 const EnrollmentCsr& csr, const PairResponse& reply) {
  rt::AsyncLock::Guard held = co_await credential_lock().lock();
  Result<void> stored = store_pairing(store, identity, csr, reply);
  co_return stored;
}

}  // namespace

// These builders are plain functions: only the send and the decoding live in a coroutine frame.
rt::awaitable<Result<LoginResponse>> login(HttpClient client, AgentConfig config, LoginRequest request) {
  // The URL and the body are built here, while the parameters still exist; the coroutine receives
  // a finished request and needs none of them afterwards.
  return send_and_decode<LoginResponse>(record_post(client, config, "/api/auth/login", json::write(request)));
}

rt::awaitable<Result<PairResponse>> pair_device(HttpClient client, AgentConfig config, std::string access_token,
                                                PairRequest request) {
  return send_and_decode<PairResponse>(
      with_bearer_token(record_post(client, config, "/api/agent/pair", json::write(request)), access_token));
}

rt::awaitable<Result<QuickSupportCodeResponse>> request_support_code(AgentConfig config, std::string access_token,
                                                                     std::string device_id) {
  auto client = build_plain_client();
  // This function is no coroutine, so it cannot co_return the error and wraps it instead.
  if (!client) return failed<QuickSupportCodeResponse>(std::move(client).error());
  const json::Value body = json::sorted_object({{"deviceId", json::Value::string(std::move(device_id))}});
  return send_and_decode<QuickSupportCodeResponse>(with_bearer_token(
      request_json_body(client_post(*client, api_url(config.api_base_url, "/api/quick-support/code")), body),
      access_token));
}

namespace {

// What the code request needs of a pairing that is stored.
struct Paired {
  std::string access_token;
  log::SecretScope token_masked;  // for as long as the token is in use
  std::string device_id;
};

rt::awaitable<Result<Paired>> log_in_and_pair(SecretStore& store, AgentConfig config, LoginRequest credentials,
                                              DeviceFactSources sources) {
  auto client = build_plain_client();
  if (!client) co_return std::move(client).error();
  rt::awaitable<Result<LoginResponse>> logging_in = login(*client, config, std::move(credentials));
  Result<LoginResponse> session = co_await std::move(logging_in);
  if (!session) co_return std::move(session).error();
  log::SecretScope token_masked;
  token_masked.add(session->access_token);

  auto identity = generate_device_identity();
  if (!identity) co_return std::move(identity).error();
  auto csr = build_enrollment_csr();
  if (!csr) co_return std::move(csr).error();

  rt::awaitable<Result<PairResponse>> pairing =
      pair_device(*client, config, session->access_token, pair_request(config, sources, *identity, *csr));
  Result<PairResponse> paired = co_await std::move(pairing);
  if (!paired) co_return std::move(paired).error();
  rt::awaitable<Result<void>> storing = store_pairing_locked(store, *identity, *csr, *paired);
  Result<void> stored = co_await std::move(storing);
  if (!stored) co_return std::move(stored).error();
  co_return Paired{std::move(session->access_token), std::move(token_masked), std::move(paired->device_id)};
}

}  // namespace

rt::awaitable<Result<SupportCodeResult>> pair_with_credentials(SecretStore& store, AgentConfig config,
                                                               std::string email, std::string password,
                                                               DeviceFactSources sources) {
  log::pin_secret(log::LongLived::LoginPassword, password);
  rt::awaitable<Result<Paired>> pairing =
      log_in_and_pair(store, config, LoginRequest{std::move(email), std::move(password)}, std::move(sources));
  Result<Paired> paired = co_await std::move(pairing);
  if (!paired) co_return std::move(paired).error();
  rt::awaitable<Result<QuickSupportCodeResponse>> asking =
      request_support_code(std::move(config), std::move(paired->access_token), paired->device_id);
  Result<QuickSupportCodeResponse> code = co_await std::move(asking);
  if (!code) co_return std::move(code).error();
  co_return SupportCodeResult{std::move(code->code), std::move(code->expires_at), std::move(paired->device_id)};
}

rt::awaitable<Result<SupportCodeResult>> run_get_support_code(SecretStore& store, AgentConfig config,
                                                              std::string email, std::string password,
                                                              bool remember) {
  // E-mail and password are copied, not moved, since they may still have to be saved below.
  rt::awaitable<Result<SupportCodeResult>> pairing = pair_with_credentials(store, std::move(config), email, password);
  Result<SupportCodeResult> result = co_await std::move(pairing);
  // Success here includes the code request: if the pairing is stored but the code fails, the login
  // is not saved. Without remember, entries saved by an earlier call are left as they are.
  if (result && remember) {
    // The login worked; remembering it is a convenience whose failure the page never sees.
    (void)store.set_string(SecretSlot::SavedEmail, email);
    (void)store.set_string(SecretSlot::SavedPassword, password);
  }
  co_return result;
}

std::optional<SavedLogin> read_saved_login(SecretStore& store) {
  auto email = store.get_string(SecretSlot::SavedEmail);
  // Two layers are tested: the outer one is a failed read, the inner one an absent entry. An entry
  // that holds an empty text counts as present.
  if (!email || !email->has_value()) return std::nullopt;
  auto password = store.get_string(SecretSlot::SavedPassword);
  if (!password || !password->has_value()) return std::nullopt;
  return SavedLogin{std::move(**email), std::move(**password)};
}

rt::awaitable<CommandResult<SupportCodeResult>> get_support_code(std::string email, std::string password,
                                                                 bool remember) {
  // Lives in this coroutine's frame, because the work below refers to it until it has finished.
  SystemSecretStore store;
  rt::awaitable<Result<SupportCodeResult>> work =
      run_get_support_code(store, load_agent_config(), std::move(email), std::move(password), remember);
  Result<SupportCodeResult> result = co_await std::move(work);
  co_return std::move(result);
}

// Repeats the full login and pairing with the remembered credentials rather than reusing the
// stored device, so a success replaces the device's credentials. The saved login itself is neither
// rewritten nor removed, even when the backend refuses it.
rt::awaitable<CommandResult<SupportCodeResult>> auto_support_code() {
  SystemSecretStore store;
  std::optional<SavedLogin> saved = read_saved_login(store);
  // Answered before the configuration is loaded or anything is sent.
  if (!saved) co_return CommandFailure{"no-saved-session"};
  rt::awaitable<Result<SupportCodeResult>> work =
      pair_with_credentials(store, load_agent_config(), std::move(saved->email), std::move(saved->password));
  Result<SupportCodeResult> result = co_await std::move(work);
  co_return std::move(result);
}

}  // namespace pelmor
