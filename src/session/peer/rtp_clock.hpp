#pragma once
// The video track's RTP clock and the "keyframe wanted" signal. No GStreamer here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pelmor::peer {

inline constexpr std::uint64_t kRtpClockRate = 90000;

// RTP timestamp advance per frame: the duration in seconds times 90000, truncated.
std::uint32_t rtp_timestamp_step(std::uint64_t frame_duration_us);

// Presentation times for the video track: the first frame at the pipeline's running time, each
// later one exactly rtp_timestamp_step(duration) RTP ticks after the one before, whatever the wall
// clock does (the payloader turns these times back into exactly those ticks).
class FrameClock {
 public:
  // `now_ns`: the running time at this write; only the first frame uses it.
  std::uint64_t next_pts(std::uint64_t frame_duration_us, std::uint64_t now_ns);

 private:
  std::optional<std::uint64_t> next_ticks_;
};

// "Keyframe wanted": raised by the viewer's picture-loss and full-intra requests and by the
// connection coming up, taken by the capture loop. At most one request is granted per interval; a
// request raised inside the interval waits for its end rather than being lost.
class KeyframeRequests {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeyframeRequests(Clock::duration min_interval) : min_interval_(min_interval) {}

  void raise() noexcept { pending_.store(true, std::memory_order_release); }
  bool take(Clock::time_point now) noexcept;

 private:
  Clock::duration min_interval_;
  std::atomic<bool> pending_{false};
  std::atomic<Clock::rep> last_granted_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace pelmor::peer
