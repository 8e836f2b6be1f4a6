#include "session/capture_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "session/capture_start.hpp"
#include "session/peer/frame_watch.hpp"
#include "session/peer.hpp"
#include "session/quality.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kLogTarget = "pelmor_agent::session::manager";

// Shares ownership of the peer session, so the peer outlives the loop's last write.
class PeerFrameWriter final : public FrameWriter {
 public:
  explicit PeerFrameWriter(std::shared_ptr<PeerSession> peer) : peer_(std::move(peer)) {}
  Result<void> write_encoded_frame(const EncodedFrame& frame, std::uint64_t frame_duration_us) override {
    return peer_->write_encoded_frame(frame, frame_duration_us);
  }
  bool take_keyframe_request() override { return peer_->take_keyframe_request(); }

 private:
  std::shared_ptr<PeerSession> peer_;
};

// Logs a throttled warning: the first at once, later ones at most every 10 s with the count held back.
void throttled_warn(WarnThrottle& throttle, std::string_view message, const AgentError& error) {
  std::uint64_t suppressed = 0;
  if (!throttle.admit(WarnThrottle::Clock::now(), suppressed)) return;
  // The count is also 0 when a repeat comes after a quiet spell; the field is then left out.
  if (suppressed == 0) {
    log::warn(kLogTarget, message, {log::display("error", error.display())});
  } else {
    log::warn(kLogTarget, message, {log::display("error", error.display()), log::unum("suppressed", suppressed)});
  }
}

// What the loop owns and the end it always takes once running: flush (frames dropped unwritten),
// then stop the capturer; failures of both are ignored.
rt::awaitable<void> exit_path(ScreenCapturer& capturer, VideoEncoder& encoder) {
  auto flushed = co_await encoder.flush();
  flushed.clear();
  auto stopped = co_await capturer.stop();
  (void)stopped;
}

}  // namespace

rt::TaskHandle start_capture_loop(rt::Executor ex, CaptureLoopStart start) {
  // The coroutine takes its parameters by value, so everything moved out of `start` lives in its
  // frame after this function returns.
  return rt::spawn(std::move(ex),
                   run_capture_loop(std::move(start.capturer), std::move(start.encoder),
                                    peer_frame_writer(std::move(start.peer)), std::move(start.stop_flag),
                                    std::move(start.profile_cell), std::move(start.monitor_cell), start.width,
                                    start.height, start.fps, start.bitrate_kbps),
                   "capture loop");
}

std::shared_ptr<FrameWriter> peer_frame_writer(std::shared_ptr<PeerSession> peer) {
  return std::make_shared<PeerFrameWriter>(std::move(peer));
}

CaptureTiming capture_timing(std::uint32_t fps) noexcept {
  // Also keeps 0 away from the division below. 30 fps gives 33,333 us for both values; 2,000 fps
  // gives a duration of 500 us but a tick of 1,000 us.
  if (fps < 2) return {std::chrono::seconds(1), 1'000'000};
  const std::uint64_t frame_us = 1'000'000ull / fps;
  return {std::chrono::microseconds(std::max<std::uint64_t>(frame_us, 1000)), frame_us};
}

std::optional<ProfileEncoderSettings> profile_encoder_settings(std::uint8_t profile_number) noexcept {
  const auto profile = quality_profile_from_number(profile_number);
  if (!profile) return std::nullopt;
  const QualityProfileSpec& row = quality_profile_spec(*profile);
  return ProfileEncoderSettings{quality_profile_name(*profile),
                                EncoderParams{row.width, row.height, row.fps, row.encoder_kbps(), row.keyframe_s}};
}

bool WarnThrottle::admit(Clock::time_point now, std::uint64_t& suppressed) noexcept {
  // The interval runs from the last admitted warning, not the last held one. With 10 s and
  // warnings at 0, 4, 8 and 12 s, the first passes with 0, two are held, and the last passes with
  // 2.
  if (last_ && now - *last_ < every_) {
    ++held_;
    return false;
  }
  suppressed = held_;
  held_ = 0;
  last_ = now;
  return true;
}

void WarnThrottle::reset() noexcept {
  last_.reset();
  held_ = 0;
}

