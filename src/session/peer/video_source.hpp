#pragma once
// The video track's source: a live appsrc taking H.264 access units and the RTP payloader.

#include <cstdint>

#include "buffer_pool.hpp"
#include "result.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstBin GstBin;

namespace pelmor::peer {

// The video track's source as the session builds it, added to `bin`: a live appsrc taking H.264
// access units (Annex B) and the RTP payloader behind it, not linked further.
struct VideoSource {
  GstElement* appsrc = nullptr;
  GstElement* payloader = nullptr;
};
Result<VideoSource> add_video_source(GstBin* bin);

// webrtcbin puts clocksync elements on the sending path that hold every buffer until its
// presentation time comes round on the pipeline clock. The track's presentation times are exact
// frame steps from the first frame (they make the RTP timestamps), not capture moments, so a frame
// encoded faster than the first would wait up to a frame for nothing: make every clocksync in `bin`,
// now and later, pass buffers on at once, and every RTP session take a packet's running time as its
// send time (no latency is waited for). Call it before the elements are created.
void send_without_clock_waits(GstBin* bin);

// Queues one access unit on such a source without copying it. Never blocks. Error: "write_sample: ...".
Result<void> push_access_unit(GstElement* appsrc, const SharedBytes& access_unit, std::uint64_t pts_ns,
                              std::uint64_t frame_duration_us);

}  // namespace pelmor::peer
