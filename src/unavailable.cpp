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

rt::TaskHandle start_capture_loop(rt::Executor, CaptureLoopStart) {
  log::debug("pelmor_agent::session::manager", "capture loop is not available yet");
  return {};
}

}  // namespace pelmor
