#pragma once
// Bodies of the page's general commands, and what every command body shares: its answer and the
// process-wide credential lock.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "capture/monitor.hpp"
#include "error.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge.hpp"

namespace pelmor {

class SecretStore;
struct AgentConfig;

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

// The error of a command whose body is not part of this build yet: "<command> is not available yet".
AgentError unavailable(std::string_view command);
// Its answer.
shell::Answer not_available(std::string_view command);

// Held by every command while it writes credentials to the secure store, so that two commands never
// interleave their writes (two enrolments at once would mix identifiers and keys).
rt::AsyncLock& credential_lock();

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

// The backend link's commands. (Nothing stands in for the records their bodies will answer.)
rt::awaitable<CommandResult<Nothing>> ensure_enrolled();
rt::awaitable<CommandResult<Nothing>> get_support_code(std::string email, std::string password, bool remember);
rt::awaitable<CommandResult<Nothing>> auto_support_code();
rt::awaitable<CommandResult<Nothing>> respond_consent(std::string session_id, bool accept);
rt::awaitable<CommandResult<Nothing>> poll_pending_consent();
rt::awaitable<CommandResult<Nothing>> set_unattended_password(std::optional<std::string> password);
rt::awaitable<CommandResult<Nothing>> download_update();
rt::awaitable<CommandResult<Nothing>> install_update(std::string path);

}  // namespace pelmor
