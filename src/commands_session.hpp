#pragma once
// The session commands: start, stop and the status of the remote session.

#include "json/value.hpp"

#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "commands.hpp"

namespace pelmor {

rt::awaitable<CommandResult<Nothing>> start_session(SharedSessionManager state, json::Value params);
rt::awaitable<CommandResult<Nothing>> stop_session(SharedSessionManager state);
rt::awaitable<CommandResult<Nothing>> get_session_status(SharedSessionManager state);

}  // namespace pelmor
