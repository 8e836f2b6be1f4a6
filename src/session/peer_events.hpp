#pragma once
// The peer-event loop: the one task per session that takes what the WebRTC peer reports, one event
// at a time in arrival order. Spawned detached by the session task once the peer exists; nobody waits
// for it. It ends on Closed (the session's teardown closes the peer) or when the event queue ends.

#include <memory>
#include <string>

#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "session/peer.hpp"
#include "session/input.hpp"

namespace pelmor {

class SignalingClient;

struct PeerEventLoopInputs {
  std::string session_id;                    // copied into every ice_candidate sent
  rt::Receiver<PeerEvent> events;
  std::shared_ptr<SignalingClient> signaling;
  SharedMonitorCell monitor_cell;
  std::shared_ptr<PeerSession> peer;
  SessionManager manager;
  std::shared_ptr<rt::AsyncMutex<InputSink>> input_sink;  // null when the sink could not be built
};

// Local candidates go out as ice_candidate (waiting for room in the outbound queue; a failed send is
// dropped without a log line).
rt::awaitable<void> peer_event_loop(PeerEventLoopInputs inputs);

}  // namespace pelmor
