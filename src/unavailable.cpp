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

rt::awaitable<void> SessionManager::start_background_loops() {
  log::debug("pelmor_agent::session::manager", "session background loops are not available yet");
  co_return;
}

SharedSessionManager make_session_manager() { return std::make_shared<rt::AsyncMutex<SessionManager>>(); }

SharedSessionManager session_manager_state(const shell::App& app) {
  return app.try_state<rt::AsyncMutex<SessionManager>>();
}

rt::awaitable<void> run_session_poll_loop(SharedSessionManager) {
  log::debug("pelmor_agent::session_poll", "session poll is not available yet");
  co_return;
}

rt::awaitable<Result<void>> run_heartbeat_loop() {
  co_return AgentError::internal("run_heartbeat_loop is not available yet");
}

rt::awaitable<CommandResult<Nothing>> start_session(SharedSessionManager, json::Value) { co_return unavailable("start_session"); }
rt::awaitable<CommandResult<Nothing>> stop_session(SharedSessionManager) { co_return unavailable("stop_session"); }
rt::awaitable<CommandResult<Nothing>> get_session_status(SharedSessionManager) { co_return unavailable("get_session_status"); }
rt::awaitable<CommandResult<Nothing>> start_recording(SharedSessionManager, json::Value) { co_return unavailable("start_recording"); }
rt::awaitable<CommandResult<Nothing>> stop_recording(SharedSessionManager, std::string) { co_return unavailable("stop_recording"); }
rt::awaitable<CommandResult<Nothing>> record_consent(SharedSessionManager, json::Value) { co_return unavailable("record_consent"); }
rt::awaitable<CommandResult<Nothing>> get_recording_state(SharedSessionManager) { co_return unavailable("get_recording_state"); }

rt::awaitable<CommandResult<Nothing>> ensure_enrolled() { co_return unavailable("ensure_enrolled"); }
rt::awaitable<CommandResult<Nothing>> get_support_code(std::string, std::string, bool) { co_return unavailable("get_support_code"); }
rt::awaitable<CommandResult<Nothing>> auto_support_code() { co_return unavailable("auto_support_code"); }
rt::awaitable<CommandResult<Nothing>> respond_consent(std::string, bool) { co_return unavailable("respond_consent"); }
rt::awaitable<CommandResult<Nothing>> poll_pending_consent() { co_return unavailable("poll_pending_consent"); }
rt::awaitable<CommandResult<Nothing>> set_unattended_password(std::optional<std::string>) { co_return unavailable("set_unattended_password"); }
rt::awaitable<CommandResult<Nothing>> download_update() { co_return unavailable("download_update"); }
rt::awaitable<CommandResult<Nothing>> install_update(std::string) { co_return unavailable("install_update"); }

}  // namespace pelmor
