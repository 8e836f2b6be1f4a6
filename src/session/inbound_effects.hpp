#pragma once
// What the inbound signaling messages of meeting rooms, control and recording do: their effects land
// in the session manager's shared members (control-grant watermarks, multi-stream registry,
// recording manager), never in the session's peer or status. Every one of them lets the session go
// on, whatever it meets: a refusal is logged (WARN or DEBUG) and dropped.
//
//   room_joined, room_participant_left, screen_share_start, control_request   INFO only
//   screen_share_stop, control_revoke        INFO, then the screen share's watermark is forgotten
//   control_grant                            INFO, then the tracker decides: DEBUG when accepted,
//                                            WARN "control_grant rejected: stale sequence_no" when not
//   multi_stream_offer / _answer / _ice      INFO (ice: DEBUG), recorded in the registry, WARN
//                                            "multi_stream_* apply failed" with the registry's error
//   recording_start                          INFO; refused: WARN "recording.start rejected", and the
//                                            state becomes Failed only from Idle or Failed, so a repeated
//                                            start never fails a recording that is Starting or Stopping
//   recording_stop                           INFO; stop (WARN on refusal), then finalize (DEBUG on refusal)
//   recording_cancelled                      INFO; consent reset, stop, finalize, refusals dropped
//   recording_consent_response               INFO; recorded; DEBUG once all decisions are in
//
// Logs under "pelmor_agent::session::manager". Each step takes one member's lock, alone and briefly.

#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "session/signaling.hpp"

namespace pelmor {

// True for the kinds above (room, screen-share, control, multi-stream and recording messages).
bool is_shared_state_message(const SignalingInbound& message) noexcept;

// Applies one such message; any other kind is ignored.
rt::awaitable<void> handle_shared_state_message(SessionManager manager, SignalingInbound message);

// The end of a session: forgets what the session's multi-stream messages recorded. Watermarks and the
// recording stay.
rt::awaitable<void> clear_session_records(SessionManager manager);

}  // namespace pelmor
