#include "commands.hpp"

#include <boost/url/parse.hpp>

#include "capture/x11.hpp"
#include "config.hpp"
#include "logging/log.hpp"
#include "secure_store.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "text.hpp"

namespace pelmor {

// The body is already JSON text, so it does not go through json::write.
shell::Answer answer_null() { return shell::Answer{true, "null"}; }

// Goes through answer_failure so that the display text is JSON-encoded there, like a command's own
// text.
shell::Answer answer_error(const AgentError& error) { return answer_failure(error.display()); }

shell::Answer answer_failure(std::string_view text) {
  // json::write replaces bytes that are not UTF-8 (an error text may quote them from outside).
  return shell::Answer{false, json::write(text)};
}

// A Result<void> holds no value that could become Nothing, so the converting constructor of
// CommandResult, which needs a Result<T> of the same T, cannot do this step.
CommandResult<Nothing> command_done(Result<void> result) {
  if (result) return Nothing{};
  return std::move(result).error();
}

// The store's Result converts as it is: a failed read is an error, while an empty slot is a
// success holding nullopt.
CommandResult<std::optional<std::string>> get_pelmor_id(SecretStore& store) {
  return store.get_string(SecretSlot::PelmorId);
}

// DeviceId and PelmorId are left alone, so run_ensure_enrolled still finds the device enrolled
// afterwards.
CommandResult<Nothing> forget_session(SecretStore& store) {
  // Both deletions run; neither outcome matters to the page.
  (void)store.delete_secret(SecretSlot::SavedEmail);
  (void)store.delete_secret(SecretSlot::SavedPassword);
  return Nothing{};
}

// Judged by the email slot alone. A failed read answers false, the same as an empty slot; ok() has
// to be tested first because the optional exists only in a successful result.
CommandResult<bool> has_saved_session(SecretStore& store) {
  auto email = store.get_string(SecretSlot::SavedEmail);
  return email.ok() && email->has_value();
}

CommandResult<std::vector<MonitorInfo>> list_monitors() { return list_x11_monitors(); }

// With identifier 123 the address ends in "/connect?id=123"; with an absent or empty one it ends
// in "/connect".
ViewerUrl viewer_url(const AgentConfig& config, const std::optional<std::string>& pelmor_id) {
  // Trailing slashes go first, so that a site_url ending in "/" does not give "//connect".
  std::string text(strip_trailing_slashes(config.site_url));
  text += "/connect";
  if (pelmor_id && !pelmor_id->empty()) text += "?id=" + *pelmor_id;
  // The identifier was appended as it is, so this is where one with a character no URI may hold,
  // such as a space, is turned down. A site_url without a scheme fails here too.
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return ViewerUrl{std::nullopt, "bad viewer url: " + parsed.error().message()};
  // The parsed result is a view into `text`, so it is copied into a string of its own before
  // `text` goes away.
  return ViewerUrl{std::string(parsed->buffer()), {}};
}

rt::awaitable<CommandResult<Nothing>> open_viewer(shell::App& app, std::optional<std::string> pelmor_id) {
  const ViewerUrl url = viewer_url(load_agent_config(), pelmor_id);
  if (!url.url) co_return CommandFailure{url.error};
  // The address is copied into the callable, but `app` is held by reference and must outlive the
  // hop to the main thread. Lookup and creation run as one callable there, so that two overlapping
  // calls do not both find no viewer and create it twice.
  auto show = [&app, address = *url.url]() -> CommandResult<Nothing> {
    if (shell::Window* viewer = app.get_window("viewer")) {
      // The open viewer keeps its page; a new identifier does not reach it.
      viewer->set_focus();
      return Nothing{};
    }
    shell::WindowConfig config;
    config.label = "viewer";
    config.url = address;
    config.external = true;
    config.title = "Pelmor \u2014 Ba\u011flan";
    config.width = 1280;
    config.height = 800;
    if (auto created = app.create_window(config); !created) {
      // The error's own text is preferred; display() stands in when that text is empty.
      const AgentError& e = created.error();
      return CommandFailure{"could not open viewer: " + (e.text().empty() ? e.display() : e.text())};
    }
    return Nothing{};
  };
  CommandResult<Nothing> shown = co_await shell::on_main(std::move(show));
  co_return shown;
}

// ---- enrolment, consent and the unattended password ----

namespace {

// An empty optional means an empty slot; a slot that could not be read is an error from read_ids
// instead.
struct StoredIds {
  std::optional<std::string> device_id;
  std::optional<std::string> pelmor_id;
};

// Stops at the first failed read. Passing the failure on as an empty slot would make an enrolled
// device look new and start another enrolment.
Result<StoredIds> read_ids(SecretStore& store) {
  auto device_id = store.get_string(SecretSlot::DeviceId);
  if (!device_id) return std::move(device_id).error();
  auto pelmor_id = store.get_string(SecretSlot::PelmorId);
  if (!pelmor_id) return std::move(pelmor_id).error();
  return StoredIds{std::move(*device_id), std::move(*pelmor_id)};
}

// A device_id without a pelmor_id, as an interrupted store_enrolment can leave behind, does not
// count as enrolled.
std::optional<EnrollResult> enrolled(const StoredIds& ids) {
  if (!ids.device_id || !ids.pelmor_id) return std::nullopt;
  return EnrollResult{*ids.device_id, *ids.pelmor_id};
}

// The reply's identity, `pelmor_id` last (until then the store does not look enrolled).
Result<void> store_enrolment(SecretStore& store, const DeviceIdentity& identity, const EnrollmentCsr& csr,
                             const EnrollResponse& reply) {
  auto stored = store_device_credentials(store, identity, csr, reply.agent_certificate_pem, reply.device_id);
  if (!stored) return stored;
  return store.set_string(SecretSlot::PelmorId, reply.pelmor_id);
}

}  // namespace

rt::awaitable<Result<EnrollResult>> run_ensure_enrolled(SecretStore& store, AgentConfig config,
                                                        DeviceFactSources sources) {
  auto ids = read_ids(store);
  if (!ids) co_return std::move(ids).error();
  // Checked once without the lock, so an enrolled device answers without waiting for a pairing or
  // rotation in progress.
  if (auto done = enrolled(*ids)) co_return std::move(*done);

  // One enrolment at a time, and none beside a pairing or a rotation.
  rt::AsyncLock::Guard held = co_await credential_lock().lock();
  // `held` lives until the coroutine ends, so the lock covers the request and the store writes as
  // well as this second check.
  ids = read_ids(store);
  if (!ids) co_return std::move(ids).error();
  if (auto done = enrolled(*ids)) co_return std::move(*done);

  const DeviceFacts facts = collect_device_facts(config, sources);
  auto client = build_plain_client();
  if (!client) co_return std::move(client).error();
  // The new identity and the certificate request stay in this frame until a reply arrives; a
  // failed request therefore leaves the stored credentials as they were.
  auto identity = generate_device_identity();
  if (!identity) co_return std::move(identity).error();
  auto csr = build_enrollment_csr();
  if (!csr) co_return std::move(csr).error();

  EnrollRequest request;
  request.device_name = facts.device_name;
  request.hostname = facts.hostname;
  request.os_name = facts.os_name;
  request.os_version = facts.os_version;
  request.agent_version = facts.agent_version;
  request.device_fingerprint_hash = device_fingerprint_hash(sources);
  // The request takes only the public key text and the request PEM; `identity` and `csr` are still
  // needed whole by store_enrolment.
  request.device_public_key = identity->public_text();
  request.csr_pem = csr->csr_pem;

  Result<EnrollResponse> reply = co_await enroll_device(std::move(*client), config, std::move(request));
  if (!reply) co_return std::move(reply).error();
  if (auto stored = store_enrolment(store, *identity, *csr, *reply); !stored) co_return std::move(stored).error();
  co_return EnrollResult{reply->device_id, reply->pelmor_id};
}

rt::awaitable<Result<std::vector<PendingConsent>>> run_poll_pending_consent(SecretStore& store, AgentConfig config) {
  auto device_id = store.get_string(SecretSlot::DeviceId);
  if (!device_id) co_return std::move(device_id).error();
  if (!device_id->has_value()) co_return std::vector<PendingConsent>{};
  // Follows the device_id check, so a device without one gets its empty list before a client is
  // built from the store.
  auto client = build_mtls_client(store);
  if (!client) co_return std::move(client).error();
  // `**device_id` opens the Result and then the optional; both were checked above.
  Result<PendingConsentResponse> reply =
      co_await fetch_pending_consent(std::move(*client), std::move(config), std::move(**device_id));
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->pending);
}

