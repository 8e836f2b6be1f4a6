#include "session/input_dispatch.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "logging/throttle.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kLogTarget = "pelmor_agent::session::manager";

// The X calls of one message, on the blocking pool; the caller holds the sink's lock meanwhile.
struct ApplyInput {
  InputSink* sink;
  const InputMessage* message;
  Result<void> operator()() const { return apply_input_message(*sink, *message); }
};


// The message in the payload; none (logged) when it does not read.
std::optional<InputMessage> read_logged(const SharedBytes& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto message = read_input_message(text);
  if (!message) {
    log::warn(kLogTarget, "invalid input JSON",
              {log::display("error", message.error().display()), log::unum("payload_len", payload->size())});
    return std::nullopt;
  }
  return std::move(message).value();
}

// The wheel steps of a wheel message (0 for any other message).
std::int64_t wheel_steps(const InputMessage& m) {
  const auto* mouse = std::get_if<InputMessage::Mouse>(&m.event);
  if (mouse == nullptr || mouse->action != MouseAction::Wheel) return 0;
  return mouse->wheel_dy.value_or(0);
}

rt::awaitable<void> inject(InputMessage input, SharedInputSink sink) {
  auto guard = co_await sink->lock();
  // A named job: g++ 12 mishandles temporaries inside a co_await expression.
  ApplyInput job{&*guard, &input};
  auto applied = co_await rt::spawn_blocking(std::move(job));
  if (!applied) {
    log::warn(kLogTarget, "input dispatch failed", {log::display("error", applied.error().display())});
  }
}

}  // namespace

rt::awaitable<void> dispatch_input(SharedBytes payload, SharedInputSink sink) {
  std::optional<InputMessage> input = read_logged(payload);
  if (!input) co_return;
  // The injector cuts wheel steps to kMaxWheelSteps a message, so none of them holds the sink long.
  auto injected = inject(std::move(*input), std::move(sink));
  co_await std::move(injected);
}

struct InputQueue::State {
  struct Pending {
    InputMessage message;
    std::size_t bytes;
  };
  WheelBudget wheel;
  std::mutex mutex;
  SharedInputSink sink;  // none once the queue is gone
  std::deque<Pending> pending;
  std::size_t pending_bytes = 0;
  bool running = false;  // a drain task runs
  // The drain task's own.
  std::optional<std::chrono::steady_clock::time_point> refilled;  // none: the bucket starts full
  double room = 0;  // steps that may be clicked now, at most wheel.burst
};

namespace {

log::RateLimiter& full_queue_limiter() {
  static log::RateLimiter limiter;
  return limiter;
}

// The steps of a wheel message that the current window still has room for.
std::int64_t admit_wheel(InputQueue::State& s, std::int64_t steps) {
  const auto now = std::chrono::steady_clock::now();
  const auto burst = static_cast<double>(s.wheel.burst);
  if (!s.refilled) {
    s.room = burst;
  } else {
    const double windows = std::chrono::duration<double>(now - *s.refilled) / s.wheel.window;
    s.room = std::min(burst, s.room + windows * static_cast<double>(s.wheel.steps));
  }
  s.refilled = now;
  const std::int64_t wanted = std::min<std::int64_t>(steps < 0 ? -steps : steps, kMaxWheelSteps);
  const std::int64_t given = std::min(wanted, static_cast<std::int64_t>(s.room));
  s.room -= static_cast<double>(given);
  const std::int64_t dropped = (steps < 0 ? -steps : steps) - given;
  if (dropped > 0) {
    static log::RateLimiter limiter;
    const auto verdict = limiter.admit();
    if (verdict.write) {
      log::debug(kLogTarget, "wheel steps dropped: over the wheel rate",
                 {log::unum("steps", static_cast<std::uint64_t>(dropped)),
                  log::unum("not_logged", verdict.dropped)});
    }
  }
  return steps < 0 ? -given : given;
}

rt::awaitable<void> drain_input(std::shared_ptr<InputQueue::State> s) {
  for (;;) {
    std::optional<InputMessage> next;
    SharedInputSink sink;
    {
      std::lock_guard lock(s->mutex);
      if (s->pending.empty() || !s->sink) {
        s->running = false;
        co_return;
      }
      next.emplace(std::move(s->pending.front().message));
      s->pending_bytes -= s->pending.front().bytes;
      s->pending.pop_front();
      sink = s->sink;
    }
    if (const std::int64_t steps = wheel_steps(*next); steps != 0) {
      const std::int64_t given = admit_wheel(*s, steps);
      if (given == 0) continue;
      std::get<InputMessage::Mouse>(next->event).wheel_dy = static_cast<std::int32_t>(given);
    }
    auto injected = inject(std::move(*next), std::move(sink));
    co_await std::move(injected);
  }
}

}  // namespace

InputQueue::InputQueue(rt::Executor executor, SharedInputSink sink, WheelBudget wheel)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->wheel = wheel;
}

InputQueue::~InputQueue() {
  std::lock_guard lock(state_->mutex);
  state_->sink.reset();
  state_->pending.clear();
  state_->pending_bytes = 0;
}

bool InputQueue::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void InputQueue::post(SharedBytes payload) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.sink) return;
  }
  std::optional<InputMessage> message = read_logged(payload);
  if (!message) return;
  const std::int64_t steps = wheel_steps(*message);
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    if (!s.sink) return;
    if (steps != 0 && !s.pending.empty()) {
      // Merged with the wheel message waiting last, when it turns the same way.
      auto& last = s.pending.back().message;
      const std::int64_t waiting = wheel_steps(last);
      if ((waiting < 0) == (steps < 0) && waiting != 0) {
        const std::int64_t sum = std::clamp<std::int64_t>(waiting + steps, std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max());
        std::get<InputMessage::Mouse>(last.event).wheel_dy = static_cast<std::int32_t>(sum);
        return;
      }
    }
    if (s.pending.size() >= kMaxPendingInput || s.pending_bytes + payload->size() > kMaxPendingInputBytes) {
      log::warn_limited(full_queue_limiter(), kLogTarget, "viewer input dropped: the input queue is full",
                        {log::unum("payload_len", payload->size())});
      return;
    }
    s.pending.push_back({std::move(*message), payload->size()});
    s.pending_bytes += payload->size();
    if (!s.running) {
      s.running = true;
      start = true;
    }
  }
  if (start) rt::spawn(executor_, drain_input(state_), "input injection");
}

}  // namespace pelmor
