#pragma once
// Counting the peer connection's failures in a grace window, and the session's transport mode. A
// failure never ends the session: the third one inside the window moves the mode to WSS fallback,
// which changes nothing but the mode and a log line (target pelmor_agent::session::manager).

#include <chrono>
#include <cstdint>
#include <optional>


namespace pelmor {

struct IceFailureGrace {
  using Clock = std::chrono::steady_clock;

  Clock::duration window = std::chrono::seconds(30);
  std::optional<Clock::time_point> window_start;
  std::optional<Clock::time_point> last_failure;
  std::uint32_t threshold = 3;
  std::uint32_t failures = 0;

  // Counts a failure at `now`: it opens a new window when there is none or the current one has run
  // out, and otherwise adds to the count. True when the count has reached the threshold inside the
  // window: the failure calls for the switch.
  bool record_failure(Clock::time_point now) noexcept;

  // Forgets the window and the count (after a switch, and when a session is stopped).
  void clear() noexcept;
};

// Moves the session's transport mode (`in_wss`: false P2p, true WssFallback) to WSS fallback: INFO
// "session transport switched to WSS fallback (ICE failed)" with `previous` and a cleared grace. Already
// there: DEBUG "switch_to_wss called while already in WSS mode; no-op" and nothing changes.
void switch_to_wss(IceFailureGrace& grace, bool& in_wss);

}  // namespace pelmor
