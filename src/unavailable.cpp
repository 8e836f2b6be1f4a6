// Entry points whose bodies are not part of this build yet. Each answers, or reports, that it is not
// available; the modules that implement them replace these definitions one by one.

#include "commands.hpp"
#include "commands_recording.hpp"
#include "commands_session.hpp"
#include "logging/log.hpp"
#include "session/capture_start.hpp"
#include "session/manager.hpp"
#include "shell/app.hpp"

namespace pelmor {

rt::awaitable<void> SessionManager::start_background_loops() {
  log::debug("pelmor_agent::session::manager", "session background loops are not available yet");
  co_return;
}

rt::TaskHandle start_capture_loop(rt::Executor, CaptureLoopStart) {
  log::debug("pelmor_agent::session::manager", "capture loop is not available yet");
  return {};
}

rt::awaitable<shell::Answer> start_recording(SharedSessionManager, json::Value) { co_return not_available("start_recording"); }
rt::awaitable<shell::Answer> stop_recording(SharedSessionManager, std::string) { co_return not_available("stop_recording"); }
rt::awaitable<shell::Answer> record_consent(SharedSessionManager, json::Value) { co_return not_available("record_consent"); }
rt::awaitable<shell::Answer> get_recording_state(SharedSessionManager) { co_return not_available("get_recording_state"); }

rt::awaitable<shell::Answer> get_support_code(std::string, std::string, bool) { co_return not_available("get_support_code"); }
rt::awaitable<shell::Answer> auto_support_code() { co_return not_available("auto_support_code"); }
rt::awaitable<shell::Answer> download_update() { co_return not_available("download_update"); }
rt::awaitable<shell::Answer> install_update(std::string) { co_return not_available("install_update"); }

}  // namespace pelmor
