// Entry points whose bodies are not part of this build yet. Each answers, or reports, that it is not
// available; the modules that implement them replace these definitions one by one.

#include "commands.hpp"
#include "commands_recording.hpp"
#include "commands_session.hpp"
#include "heartbeat.hpp"
#include "logging/log.hpp"
#include "session/manager.hpp"
#include "session_poll.hpp"
#include "shell/app.hpp"

namespace pelmor {

// The co_return is what makes this body a coroutine. It finishes at once and the void result
// cannot carry a failure, so the log line is the only sign that no loops are running.
rt::awaitable<void> SessionManager::start_background_loops() {
  log::debug("pelmor_agent::session::manager", "session background loops are not available yet");
  co_return;
}

// The manager argument is unnamed because nothing uses it. As above, an awaiting caller resumes
// normally and cannot tell from the result that no polling took place.
rt::awaitable<void> run_session_poll_loop(SharedSessionManager) {
  log::debug("pelmor_agent::session_poll", "session poll is not available yet");
  co_return;
}

// Here the return type can carry an error, so the caller receives it in the Result and nothing is
// logged.
rt::awaitable<Result<void>> run_heartbeat_loop() {
  co_return AgentError::internal("run_heartbeat_loop is not available yet");
}

// Each of these commands ignores its arguments and answers with its own name, so the string must
// stay equal to the function's name for the answer to point at the right command.
rt::awaitable<shell::Answer> start_recording(SharedSessionManager, json::Value) { co_return not_available("start_recording"); }
rt::awaitable<shell::Answer> stop_recording(SharedSessionManager, std::string) { co_return not_available("stop_recording"); }
rt::awaitable<shell::Answer> record_consent(SharedSessionManager, json::Value) { co_return not_available("record_consent"); }
rt::awaitable<shell::Answer> get_recording_state(SharedSessionManager) { co_return not_available("get_recording_state"); }

rt::awaitable<shell::Answer> ensure_enrolled() { co_return not_available("ensure_enrolled"); }
rt::awaitable<shell::Answer> get_support_code(std::string, std::string, bool) { co_return not_available("get_support_code"); }
rt::awaitable<shell::Answer> auto_support_code() { co_return not_available("auto_support_code"); }
rt::awaitable<shell::Answer> respond_consent(std::string, bool) { co_return not_available("respond_consent"); }
rt::awaitable<shell::Answer> poll_pending_consent() { co_return not_available("poll_pending_consent"); }
rt::awaitable<shell::Answer> set_unattended_password(std::optional<std::string>) { co_return not_available("set_unattended_password"); }
rt::awaitable<shell::Answer> download_update() { co_return not_available("download_update"); }
rt::awaitable<shell::Answer> install_update(std::string) { co_return not_available("install_update"); }

}  // namespace pelmor
