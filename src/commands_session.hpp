#pragma once
// The session commands: start, stop and the status of the remote session.

#include "json/value.hpp"

#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "shell/bridge.hpp"

namespace pelmor {

rt::awaitable<shell::Answer> start_session(SharedSessionManager state, json::Value params);
rt::awaitable<shell::Answer> stop_session(SharedSessionManager state);
rt::awaitable<shell::Answer> get_session_status(SharedSessionManager state);

}  // namespace pelmor
