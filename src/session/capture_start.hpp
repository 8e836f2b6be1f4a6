#pragma once
// The hook through which a session's first answered offer starts its capture-and-encode loop. The
// session task hands over the capturer and the encoder it built (they are not used again), the peer
// the frames go to, the session's three cells and its requested picture and rate (a frame rate of 0
// already raised to 1).

#include <cstdint>
#include <memory>

#include "capture/x11.hpp"
#include "encoder/openh264.hpp"
#include "runtime/runtime.hpp"
#include "session/manager.hpp"

namespace pelmor {

class PeerSession;

struct CaptureLoopStart {
  std::unique_ptr<ScreenCapturer> capturer;
  std::unique_ptr<VideoEncoder> encoder;
  std::shared_ptr<PeerSession> peer;
  SharedStopFlag stop_flag;
  SharedProfileCell profile_cell;
  SharedMonitorCell monitor_cell;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t bitrate_kbps = 0;
};

// Spawns the loop on `ex` and returns its handle; the session's end sets the stop flag and waits
// for that handle. A handle that refers to no task (the default) counts as a loop that has ended.
rt::TaskHandle start_capture_loop(rt::Executor ex, CaptureLoopStart start);

}  // namespace pelmor
