#pragma once
// Bodies of the page's general commands, and what every command body shares: its answer. The
// process-wide credential lock lives in state.hpp, where the background loops reach it too.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api_client.hpp"
#include "capture/monitor.hpp"
#include "config.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge.hpp"
#include "state.hpp"

namespace pelmor {

class SecretStore;

namespace shell {
class App;
}

// ---- what a command body returns --------------------------------------------------------------
//
// A body returns CommandResult<T>: the value it answers with, an AgentError, or its own failure
// text; to_answer turns that into the bridge's answer (the one place that does). T is anything
// json::write takes (a record with a json_shape, a string, a bool, an optional, a vector); Nothing
// answers null.

// A command's own failure text, answered as it is (an AgentError is answered with its display text).
struct CommandFailure {
  std::string text;
};

// The value of a command that answers null.
using Nothing = std::monostate;

template <class T>
class CommandResult {
 public:
  CommandResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}                  // NOLINT
  CommandResult(AgentError error) : v_(std::in_place_index<1>, std::move(error)) {}         // NOLINT
  CommandResult(CommandFailure failure) : v_(std::in_place_index<2>, std::move(failure)) {}  // NOLINT
  CommandResult(Result<T> result)                                                            // NOLINT
      : v_(result ? Variant(std::in_place_index<0>, std::move(result).value())
                  : Variant(std::in_place_index<1>, std::move(result).error())) {}

  bool ok() const noexcept { return v_.index() == 0; }
  const T* value() const noexcept { return std::get_if<0>(&v_); }
  const AgentError* error() const noexcept { return std::get_if<1>(&v_); }
  const CommandFailure* failure() const noexcept { return std::get_if<2>(&v_); }

 private:
  using Variant = std::variant<T, AgentError, CommandFailure>;
  Variant v_;
};

// A success answer carrying `value` as json::write writes it.
template <class T>
shell::Answer answer_ok(const T& value) {
  return shell::Answer{true, json::write(value)};
}
shell::Answer answer_null();
// A failure answer: the error's display text.
shell::Answer answer_error(const AgentError& error);
// A failure answer with a command's own text.
shell::Answer answer_failure(std::string_view text);

template <class T>
shell::Answer to_answer(const CommandResult<T>& result) {
  if (const T* value = result.value()) {
    if constexpr (std::is_same_v<T, Nothing>) {
      return answer_null();
    } else {
      return answer_ok(*value);
    }
  }
  if (const AgentError* error = result.error()) return answer_error(*error);
  return answer_failure(result.failure()->text);
}

// Nothing (null) for a success, the error otherwise.
CommandResult<Nothing> command_done(Result<void> result);


// The four commands the dispatcher answers on the main thread.
CommandResult<std::optional<std::string>> get_pelmor_id(SecretStore& store);
CommandResult<Nothing> forget_session(SecretStore& store);
CommandResult<bool> has_saved_session(SecretStore& store);
CommandResult<std::vector<MonitorInfo>> list_monitors();

// The connect page of the web site, or the "bad viewer url: " text.
struct ViewerUrl {
  std::optional<std::string> url;
  std::string error;
};
ViewerUrl viewer_url(const AgentConfig& config, const std::optional<std::string>& pelmor_id);

// Opens the web site's connect page in the window "viewer", or focuses that window when it exists.
rt::awaitable<CommandResult<Nothing>> open_viewer(shell::App& app, std::optional<std::string> pelmor_id);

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

// The backend link's commands (the support code and update commands are in pairing.hpp and
// update_check.hpp).
rt::awaitable<CommandResult<EnrollResult>> ensure_enrolled();
rt::awaitable<CommandResult<Nothing>> respond_consent(std::string session_id, bool accept);
rt::awaitable<CommandResult<std::vector<PendingConsent>>> poll_pending_consent();
rt::awaitable<CommandResult<Nothing>> set_unattended_password(std::optional<std::string> password);

}  // namespace pelmor
