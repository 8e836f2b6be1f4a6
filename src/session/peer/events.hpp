#pragma once
// What a peer connection reports to its session, in one ordered queue.

#include <variant>

#include "buffer_pool.hpp"
#include "session/peer/ice.hpp"

namespace pelmor {

// What the connection reports, in the order it happened.
struct PeerEvent {
  struct LocalCandidate { IceCandidatePayload candidate; };
  struct InputData { SharedBytes data; };
  struct ControlOpen {};
  struct ControlData { SharedBytes data; };
  struct ClipboardOpen {};
  struct ClipboardData { SharedBytes data; };
  struct ConnectionFailed {};  // the connection went disconnected or failed
  struct Closed {};

  using Value = std::variant<LocalCandidate, InputData, ControlOpen, ControlData, ClipboardOpen,
                             ClipboardData, ConnectionFailed, Closed>;
  Value value;
};

}  // namespace pelmor
