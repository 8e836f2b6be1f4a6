#pragma once
// Control grants of a meeting room's screen shares, sequenced per screen share. The server may deliver a
// "control_grant" late or twice; the tracker keeps, per screen share, the highest sequence number it
// accepted (the watermark) and tells a fresh grant from a stale one. It only decides and remembers.
//
// One tracker lives as long as the process (a member of the session manager): watermarks survive the
// end of a session, so a grant replayed into the next session is still refused. Since every id comes
// from the server, the table is bounded: ids of at most kMaxGrantIdBytes, at most kMaxGrantWatermarks
// screen shares. A grant past either bound is refused and changes nothing; a screen share already in the
// table is decided as always.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/runtime.hpp"

namespace pelmor {

inline constexpr std::size_t kMaxGrantIdBytes = 256;
inline constexpr std::size_t kMaxGrantWatermarks = 1024;

enum class GrantDecision : std::uint8_t {
  Fresh,      // recorded as the new watermark
  Stale,      // equal to or below the watermark; the map unchanged
  IdTooLong,  // a screen-share id over kMaxGrantIdBytes; not recorded
  TableFull,  // a new screen share while kMaxGrantWatermarks are held; not recorded
};

class ControlGrantTracker {
 public:
  ControlGrantTracker() = default;
  ControlGrantTracker(const ControlGrantTracker&) = delete;
  ControlGrantTracker& operator=(const ControlGrantTracker&) = delete;

  // Fresh when there is no watermark, a stored 0, or a greater sequence number; Stale when equal or
  // smaller. Holds the write lock for the whole decision and waits for nothing else.
  rt::awaitable<GrantDecision> accept(std::string screen_share_id, std::uint64_t sequence_no);

  // Drops the screen share's watermark; nothing when it has none.
  rt::awaitable<void> forget(std::string screen_share_id);

  // The stored watermark, if any, and the number of screen shares held (for inspection).
  rt::awaitable<std::optional<std::uint64_t>> watermark(std::string screen_share_id) const;
  rt::awaitable<std::size_t> size() const;

 private:
  mutable rt::AsyncRwLock<std::unordered_map<std::string, std::uint64_t>> watermarks_;
};

}  // namespace pelmor
