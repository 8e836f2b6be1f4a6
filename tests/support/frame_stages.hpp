#pragma once
// Where a frame is on its way out of the agent, on this process's steady clock: the capture loop's
// moments (through the frame watcher), the appsrc's, the payloader's and the socket's (through a
// GStreamer tracer that sees every buffer push in the process). Frames are keyed by their
// presentation time inside the pipeline and by their RTP timestamp on the wire.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmor::testing {

using Clock = std::chrono::steady_clock;

struct FrameStages {
  std::optional<Clock::time_point> tick, captured, encoded;  // the capture loop's, when one ran
  Clock::time_point pushed;                                  // the track queued it
  std::optional<Clock::time_point> appsrc_out;        // the appsrc's thread pushed it downstream
  std::optional<Clock::time_point> payloader_first, payloader_last;
  std::optional<Clock::time_point> socket_first, socket_last;  // handed to the ICE sink
};

// Starts recording (once per process, after GStreamer is initialised and before the session).
void start_stage_trace();

// GStreamer's warnings and errors seen so far, each once with its element and how often it came.
std::vector<std::string> gstreamer_warnings();

// With PELMOR_STAGE_PATH set, the pads a few frames' last packets passed, with times.
std::vector<std::string> frame_paths();

// What was recorded for the frame that went out with this RTP timestamp, or with this presentation
// time in the pipeline.
std::optional<FrameStages> stages_for_rtp(std::uint32_t rtp_timestamp);
std::optional<FrameStages> stages_for_pts(std::uint64_t pts_ns);

// When the first video packet was handed to the socket (the transport was up), and when the track
// queued its first frame.
std::optional<Clock::time_point> first_socket_packet();
std::optional<Clock::time_point> first_push();

// The presentation times of the frames the track queued since `since`, in order.
std::vector<std::uint64_t> pushed_since(Clock::time_point since);

}  // namespace pelmor::testing
