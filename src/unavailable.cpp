// Entry points whose bodies are not part of this build yet. Each answers, or reports, that it is not
// available; the modules that implement them replace these definitions one by one.

#include "commands.hpp"
#include "commands_recording.hpp"
#include "commands_session.hpp"
#include "heartbeat.hpp"
#include "logging/log.hpp"
#include "session/capture_start.hpp"
#include "session/manager.hpp"
#include "session_poll.hpp"
#include "shell/app.hpp"

namespace pelmor {

rt::TaskHandle start_capture_loop(rt::Executor, CaptureLoopStart) {
  log::debug("pelmor_agent::session::manager", "capture loop is not available yet");
  return {};
}

rt::awaitable<void> run_session_poll_loop(SharedSessionManager) {
  log::debug("pelmor_agent::session_poll", "session poll is not available yet");
  co_return;
}

rt::awaitable<Result<void>> run_heartbeat_loop() {
  co_return AgentError::internal("run_heartbeat_loop is not available yet");
}

}  // namespace pelmor
