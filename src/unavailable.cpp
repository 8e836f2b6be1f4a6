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

rt::awaitable<shell::Answer> start_session(SharedSessionManager, json::Value) { co_return not_available("start_session"); }
rt::awaitable<shell::Answer> stop_session(SharedSessionManager) { co_return not_available("stop_session"); }
rt::awaitable<shell::Answer> get_session_status(SharedSessionManager) { co_return not_available("get_session_status"); }
rt::awaitable<shell::Answer> start_recording(SharedSessionManager, json::Value) { co_return not_available("start_recording"); }
rt::awaitable<shell::Answer> stop_recording(SharedSessionManager, std::string) { co_return not_available("stop_recording"); }
rt::awaitable<shell::Answer> record_consent(SharedSessionManager, json::Value) { co_return not_available("record_consent"); }
rt::awaitable<shell::Answer> get_recording_state(SharedSessionManager) { co_return not_available("get_recording_state"); }

}  // namespace pelmor
