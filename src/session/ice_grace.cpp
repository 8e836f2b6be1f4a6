/*
 * Counts ICE failures in a window that opens with the first one, and performs the one-way move to
 * WSS mode that clears the count.
 */
#include "session/ice_grace.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "session/peer.hpp"

namespace pelmor {

namespace {
constexpr std::string_view kLogTarget = "pelmor_agent::session::manager";
}  // namespace

bool IceFailureGrace::record_failure(Clock::time_point now) noexcept {
  // Failures at 0, 10 and 30 s reach the threshold of 3, since exactly 30 s is still inside; a
  // third at 31 s opens a new window with a count of 1.
  if (!window_start || now - *window_start > window) {
    window_start = now;
    failures = 1;
  } else if (failures < std::numeric_limits<std::uint32_t>::max()) {
    ++failures;
  }
  last_failure = now;
  return failures >= threshold;
}

void IceFailureGrace::clear() noexcept {
  window_start.reset();
  last_failure.reset();
  failures = 0;
}

void switch_to_wss(IceFailureGrace& grace, bool& in_wss) {
  if (in_wss) {
    log::debug(kLogTarget, "switch_to_wss called while already in WSS mode; no-op");
    return;
  }
  in_wss = true;
  grace.clear();
  log::info(kLogTarget, "session transport switched to WSS fallback (ICE failed)",
            {log::text("previous", std::string(transport_mode_name(TransportMode::P2p)))});
}

}  // namespace pelmor
