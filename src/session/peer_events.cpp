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

// The view borrows the bytes, so it must not outlive the buffer.
std::string_view text_of(const SharedBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// Taken by value so that the coroutine's frame owns what it uses while the send waits for room.
rt::awaitable<void> send_candidate(std::shared_ptr<SignalingClient> signaling, std::string session_id,
                                   IceCandidatePayload candidate) {
  SignalingOutbound message{SignalingOutbound::IceCandidate{std::move(session_id), std::move(candidate)}};
  auto sent = co_await signaling->send(std::move(message));
  (void)sent;  // the writer is gone: the session is ending
}

// Whether `work` ended before the session did; run as a task of its own, so that the loop can leave
// a wait that never ends (see the header).
rt::awaitable<bool> unless_ended(rt::awaitable<void> work, std::string_view name, rt::CancellationToken ended) {
  auto detached = rt::abandonable(std::move(work), name);
  auto first = co_await rt::first_of(std::move(detached), ended.cancelled());
  co_return first.index() == 0;
}

rt::awaitable<void> list_monitors(std::shared_ptr<std::vector<MonitorInfo>> out) {
  auto listed = co_await rt::spawn_blocking(&list_x11_monitors);
  if (listed) *out = std::move(listed).value();
}

// False when the session ended while the monitors were being listed.
rt::awaitable<bool> send_monitor_list(std::shared_ptr<PeerSession> peer, SharedMonitorCell monitor_cell,
                                      rt::CancellationToken ended) {
  const std::uint64_t selected = monitor_cell->load();
  auto monitors = std::make_shared<std::vector<MonitorInfo>>();
  auto listing = unless_ended(list_monitors(monitors), "monitor list", ended);
  const bool listed = co_await std::move(listing);
  if (!listed) co_return false;
  auto sent = co_await peer->send_control(monitor_list_message(*monitors, selected));
  if (!sent) log::warn(kTarget, "failed to send monitor_list", {log::display("error", sent.error().display())});
  co_return true;
}

void take_monitor_choice(const SharedBytes& payload, const SharedMonitorCell& monitor_cell) {
  const auto monitor = read_switch_monitor(text_of(payload));
  if (!monitor) return;
  log::info(kTarget, "viewer requested monitor switch", {log::unum("monitor", *monitor)});
  monitor_cell->store(*monitor);
}

// Blocks until the owner holds CLIPBOARD, so it runs on the blocking pool. Holds the owner itself: the
// loop may end while it waits.
struct SetClipboardText {
  std::shared_ptr<ClipboardOwner> owner;
  std::string text;
  void operator()() { owner->set_text(std::move(text)); }
};

rt::awaitable<void> set_clipboard_text(SetClipboardText job) { co_await rt::spawn_blocking(std::move(job)); }

// The owner's release may wait up to a second for the clipboard manager: nobody waits for it.
struct ReleaseClipboardOwner {
  std::shared_ptr<ClipboardOwner> owner;
  // Released here and not by the job's destructor, so that the wait happens on the blocking pool
  // wherever the job object itself is destroyed.
  void operator()() { owner.reset(); }
};

rt::awaitable<void> release_clipboard_owner(ReleaseClipboardOwner job) { co_await rt::spawn_blocking(std::move(job)); }

}  // namespace

rt::awaitable<void> handle_connection_failure(SessionManager manager) {
  // Taken before the lock, so that time spent waiting for it does not shift the recorded moment of
  // the failure.
  const auto now = IceFailureGrace::Clock::now();
  bool switch_now = false;
  {
    // The guard lives only in this block; the lock must be free before it is taken again below.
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
  // Injects on a task of its own: candidates and control never wait behind input. Dropped when the
  // loop ends, with whatever still waits in it.
  InputQueue input_queue(executor, in.input_sink);
  std::shared_ptr<ClipboardOwner> clipboard_owner;
  for (;;) {
    auto next = co_await rt::first_of(in.events.recv(), in.ended.cancelled());
    if (next.index() == 1 || in.ended.is_cancelled()) break;
    std::optional<PeerEvent> event = std::move(std::get<0>(next));
    if (!event) break;
    if (std::holds_alternative<PeerEvent::Closed>(event->value)) break;
    if (auto* local = std::get_if<PeerEvent::LocalCandidate>(&event->value)) {
      auto send = send_candidate(in.signaling, in.session_id, std::move(local->candidate));
      auto sent = co_await rt::first_of(std::move(send), in.ended.cancelled());
      if (sent.index() == 1) break;
    } else if (auto* input = std::get_if<PeerEvent::InputData>(&event->value)) {
      input_queue.post(std::move(input->data));
    } else if (std::holds_alternative<PeerEvent::ControlOpen>(event->value)) {
      auto send = send_monitor_list(in.peer, in.monitor_cell, in.ended);
      const bool sent = co_await std::move(send);
      if (!sent) break;
    } else if (auto* control = std::get_if<PeerEvent::ControlData>(&event->value)) {
      take_monitor_choice(control->data, in.monitor_cell);
    } else if (std::holds_alternative<PeerEvent::ClipboardOpen>(event->value)) {
      clipboard_watch.on_channel_open(std::weak_ptr<ClipboardChannel>(in.peer));
    } else if (auto* clipboard = std::get_if<PeerEvent::ClipboardData>(&event->value)) {
      auto text = read_clipboard_text(text_of(clipboard->data));
      if (!text) continue;
      if (!clipboard_owner) clipboard_owner = std::make_shared<ClipboardOwner>();
      // A named job: g++ 12 mishandles temporaries inside a co_await expression.
      SetClipboardText job{clipboard_owner, std::move(*text)};
      auto set = unless_ended(set_clipboard_text(std::move(job)), "clipboard set_text", in.ended);
      const bool done = co_await std::move(set);
      if (!done) break;
    } else if (std::holds_alternative<PeerEvent::ConnectionFailed>(event->value)) {
      auto handle = handle_connection_failure(in.manager);
      co_await std::move(handle);
    }
  }
  if (clipboard_owner) {
    ReleaseClipboardOwner job{std::move(clipboard_owner)};
    rt::spawn(executor, release_clipboard_owner(std::move(job)), "clipboard owner release");
  }
}

}  // namespace pelmor
