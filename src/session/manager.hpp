#pragma once
// The one owner of remote-session state, kept as the application's managed state behind an
// asynchronous mutex. Session control fills it in; until then it holds no state and starts nothing.

#include <memory>

#include "runtime/runtime.hpp"

namespace pelmor {

namespace shell {
class App;
}

class SessionManager {
 public:
  // Starts the bandwidth loop and the reconnect watchdog, once. Called with the outer mutex held.
  rt::awaitable<void> start_background_loops();
};

using SharedSessionManager = std::shared_ptr<rt::AsyncMutex<SessionManager>>;

// A new manager: status Idle, nothing running.
SharedSessionManager make_session_manager();

// The manager registered as managed state, or null when none was.
SharedSessionManager session_manager_state(const shell::App& app);

}  // namespace pelmor
