#pragma once
// The peer-event loop: the one task per session that takes what the WebRTC peer reports, one event
// at a time in arrival order. Spawned detached by the session task once the peer exists; nobody waits
// for it. It ends on Closed (the session's teardown closes the peer), when the event queue ends or as
// soon as the session's `ended` token is cancelled, whatever it is waiting for.
//
//   LocalCandidate    ice_candidate out through signaling (waits for room; a failed send is dropped)
//   InputData         the session's input queue, which injects on a task of its own (dropped
//                     without a sink); the wheel is bounded per time window
//   ControlOpen       the monitor list on the control channel (WARN "failed to send monitor_list")
//   ControlData       a switch_monitor choice into the monitor cell (INFO "viewer requested monitor
//                     switch"); anything else is ignored without a word
//   ClipboardOpen     the session's one clipboard watcher, started unless it runs
//   ClipboardData     the viewer's text into CLIPBOARD through the session's one clipboard owner
//   ConnectionFailed  counted in the grace window; the third inside it switches to WSS fallback
//   Closed            the end
//
// The X calls (monitor list, clipboard writes) run on the blocking pool; the loop waits for each
// before it takes the next event, unless the session ends meanwhile: a call into an X server that
// stopped answering then keeps only its own thread and what it uses, while the loop ends and lets go
// of the rest. Input injection does not hold the loop: it runs on the input queue's own task, and
// the queue drops what still waits when the loop ends. Once `ended` is cancelled no further input or
// clipboard text goes to X. Locks, never two at once: the input sink's for one
// input message, the manager's inner lock (alone) for a connection failure. Logs under
// "pelmor_agent::session::manager".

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
  rt::CancellationToken ended;  // cancelled when the session ends, by whichever way
};

// The session's clipboard owner and watcher live as long as this task: opened at the first use,
// released when it ends (the owner then hands CLIPBOARD to the desktop's clipboard manager).
rt::awaitable<void> peer_event_loop(PeerEventLoopInputs inputs);

// A peer connection failure: recorded in the grace window under the inner lock, then either DEBUG
// "ICE failed event absorbed by 30s grace window" or switch_to_wss under the lock taken again.
rt::awaitable<void> handle_connection_failure(SessionManager manager);

}  // namespace pelmor