// Unlike the poll, a missing device_id is an error here, since an answer that cannot be delivered
// must not look sent. A refusal is sent just as an acceptance is.
rt::awaitable<Result<void>> run_respond_consent(SecretStore& store, AgentConfig config, std::string session_id,
                                                bool accept) {
  auto device_id = store.get_string(SecretSlot::DeviceId);
  if (!device_id) co_return std::move(device_id).error();
  if (!device_id->has_value()) co_return AgentError::not_paired();
  auto client = build_mtls_client(store);
  if (!client) co_return std::move(client).error();
  Result<void> sent = co_await send_consent_answer(std::move(*client), std::move(config), std::move(**device_id),
                                                   std::move(session_id), accept);
  co_return sent;
}

rt::awaitable<Result<void>> run_set_unattended_password(SecretStore& store, AgentConfig config,
                                                        std::optional<std::string> password) {
  if (password) log::pin_secret(log::LongLived::UnattendedPassword, *password);
  auto device_id = store.get_string(SecretSlot::DeviceId);
  if (!device_id) co_return std::move(device_id).error();
  if (!device_id->has_value()) co_return AgentError::not_paired();
  auto client = build_mtls_client(store);
  if (!client) co_return std::move(client).error();
  Result<void> sent = co_await send_unattended_password(std::move(*client), std::move(config), std::move(**device_id),
                                                        std::move(password));
  co_return sent;
}

