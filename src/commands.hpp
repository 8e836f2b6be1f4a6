#pragma once
// Bodies of the page's general commands, and what every command body shares: its answer. The
// process-wide credential lock lives in state.hpp, where the background loops reach it too.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client.hpp"
#include "config.hpp"
#include "error.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge.hpp"
#include "state.hpp"

namespace pelmor {

class SecretStore;

namespace shell {
class App;
}

// A success answer carrying `value`; records keep their field order (ordered_json).
shell::Answer answer_ok(const nlohmann::ordered_json& value);
shell::Answer answer_null();
// A failure answer: the error's display text.
shell::Answer answer_error(const AgentError& error);
// A failure answer with a command's own text.
shell::Answer answer_failure(std::string_view text);
// The answer of a command whose body is not part of this build yet.
shell::Answer not_available(std::string_view command);

// The four commands the dispatcher answers on the main thread.
shell::Answer get_pelmor_id(SecretStore& store);
shell::Answer forget_session(SecretStore& store);
shell::Answer has_saved_session(SecretStore& store);
shell::Answer list_monitors();

// The connect page of the web site, or the "bad viewer url: " text.
struct ViewerUrl {
  std::optional<std::string> url;
  std::string error;
};
ViewerUrl viewer_url(const AgentConfig& config, const std::optional<std::string>& pelmor_id);

// Opens the web site's connect page in the window "viewer", or focuses that window when it exists.
rt::awaitable<shell::Answer> open_viewer(shell::App& app, std::optional<std::string> pelmor_id);

// ---- enrolment, consent and the unattended password ----
// The work of the commands below, on a given store and configuration. Each runs on the runtime (never
// on the main thread), awaits the backend for at most the client's time-out and keeps the store
// reference until it returns.

struct EnrollResult {
  std::string device_id;
  std::string pelmor_id;
};

inline auto json_shape(json::Tag<EnrollResult>) {
  return json::record<EnrollResult>("EnrollResult", json::field("deviceId", &EnrollResult::device_id),
                                    json::field("pelmorId", &EnrollResult::pelmor_id));
}

// Returns the stored identifiers when both `device_id` and `pelmor_id` are there. Otherwise takes
// credential_lock(), reads both again (a concurrent call may just have enrolled: its identifiers are
// returned and nothing is sent), and enrols: new identity and certificate request, one POST, and
// after a reply whose certificate belongs to the new key: `pelmor_id` removed, then `identity_private`,
// `identity_public`, `agent_cert_key`, `agent_cert` (store_client_identity), `device_id` and last
// `pelmor_id`. A failure at any write leaves `pelmor_id` absent, so the next call enrols again.
rt::awaitable<Result<EnrollResult>> run_ensure_enrolled(SecretStore& store, AgentConfig config,
                                                        DeviceFactSources sources);
// No `device_id`: the empty list, nothing sent.
rt::awaitable<Result<std::vector<PendingConsent>>> run_poll_pending_consent(SecretStore& store, AgentConfig config);
// No `device_id`: NotPaired, nothing sent.
rt::awaitable<Result<void>> run_respond_consent(SecretStore& store, AgentConfig config, std::string session_id,
                                                bool accept);
// No `device_id`: NotPaired, nothing sent. The password goes into the request body only.
rt::awaitable<Result<void>> run_set_unattended_password(SecretStore& store, AgentConfig config,
                                                        std::optional<std::string> password);

// The backend link's commands.
rt::awaitable<shell::Answer> ensure_enrolled();
rt::awaitable<shell::Answer> get_support_code(std::string email, std::string password, bool remember);
rt::awaitable<shell::Answer> auto_support_code();
rt::awaitable<shell::Answer> respond_consent(std::string session_id, bool accept);
rt::awaitable<shell::Answer> poll_pending_consent();
rt::awaitable<shell::Answer> set_unattended_password(std::optional<std::string> password);
rt::awaitable<shell::Answer> download_update();
rt::awaitable<shell::Answer> install_update(std::string path);

}  // namespace pelmor
