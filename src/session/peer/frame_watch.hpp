#pragma once
// Moments on a video frame's way from the capture loop into the track, for measuring latency from
// outside (bench/session_latency). Nobody watches by default; then each frame costs one atomic load.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pelmor::peer {

class FrameWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~FrameWatcher() = default;
  // The capture loop, just before it writes an encoded frame: its tick, the capture's end, the
  // encode's end.
  virtual void encoded(Clock::time_point tick, Clock::time_point captured, Clock::time_point encoded) = 0;
  // The track, once it has queued that frame with this presentation time (frames the track does not
  // send are not reported).
  virtual void pushed(std::uint64_t pts_ns, Clock::time_point at) = 0;
};

// Process-wide; the watcher must outlive every session that runs while it is set.
void set_frame_watcher(FrameWatcher* watcher) noexcept;
FrameWatcher* frame_watcher() noexcept;

}  // namespace pelmor::peer
