#pragma once
// The session manager's two long-lived loops, started once at start-up and ended for good by the
// first stop_session (through their shared cancellation token):
//
//   auto_bwe_loop        every 5 s: reads the link figures from the bandwidth statistics source,
//                        proposes a quality profile and, when two consecutive evaluated ticks agree on
//                        a profile the session does not have, applies it through change_quality
//   reconnect_watchdog   every 15 s: logs a TRACE tick, nothing else
//
// Without a statistics source, or on a tick whose source yields no sample, the bandwidth loop
// evaluates nothing: it proposes nothing and changes nothing, so a viewer's own "quality-change"
// stands. (Nothing in the agent installs a source today.)
//
// Both loops log under the target "pelmor_agent::session::manager". Each wait races the token, so a
// cancellation ends a loop at its next wait; a statistics source must honour Asio cancellation for that
// to hold while it is being sampled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "session/quality.hpp"

namespace pelmor {

inline constexpr std::string_view kManagerTarget = "pelmor_agent::session::manager";

inline constexpr std::chrono::seconds kBandwidthPeriod{5};
inline constexpr std::chrono::seconds kWatchdogPeriod{15};

// One reading of the link. `impairment`: higher is worse; above 8.0 calls for WSS_FALLBACK, below 1.0
// allows HIGH.
struct BandwidthSample {
  std::uint64_t bwe_bps = 3'000'000;
  float rtt_ms = 50.0f;
  float impairment = 0.0f;
};

class BandwidthStatsSource {
 public:
  virtual ~BandwidthStatsSource() = default;
  // The current figures, or none when there are none yet.
  virtual rt::awaitable<std::optional<BandwidthSample>> sample() = 0;
};
using SharedStatsSource = std::shared_ptr<BandwidthStatsSource>;

// The first matching rule wins (comparisons with NaN are false): rtt > 250 or impairment > 8 ->
// WSS_FALLBACK; bwe < 1,000,000 -> LOW; bwe < 3,500,000 -> BALANCED; bwe > 8,000,000 with impairment
// < 1 -> HIGH; otherwise BALANCED.
QualityProfile propose_profile(const BandwidthSample& sample) noexcept;

inline constexpr std::uint8_t kNoProposal = 255;

// The bandwidth loop's memory, kept across sessions.
class AutoBweAdapter {
 public:
  // A tick found the session's cell holding `cell` (0..6): a change made by someone else (the viewer)
  // becomes what the loop believes and restarts the count.
  void adopt(std::uint8_t cell) noexcept;

  // One evaluated tick. Returns the profile to apply when this proposal equals the previous tick's
  // and differs from the current profile (logged at INFO "AUTO BWE adapter requests profile change");
  // otherwise none (TRACE "auto-bwe stats observed (no profile change)").
  std::optional<QualityProfile> evaluate(const BandwidthSample& sample);

  std::uint8_t current_profile() const noexcept { return current_profile_; }
  std::uint8_t pending_proposal() const noexcept { return pending_proposal_; }

 private:
  std::uint8_t current_profile_ = 2;  // BALANCED
  std::uint8_t pending_proposal_ = kNoProposal;
  BandwidthSample last_sample_;
};

// What the bandwidth loop needs of the session manager; every call takes the inner lock alone, briefly.
class BandwidthLink {
 public:
  virtual ~BandwidthLink() = default;
  // The running session's profile-cell number, or none when no session is active.
  virtual rt::awaitable<std::optional<std::uint8_t>> profile_number() = 0;
  // The installed statistics source, if any.
  virtual rt::awaitable<SharedStatsSource> stats_source() = 0;
  virtual rt::awaitable<void> change_quality(QualityProfile profile) = 0;
};

struct BackgroundLoopPeriods {
  std::chrono::steady_clock::duration bandwidth = kBandwidthPeriod;
  std::chrono::steady_clock::duration watchdog = kWatchdogPeriod;
};

// The loops; each ends once `token` is cancelled (DEBUG "auto-bwe polling loop cancelled",
// "signaling reconnect watchdog cancelled").
rt::awaitable<void> auto_bwe_loop(std::shared_ptr<BandwidthLink> link, rt::CancellationToken token,
                                  std::chrono::steady_clock::duration period);
rt::awaitable<void> reconnect_watchdog(rt::CancellationToken token, std::chrono::steady_clock::duration period);

}  // namespace pelmor
