#pragma once
// Control grants of a meeting room's screen shares, sequenced per screen share. The server may deliver a
// "control_grant" late or twice; the tracker keeps, per screen share, the highest sequence number it
// accepted (the watermark) and tells a fresh grant from a stale one. It only decides and remembers.
//
// One tracker lives as long as the process (a member of the session manager): watermarks survive the
// end of a session, so a grant replayed into the next session is still refused.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/runtime.hpp"

namespace pelmor {

class ControlGrantTracker {
 public:
  ControlGrantTracker() = default;
  ControlGrantTracker(const ControlGrantTracker&) = delete;
  ControlGrantTracker& operator=(const ControlGrantTracker&) = delete;

  // True when the grant is fresh (no watermark, a stored 0, or a greater sequence number) and has been
  // recorded as the new watermark; false when it is stale (equal or smaller), the map unchanged.
  // Holds the write lock for the whole decision and waits for nothing else.
  rt::awaitable<bool> accept(std::string screen_share_id, std::uint64_t sequence_no);

  // Drops the screen share's watermark; nothing when it has none.
  rt::awaitable<void> forget(std::string screen_share_id);

  // The stored watermark, if any (for inspection).
  rt::awaitable<std::optional<std::uint64_t>> watermark(std::string screen_share_id) const;

 private:
  mutable rt::AsyncRwLock<std::unordered_map<std::string, std::uint64_t>> watermarks_;
};

}  // namespace pelmor
