#pragma once
// The loop that asks the backend for scheduled sessions and starts them.

#include "runtime/runtime.hpp"
#include "session/manager.hpp"

namespace pelmor {

// Runs for the life of the process.
rt::awaitable<void> run_session_poll_loop(SharedSessionManager manager);

}  // namespace pelmor
