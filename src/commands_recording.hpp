#pragma once
// The recording commands: recording state with the participants' consent.

#include "json/value.hpp"

#include <string>

#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "commands.hpp"

namespace pelmor {

rt::awaitable<CommandResult<Nothing>> start_recording(SharedSessionManager state, json::Value params);
rt::awaitable<CommandResult<Nothing>> stop_recording(SharedSessionManager state, std::string recording_id);
rt::awaitable<CommandResult<Nothing>> record_consent(SharedSessionManager state, json::Value response);
rt::awaitable<CommandResult<Nothing>> get_recording_state(SharedSessionManager state);

}  // namespace pelmor
