#pragma once
// The session task: one per session, spawned by SessionManager::start. It dials the signaling
// server, registers the device, builds the peer and the media objects, starts the peer-event loop and
// then serves the session until a stop request, the viewer's bye or a failure ends it.
//
//   set-up      raced against the stop signal: a stop while dialling ends at once (the connection
//               being made is dropped and closed), and so does one while the input sink's X display
//               is being opened or register_device waits for room; between the other steps the stop
//               flag is looked at.
//               A stop during set-up ends like a stop request: a bye only once the connection is open,
//               a peer already built is closed, the status goes back to Idle.
//   serving     waits for the stop signal and the next inbound message together, neither first;
//               handles one message completely before it looks again.
//   end         stop: bye "client_stop" (waiting at most kByeRoomWait for room), then the teardown;
//               the viewer's bye: the teardown; a failure: the teardown without a bye, then Error.
//               The teardown ends the peer-event loop (the session's `ended` token), sets the stop
//               flag, waits for the capture loop, closes the peer, each wait bounded, and (stop, bye)
//               sets Idle. A task aborted by a stop past kStopWait still ends the session as it
//               unwinds: the token, the stop flag, a bye when none was queued, the peer's close.
//
// The task never takes the manager's outer lock; it writes the status under the inner lock only
// while its serial is current (see SessionManagerState::serial). Logs under
// "pelmor_agent::session::manager". No text or log line carries the device token, the resume token
// or any part of the URL's query.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"
#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "session/params.hpp"

namespace pelmor {

inline constexpr std::chrono::seconds kByeRoomWait{2};

// `ended`: cancelled by SessionManager::stop at once, and by the task at every end of the session.
rt::awaitable<void> session_task(SessionManager manager, SessionParams params, SharedStopFlag stop_flag,
                                 SharedProfileCell profile_cell, StopReceiver stop_signal, std::uint64_t serial,
                                 rt::CancellationToken ended);

// The URL to dial: `signalingUrl` with the pairs resumeToken (when a connect token is present, also
// when empty), token (when the device token is not empty), role=device and sessionId appended to its
// query, form-encoded; an empty path becomes "/"; a fragment stays at the end.
// Error: Internal "invalid signaling url: <url> (<parser's text>)", where the URL is shown without
// user-info, query and fragment.
Result<std::string> build_signaling_url(const SessionParams& params);

// application/x-www-form-urlencoded, byte by byte: A-Z a-z 0-9 * - . _ kept, space as "+", every
// other byte as %XX (upper-case hexadecimal).
std::string form_urlencode(std::string_view bytes);

}  // namespace pelmor
