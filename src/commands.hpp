#pragma once
// Bodies of the page's general commands, and what every command body shares: its answer. The
// process-wide credential lock lives in state.hpp, where the background loops reach it too.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime/runtime.hpp"
#include "shell/bridge.hpp"
#include "state.hpp"

namespace pelmor {

class SecretStore;
struct AgentConfig;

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
