#pragma once
// The viewer's "input" channel messages onto the session's input sink. Nothing goes back to the
// viewer; failures are logged (target pelmor_agent::session::manager) and the message dropped.

#include <chrono>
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

// The session's input, injected by a task of its own, so that the peer-event loop never waits for the
// X server: local candidates, control and clipboard events go on while input is being injected.
//   - post() never waits. Messages wait in order, at most kMaxPendingInput of them and
//     kMaxPendingInputBytes of payload; past that a message is dropped (WARN "viewer input dropped:
//     the input queue is full", rate-limited).
//   - A wheel message waiting right behind another wheel message of the same direction is merged
//     into it, and the wheel is bounded per time window: one whole message's steps at once
//     (`burst`), then at most `steps` steps per `window`; the steps past it are dropped (DEBUG
//     "wheel steps dropped: over the wheel rate", rate-limited). So a wheel flood ends within about a
//     window, whatever its length, while a single long scroll still scrolls whole.
// Unreadable messages are logged as dispatch_input does. Destroying the queue drops what waits and
// lets go of the sink; an injection already running finishes, nothing after it reaches X.
struct WheelBudget {
  std::int64_t steps = 30;
  std::chrono::steady_clock::duration window = std::chrono::seconds(1);
  std::int64_t burst = kMaxWheelSteps;
};

inline constexpr std::size_t kMaxPendingInput = 1024;
inline constexpr std::size_t kMaxPendingInputBytes = 8 * 1024 * 1024;

class InputQueue {
 public:
  // Without a sink every message is dropped unread.
  InputQueue(rt::Executor executor, SharedInputSink sink, WheelBudget wheel = {});
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  void post(SharedBytes payload);
  // True while messages wait or one is being injected.
  bool busy() const;

  struct State;

 private:
  rt::Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace pelmor
