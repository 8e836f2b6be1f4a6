#include "session/peer/rtp_clock.hpp"

namespace pelmor::peer {
namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::uint32_t rtp_timestamp_step(std::uint64_t frame_duration_us) {
  // Seconds times the clock rate, truncated toward zero, as a 32-bit count.
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(frame_duration_us) * kRtpClockRate / 1000000u);
}

std::uint64_t FrameClock::next_pts(std::uint64_t frame_duration_us, std::uint64_t now_ns) {
  if (!next_ticks_) next_ticks_ = static_cast<std::uint64_t>(static_cast<unsigned __int128>(now_ns) * kRtpClockRate / kNanosPerSecond);
  std::uint64_t ticks = *next_ticks_;
  *next_ticks_ += rtp_timestamp_step(frame_duration_us);
  // Rounded up, so that the payloader's floor(pts * 90000 / 1e9) gives back exactly `ticks`.
  auto ns = static_cast<unsigned __int128>(ticks) * kNanosPerSecond;
  return static_cast<std::uint64_t>((ns + kRtpClockRate - 1) / kRtpClockRate);
}

bool KeyframeRequests::take(Clock::time_point now) noexcept {
  // One taker (the capture loop); raisers on any thread. A raise after the exchange below stays
  // pending for the next grant.
  if (!pending_.load(std::memory_order_acquire)) return false;
  auto last = last_granted_.load(std::memory_order_relaxed);
  auto now_count = now.time_since_epoch().count();
  if (last != Clock::time_point::min().time_since_epoch().count() && now_count - last < min_interval_.count()) {
    return false;
  }
  if (!pending_.exchange(false, std::memory_order_acq_rel)) return false;
  last_granted_.store(now_count, std::memory_order_relaxed);
  return true;
}


}  // namespace pelmor::peer
