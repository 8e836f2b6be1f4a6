#include "session/peer_events.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

#include "clipboard.hpp"
#include "logging/log.hpp"
#include "session/input_dispatch.hpp"
#include "session/peer_messages.hpp"
#include "session/signaling.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::session::manager";

std::string_view text_of(const SharedBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

rt::awaitable<void> send_candidate(std::shared_ptr<SignalingClient> signaling, std::string session_id,
                                   IceCandidatePayload candidate) {
  SignalingOutbound message{SignalingOutbound::IceCandidate{std::move(session_id), std::move(candidate)}};
  auto sent = co_await signaling->send(std::move(message));
  (void)sent;  // the writer is gone: the session is ending
}

rt::awaitable<void> send_monitor_list(std::shared_ptr<PeerSession> peer, SharedMonitorCell monitor_cell) {
  const std::uint64_t selected = monitor_cell->load();
  auto listed = co_await rt::spawn_blocking(&list_x11_monitors);
  std::vector<MonitorInfo> monitors;
  if (listed) monitors = std::move(listed).value();
  auto sent = co_await peer->send_control(monitor_list_message(monitors, selected));
  if (!sent) log::warn(kTarget, "failed to send monitor_list", {log::display("error", sent.error().display())});
}

void take_monitor_choice(const SharedBytes& payload, const SharedMonitorCell& monitor_cell) {
  const auto monitor = read_switch_monitor(text_of(payload));
  if (!monitor) return;
  log::info(kTarget, "viewer requested monitor switch", {log::unum("monitor", *monitor)});
  monitor_cell->store(*monitor);
}

// Blocks until the owner holds CLIPBOARD, so it runs on the blocking pool.
struct SetClipboardText {
  ClipboardOwner* owner;
  std::string text;
  void operator()() { owner->set_text(std::move(text)); }
};

// The owner's release may wait up to a second for the clipboard manager.
struct ReleaseClipboardOwner {
  std::unique_ptr<ClipboardOwner> owner;
  void operator()() { owner.reset(); }
};

}  // namespace

rt::awaitable<void> handle_connection_failure(SessionManager manager) {
  const auto now = IceFailureGrace::Clock::now();
  bool switch_now = false;
  {
    auto state = co_await manager.state->lock();
    switch_now = state->ice_grace.record_failure(now);
  }
  if (!switch_now) {
    log::debug(kTarget, "ICE failed event absorbed by 30s grace window");
    co_return;
  }
  auto state = co_await manager.state->lock();
  switch_to_wss(state->ice_grace, state->in_wss);
}

rt::awaitable<void> peer_event_loop(PeerEventLoopInputs in) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  ClipboardWatch clipboard_watch(executor);
  // Injects on a task of its own: candidates and control never wait behind input.
  InputQueue input_queue(executor, in.input_sink);
  std::unique_ptr<ClipboardOwner> clipboard_owner;
  for (;;) {
    std::optional<PeerEvent> event = co_await in.events.recv();
    if (!event) break;
    if (std::holds_alternative<PeerEvent::Closed>(event->value)) break;
    if (auto* local = std::get_if<PeerEvent::LocalCandidate>(&event->value)) {
      auto send = send_candidate(in.signaling, in.session_id, std::move(local->candidate));
      co_await std::move(send);
    } else if (auto* input = std::get_if<PeerEvent::InputData>(&event->value)) {
      input_queue.post(std::move(input->data));
    } else if (std::holds_alternative<PeerEvent::ControlOpen>(event->value)) {
      auto send = send_monitor_list(in.peer, in.monitor_cell);
      co_await std::move(send);
    } else if (auto* control = std::get_if<PeerEvent::ControlData>(&event->value)) {
      take_monitor_choice(control->data, in.monitor_cell);
    } else if (std::holds_alternative<PeerEvent::ClipboardOpen>(event->value)) {
      clipboard_watch.on_channel_open(std::weak_ptr<ClipboardChannel>(in.peer));
    } else if (auto* clipboard = std::get_if<PeerEvent::ClipboardData>(&event->value)) {
      auto text = read_clipboard_text(text_of(clipboard->data));
      if (!text) continue;
      if (!clipboard_owner) clipboard_owner = std::make_unique<ClipboardOwner>();
      // A named job: g++ 12 mishandles temporaries inside a co_await expression.
      SetClipboardText job{clipboard_owner.get(), std::move(*text)};
      co_await rt::spawn_blocking(std::move(job));
    } else if (std::holds_alternative<PeerEvent::ConnectionFailed>(event->value)) {
      auto handle = handle_connection_failure(in.manager);
      co_await std::move(handle);
    }
  }
  if (clipboard_owner) {
    ReleaseClipboardOwner job{std::move(clipboard_owner)};
    co_await rt::spawn_blocking(std::move(job));
  }
}

}  // namespace pelmor