// The configuration and fact sources are bound to locals before the co_await: g++ 12 destroys some
// temporaries of a co_await expression twice.
rt::awaitable<CommandResult<EnrollResult>> ensure_enrolled() {
  // The run_ function holds this store by reference; it stays valid because this frame waits for
  // that call to finish.
  SystemSecretStore store;
  AgentConfig config = load_agent_config();
  DeviceFactSources sources;
  Result<EnrollResult> result = co_await run_ensure_enrolled(store, std::move(config), std::move(sources));
  co_return std::move(result);
}

rt::awaitable<CommandResult<std::vector<PendingConsent>>> poll_pending_consent() {
  SystemSecretStore store;
  AgentConfig config = load_agent_config();
  Result<std::vector<PendingConsent>> result = co_await run_poll_pending_consent(store, std::move(config));
  co_return std::move(result);
}

rt::awaitable<CommandResult<Nothing>> respond_consent(std::string session_id, bool accept) {
  SystemSecretStore store;
  AgentConfig config = load_agent_config();
  Result<void> result = co_await run_respond_consent(store, std::move(config), std::move(session_id), accept);
  // A success carries no data, so the page gets null.
  co_return command_done(std::move(result));
}

rt::awaitable<CommandResult<Nothing>> set_unattended_password(std::optional<std::string> password) {
  SystemSecretStore store;
  AgentConfig config = load_agent_config();
  Result<void> result = co_await run_set_unattended_password(store, std::move(config), std::move(password));
  co_return command_done(std::move(result));
}

}  // namespace pelmor
