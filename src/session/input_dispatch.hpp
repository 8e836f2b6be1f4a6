#pragma once
// The viewer's "input" channel messages onto the session's input sink. Nothing goes back to the
// viewer; failures are logged (target pelmor_agent::session::manager) and the message dropped.

#include <cstdint>
#include <memory>

#include "buffer_pool.hpp"
#include "runtime/runtime.hpp"
#include "session/input.hpp"

namespace pelmor {

// The session's sink, shared by whoever injects; one message holds the lock from its first X call to
// its last, so its events reach the server together and in order.
using SharedInputSink = std::shared_ptr<rt::AsyncMutex<InputSink>>;

// Reads one message and injects it (wheel steps cut to kMaxWheelSteps, either way, by the sink). Unreadable bytes: WARN "invalid input JSON" (`error`,
// `payload_len`), no lock taken. A failed step: WARN "input dispatch failed" (`error`); modifiers
// this message pressed before a failing key press are released. The X calls run on the blocking
// pool while this task holds the sink's lock; the task waits for them.
rt::awaitable<void> dispatch_input(SharedBytes payload, SharedInputSink sink);

}  // namespace pelmor
