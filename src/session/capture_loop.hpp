#pragma once
// The session's capture-and-encode loop: at a fixed tick it captures the screen, encodes it and writes
// the access units to the peer's video track. It reads three shared cells (stop flag, profile number,
// selected monitor) and reports to nobody: it logs (target pelmor_agent::session::manager) and ends by
// itself when it gives up.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "capture/x11.hpp"
#include "encoder/openh264.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "session/manager.hpp"

namespace pelmor {

class PeerSession;

// Where the loop's frames go. The session's PeerSession stands behind it (peer_frame_writer); tests
// put a fake in its place.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Synchronous and never blocks. Error: the track's ("write_sample: ...").
  virtual Result<void> write_encoded_frame(const EncodedFrame& frame, std::uint64_t frame_duration_us) = 0;
  // Whether the viewer asked for a keyframe (picture loss, full intra request, a fresh connection).
  virtual bool take_keyframe_request() = 0;
};

std::shared_ptr<FrameWriter> peer_frame_writer(std::shared_ptr<PeerSession> peer);

// The loop's cadence, fixed from the session's fps at start: frames of 1,000,000 / fps us (1,000,000
// below 2 fps), one tick per frame duration but at least 1 ms. The tick is the frame duration itself,
// not a whole number of milliseconds: the video track stamps each frame one duration after the one
// before, so ticks shorter than that (33 ms against 33,333 us at 30 fps) would run the stream's clock
// ahead of the wall clock and the sender would hold frames ever longer (10 ms more per second).
struct CaptureTiming {
  std::chrono::microseconds tick{0};
  std::uint64_t frame_duration_us = 0;
  bool operator==(const CaptureTiming&) const = default;
};
CaptureTiming capture_timing(std::uint32_t fps) noexcept;

// The encoder settings of a quality profile number (0..6); none for any other number.
struct ProfileEncoderSettings {
  std::string_view name;  // the wire name, "HIGH", ...
  EncoderParams params;
};
std::optional<ProfileEncoderSettings> profile_encoder_settings(std::uint8_t profile_number) noexcept;

// Admits the first of a run of repeated warnings, then at most one per `every`; each admitted one after
// the first carries the number held back since the one before it.
class WarnThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WarnThrottle(Clock::duration every = std::chrono::seconds(10)) : every_(every) {}

  // Whether to log now; `suppressed` receives how many were held back since the last admitted one.
  bool admit(Clock::time_point now, std::uint64_t& suppressed) noexcept;
  // The condition went away: the next occurrence is logged at once.
  void reset() noexcept;

 private:
  Clock::duration every_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

// Runs until the stop flag holds a value other than 0, until the capturer or the encoder fails to
// start, until a failed monitor switch cannot be undone, or after three capture or encode failures in
// a row. Holds no lock; reads each cell with one atomic load per use. The capturer reads the screen on
// the blocking pool; the encoder runs on this task. The capturer and the encoder are released when it
// returns. A persistent write failure or a monitor that cannot be started logs its warning once, then
// at most once per 10 s with the count held back (`suppressed`).
rt::awaitable<void> run_capture_loop(std::unique_ptr<ScreenCapturer> capturer, std::unique_ptr<VideoEncoder> encoder,
                                     std::shared_ptr<FrameWriter> peer,
                                     SharedStopFlag stop_flag, SharedProfileCell profile_cell,
                                     SharedMonitorCell monitor_cell, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps);

}  // namespace pelmor
