#pragma once
// The recording commands: recording state with the participants' consent.

#include "json/value.hpp"

#include <string>

#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "shell/bridge.hpp"

namespace pelmor {

rt::awaitable<shell::Answer> start_recording(SharedSessionManager state, json::Value params);
rt::awaitable<shell::Answer> stop_recording(SharedSessionManager state, std::string recording_id);
rt::awaitable<shell::Answer> record_consent(SharedSessionManager state, json::Value response);
rt::awaitable<shell::Answer> get_recording_state(SharedSessionManager state);

}  // namespace pelmor