rt::awaitable<void> run_capture_loop(std::unique_ptr<ScreenCapturer> capturer, std::unique_ptr<VideoEncoder> encoder,
                                     std::shared_ptr<FrameWriter> peer,
                                     SharedStopFlag stop_flag, SharedProfileCell profile_cell,
                                     SharedMonitorCell monitor_cell, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps) {
  std::uint64_t current_monitor = monitor_cell->load();
  const auto started = co_await capturer->start(CaptureConfig{current_monitor, width, height, fps});
  if (!started) {
    log::warn(kLogTarget, "capture start failed; loop exiting", {log::display("error", started.error().display())});
    co_return;
  }
  const auto configured = co_await encoder->configure(EncoderParams{width, height, fps, bitrate_kbps, 60});
  if (!configured) {
    log::warn(kLogTarget, "encoder init failed; loop exiting", {log::display("error", configured.error().display())});
    auto stopped = co_await capturer->stop();
    (void)stopped;
    co_return;
  }

  const CaptureTiming timing = capture_timing(fps);
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  rt::Interval ticker(executor, timing.tick);
  std::uint32_t consecutive_errors = 0;
  bool force_keyframe = true;
  std::uint8_t last_profile = profile_cell->load();
  WarnThrottle write_warnings;
  WarnThrottle switch_warnings;

  for (;;) {
    if (stop_flag->load() != 0) {
      log::info(kLogTarget, "capture loop cancelled");
      break;
    }
    co_await ticker.tick();
    if (stop_flag->load() != 0) break;
    // The latency bench's stage hook; unset in the product, which then reads no clock for it.
    peer::FrameWatcher* const watcher = peer::frame_watcher();
    const auto ticked = watcher ? peer::FrameWatcher::Clock::now() : peer::FrameWatcher::Clock::time_point{};

    const std::uint64_t wanted_monitor = monitor_cell->load();
    if (wanted_monitor != current_monitor) {
      auto stopped = co_await capturer->stop();
      (void)stopped;
      const auto switched = co_await capturer->start(CaptureConfig{wanted_monitor, width, height, fps});
      if (switched) {
        log::info(kLogTarget, "capture switched monitor", {log::unum("monitor", wanted_monitor)});
        current_monitor = wanted_monitor;
        force_keyframe = true;
        switch_warnings.reset();
      } else {
        throttled_warn(switch_warnings, "monitor switch failed; restoring previous", switched.error());
        const auto restored = co_await capturer->start(CaptureConfig{current_monitor, width, height, fps});
        if (!restored) {
          log::error(kLogTarget, "could not restore capture after failed switch; exiting");
          break;
        }
      }
    } else {
      switch_warnings.reset();
    }

    const std::uint8_t profile = profile_cell->load();
    if (profile != last_profile) {
      if (const auto settings = profile_encoder_settings(profile)) {
        const auto reconfigured = co_await encoder->configure(settings->params);
        if (reconfigured) {
          log::info(kLogTarget, "encoder reconfigured", {log::text("profile", std::string(settings->name))});
          force_keyframe = true;
          last_profile = profile;
        } else {
          log::warn(kLogTarget, "encoder reconfigure failed",
                    {log::display("error", reconfigured.error().display()), log::text("profile", std::string(settings->name))});
        }
      }
    }

    auto frame = co_await capturer->capture();
    if (!frame) {
      log::warn(kLogTarget, "capture failed", {log::display("error", frame.error().display())});
      ++consecutive_errors;
    } else {
      const auto capture_end = watcher ? peer::FrameWatcher::Clock::now() : peer::FrameWatcher::Clock::time_point{};
      if (peer->take_keyframe_request()) force_keyframe = true;
      CapturedFrame captured = std::move(frame).value();
      auto encoded = co_await encoder->encode(std::move(captured), force_keyframe);
      if (watcher) watcher->encoded(ticked, capture_end, peer::FrameWatcher::Clock::now());
      if (!encoded) {
        log::warn(kLogTarget, "encode failed", {log::display("error", encoded.error().display())});
        ++consecutive_errors;
      } else {
        consecutive_errors = 0;
        force_keyframe = false;
        bool wrote_all = true;
        for (const EncodedFrame& f : encoded.value()) {
          const auto written = peer->write_encoded_frame(f, timing.frame_duration_us);
          if (!written) {
            throttled_warn(write_warnings, "write_encoded_frame failed", written.error());
            ++consecutive_errors;
            wrote_all = false;
            break;
          }
        }
        if (wrote_all && !encoded.value().empty()) write_warnings.reset();
      }
    }

    if (consecutive_errors > 2) {
      log::error(kLogTarget, "consecutive capture errors exceeded threshold; loop exiting",
                 {log::unum("consecutive_errors", consecutive_errors)});
      break;
    }
  }
  co_await exit_path(*capturer, *encoder);
}

}  // namespace pelmor
