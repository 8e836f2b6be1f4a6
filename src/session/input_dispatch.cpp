#include "session/input_dispatch.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "logging/log.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kLogTarget = "pelmor_agent::session::manager";

// The X calls of one message, on the blocking pool; the caller holds the sink's lock meanwhile.
struct ApplyInput {
  InputSink* sink;
  const InputMessage* message;
  Result<void> operator()() const { return apply_input_message(*sink, *message); }
};

}  // namespace

rt::awaitable<void> dispatch_input(SharedBytes payload, SharedInputSink sink) {
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto message = read_input_message(text);
  if (!message) {
    log::warn(kLogTarget, "invalid input JSON",
              {log::display("error", message.error().display()), log::unum("payload_len", payload->size())});
    co_return;
  }
  // The injector cuts wheel steps to kMaxWheelSteps a message, so none of them holds the sink long.
  const InputMessage input = std::move(message).value();
  auto guard = co_await sink->lock();
  // A named job: g++ 12 mishandles temporaries inside a co_await expression.
  ApplyInput job{&*guard, &input};
  auto applied = co_await rt::spawn_blocking(std::move(job));
  if (!applied) {
    log::warn(kLogTarget, "input dispatch failed", {log::display("error", applied.error().display())});
  }
}

}  // namespace pelmor
