#include "session/peer_events.hpp"

#include "logging/log.hpp"
#include "session/signaling.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::session::manager";

rt::awaitable<void> send_candidate(std::shared_ptr<SignalingClient> signaling, std::string session_id,
                                   IceCandidatePayload candidate) {
  SignalingOutbound message{SignalingOutbound::IceCandidate{std::move(session_id), std::move(candidate)}};
  auto sent = co_await signaling->send(std::move(message));
  (void)sent;  // the writer is gone: the session is ending
}

}  // namespace

rt::awaitable<void> peer_event_loop(PeerEventLoopInputs in) {
  for (;;) {
    std::optional<PeerEvent> event = co_await in.events.recv();
    if (!event) break;
    if (auto* local = std::get_if<PeerEvent::LocalCandidate>(&event->value)) {
      auto send = send_candidate(in.signaling, in.session_id, std::move(local->candidate));
      co_await std::move(send);
      continue;
    }
    if (std::holds_alternative<PeerEvent::Closed>(event->value)) break;
    log::debug(kTarget, "peer event not handled", {log::unum("kind", event->value.index())});
  }
}

}  // namespace pelmor
