/*
 * Times each video frame from the capture loop to the ICE sink by joining what two sources report.
 * The frame watcher opens a record when the track queues a frame, and GStreamer tracer hooks then
 * fill in that record as buffers pass the appsrc and the payloader. Presentation time is the key
 * up to the payloader, whose output also ties it to the RTP timestamp under which socket times are
 * kept. Hooks and queries run on different threads and share one locked set of records; queries
 * return copies.
 */
#include "support/frame_stages.hpp"

#include <gst/gst.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "session/peer/frame_watch.hpp"

namespace pelmor::testing {
namespace {

struct Loop {
  Clock::time_point tick, captured, encoded;
};
struct Packets {
  std::optional<Clock::time_point> first, last;
};

// All fields are guarded by `lock`. `socket` stays apart from `by_pts` because its entries are
// found by RTP timestamp alone and joined only when a query asks.
struct Records {
  std::mutex lock;
  std::optional<Loop> pending;                 // the loop's last encode, until the track queues it
  std::map<std::uint64_t, FrameStages> by_pts;  // from the track's push on
  std::map<std::uint32_t, std::uint64_t> pts_of_rtp;  // the payloader's mapping
  std::map<std::uint32_t, Packets> socket;
};
Records& records() {
  static Records r;
  return r;
}

class Watcher final : public peer::FrameWatcher {
 public:
  void encoded(Clock::time_point tick, Clock::time_point captured, Clock::time_point encoded) override {
    std::lock_guard g(records().lock);
    records().pending = Loop{tick, captured, encoded};
  }
  // The only place that creates a `by_pts` entry; the buffer hooks just look entries up, so a
  // buffer with an unknown presentation time is ignored.
  void pushed(std::uint64_t pts_ns, Clock::time_point at) override {
    auto& r = records();
    std::lock_guard g(r.lock);
    FrameStages& f = r.by_pts[pts_ns];
    if (r.pending) {
      f.tick = r.pending->tick;
      f.captured = r.pending->captured;
      f.encoded = r.pending->encoded;
    }
    f.pushed = at;
    // Used up here, so a later push with no encode before it does not inherit this frame's loop
    // times.
    r.pending.reset();
  }
};

// Compares the exact type name of the pad's parent; a subclass does not match, and neither does a
// null or parentless pad.
bool is_type(GstPad* pad, const char* type_name) {
  GstObject* parent = pad ? GST_OBJECT_PARENT(pad) : nullptr;
  return parent && std::strcmp(G_OBJECT_TYPE_NAME(parent), type_name) == 0;
}

// An RTP packet of the video (not RTCP, not DTLS): its timestamp and marker bit.
struct RtpHeader {
  std::uint32_t timestamp;
  bool marker;
};
// Works on both sides of SRTP, which encrypts the payload but leaves this header readable.
std::optional<RtpHeader> rtp_header(GstBuffer* buffer) {
  std::uint8_t h[12];
  if (gst_buffer_extract(buffer, 0, h, sizeof h) != sizeof h) return std::nullopt;
  // RTP has version 2 in the top two bits. A DTLS record starting with 22 gives 22 >> 6 = 0 and is
  // dropped.
  if ((h[0] >> 6) != 2) return std::nullopt;
  if (h[1] >= 192 && h[1] <= 223) return std::nullopt;  // RTCP, multiplexed
  // Keeps dynamic payload types only. A second byte of 224 is marker 128 plus type 96, so it
  // passes.
  if ((h[1] & 0x7f) < 96) return std::nullopt;
  return RtpHeader{(std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) | (std::uint32_t(h[6]) << 8) | h[7],
                   (h[1] & 0x80) != 0};
}

// The first packet and the first marker packet win, so a packet sent again later moves neither
// time.
void mark(Packets& p, bool marker, Clock::time_point now) {
  if (!p.first) p.first = now;
  if (marker && !p.last) p.last = now;
}

// With PELMOR_STAGE_PATH set: every pad an RTP packet of the video passes, for a look at one frame.
std::map<std::uint32_t, std::vector<std::pair<std::string, Clock::time_point>>> path_of;
// Takes the records lock itself, so it must be called before `on_buffer` locks: the mutex is not
// recursive. Only marker packets count, which gives about one entry per pad and frame.
void note_path(GstPad* pad, GstBuffer* buffer, Clock::time_point now) {
  static const bool on = std::getenv("PELMOR_STAGE_PATH") != nullptr;
  if (!on) return;
  auto h = rtp_header(buffer);
  if (!h || !h->marker) return;
  GstObject* parent = GST_OBJECT_PARENT(pad);
  std::string where = std::string(parent ? G_OBJECT_TYPE_NAME(parent) : "?") + ":" + GST_OBJECT_NAME(pad);
  std::lock_guard g(records().lock);
  path_of[h->timestamp].emplace_back(std::move(where), now);
}

void on_buffer(GstPad* pad, GstBuffer* buffer, Clock::time_point now) {
  note_path(pad, buffer, now);
  auto& r = records();
  if (is_type(pad, "GstAppSrc")) {
    std::lock_guard g(r.lock);
    auto it = r.by_pts.find(GST_BUFFER_PTS(buffer));
    if (it != r.by_pts.end() && !it->second.appsrc_out) it->second.appsrc_out = now;
  } else if (is_type(pad, "GstRtpH264Pay")) {
    auto h = rtp_header(buffer);
    if (!h) return;
    std::lock_guard g(r.lock);
    r.pts_of_rtp.emplace(h->timestamp, GST_BUFFER_PTS(buffer));
    auto it = r.by_pts.find(GST_BUFFER_PTS(buffer));
    if (it == r.by_pts.end()) return;
    Packets p{it->second.payloader_first, it->second.payloader_last};
    mark(p, h->marker, now);
    it->second.payloader_first = p.first;
    it->second.payloader_last = p.last;
  } else if (GstPad* peer = GST_PAD_PEER(pad); peer && is_type(peer, "GstNiceSink")) {
    auto h = rtp_header(buffer);
    if (!h) return;
    std::lock_guard g(r.lock);
    mark(r.socket[h->timestamp], h->marker, now);
  }
}

void on_push(GObject*, GstClockTime, GstPad* pad, GstBuffer* buffer) { on_buffer(pad, buffer, Clock::now()); }

void on_push_list(GObject*, GstClockTime, GstPad* pad, GstBufferList* list) {
  // One time for the whole list: a frame sent as a single list gets equal first and last times.
  const auto now = Clock::now();
  for (guint i = 0; i < gst_buffer_list_length(list); ++i) on_buffer(pad, gst_buffer_list_get(list, i), now);
}

std::mutex warnings_lock;
std::map<std::string, int> warnings;

// Receives only messages that pass GStreamer's own debug thresholds. It takes no lock but
// `warnings_lock`, so a message logged while the records are locked cannot deadlock.
void on_gst_log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject* object,
                GstDebugMessage* message, gpointer) {
  static const bool all = std::getenv("PELMOR_GST_ALL") != nullptr;
  if (level > GST_LEVEL_WARNING && !all) return;
  std::string text = gst_debug_message_get(message);
  if (object && GST_IS_OBJECT(object)) {
    // Names read without their locks: the caller may hold one of them.
    std::string path;
    // Walks from the object up to its outermost parent, prepending each, so the path reads from
    // the outside in.
    for (GstObject* o = GST_OBJECT(object); o; o = GST_OBJECT_PARENT(o)) {
      path = "/" + std::string(G_OBJECT_TYPE_NAME(o)) + ":" + (GST_OBJECT_NAME(o) ? GST_OBJECT_NAME(o) : "") + path;
    }
    text = path + ": " + text;
  }
  text = std::string("[") + gst_debug_category_get_name(category) + "] " + text;
  if (level > GST_LEVEL_WARNING) {
    std::fprintf(stderr, "gst %d %s\n", int(level), text.c_str());
    return;
  }
  std::lock_guard g(warnings_lock);
  ++warnings[text];
}

}  // namespace
}  // namespace pelmor::testing

extern "C" {
// GObject needs the parent struct as first member, here and in the class struct.
struct StageTracer {
  GstTracer parent;
};
struct StageTracerClass {
  GstTracerClass parent_class;
};
G_DEFINE_TYPE(StageTracer, stage_tracer, GST_TYPE_TRACER)
static void stage_tracer_class_init(StageTracerClass*) {}
// Runs when the tracer object is created. Each hook receives the tracer and a timestamp before its
// own arguments, which fixes the signatures of `on_push` and `on_push_list`.
static void stage_tracer_init(StageTracer* self) {
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-pre", G_CALLBACK(pelmor::testing::on_push));
  gst_tracing_register_hook(GST_TRACER(self), "pad-push-list-pre", G_CALLBACK(pelmor::testing::on_push_list));
}
}

namespace pelmor::testing {

// The statics keep watcher and tracer alive while pipeline threads call into them. A second call
// would add the log function again and count each warning twice.
void start_stage_trace() {
  static Watcher watcher;
  static GObject* tracer = G_OBJECT(g_object_new(stage_tracer_get_type(), nullptr));
  (void)tracer;
  peer::set_frame_watcher(&watcher);
  gst_debug_add_log_function(on_gst_log, nullptr, nullptr);
}

std::vector<std::string> frame_paths() {
  std::lock_guard g(records().lock);
  std::vector<std::string> out;
  int n = 0;
  for (const auto& [ts, hops] : path_of) {
    // Samples the 50th, 100th and so on in RTP timestamp order; fewer than 50 frames give an empty
    // result.
    if (++n % 50 != 0) continue;
    std::string line = std::to_string(ts) + ":";
    for (const auto& [where, at] : hops) {
      // Milliseconds since the frame's first noted pad, which itself shows as 0.
      line += " " + where + "@" + std::to_string(std::chrono::duration<double, std::milli>(at - hops.front().second).count());
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> gstreamer_warnings() {
  std::lock_guard g(warnings_lock);
  std::vector<std::string> out;
  for (const auto& [text, count] : warnings) out.push_back(std::to_string(count) + " x " + text);
  return out;
}

namespace {
// The caller must hold `r.lock`. Socket times stay empty if no packet has reached the sink yet.
std::optional<FrameStages> stages_locked(Records& r, std::uint32_t rtp_timestamp, std::uint64_t pts_ns) {
  auto it = r.by_pts.find(pts_ns);
  if (it == r.by_pts.end()) return std::nullopt;
  FrameStages f = it->second;
  if (auto s = r.socket.find(rtp_timestamp); s != r.socket.end()) {
    f.socket_first = s->second.first;
    f.socket_last = s->second.last;
  }
  return f;
}
}  // namespace

std::optional<FrameStages> stages_for_rtp(std::uint32_t rtp_timestamp) {
  auto& r = records();
  std::lock_guard g(r.lock);
  auto pts = r.pts_of_rtp.find(rtp_timestamp);
  if (pts == r.pts_of_rtp.end()) return std::nullopt;
  return stages_locked(r, rtp_timestamp, pts->second);
}

// Searches the payloader's mapping backwards, value to key. A frame the payloader has not yet sent
// out is still returned, without socket times.
std::optional<FrameStages> stages_for_pts(std::uint64_t pts_ns) {
  auto& r = records();
  std::lock_guard g(r.lock);
  for (const auto& [rtp, pts] : r.pts_of_rtp) {
    if (pts == pts_ns) return stages_locked(r, rtp, pts_ns);
  }
  auto it = r.by_pts.find(pts_ns);
  if (it == r.by_pts.end()) return std::nullopt;
  return it->second;
}

std::optional<Clock::time_point> first_socket_packet() {
  auto& r = records();
  std::lock_guard g(r.lock);
  std::optional<Clock::time_point> first;
  for (const auto& [rtp, p] : r.socket) {
    // Checks every entry because the map is sorted by RTP timestamp, which may start anywhere and
    // wrap, so its first entry need not be the earliest.
    if (p.first && (!first || *p.first < *first)) first = p.first;
  }
  return first;
}

std::optional<Clock::time_point> first_push() {
  auto& r = records();
  std::lock_guard g(r.lock);
  std::optional<Clock::time_point> first;
  for (const auto& [pts, f] : r.by_pts) {
    if (!first || f.pushed < *first) first = f.pushed;
  }
  return first;
}

// The bound is inclusive, and the order is that of presentation times, not of queueing.
std::vector<std::uint64_t> pushed_since(Clock::time_point since) {
  auto& r = records();
  std::lock_guard g(r.lock);
  std::vector<std::uint64_t> out;
  for (const auto& [pts, f] : r.by_pts) {
    if (f.pushed >= since) out.push_back(pts);
  }
  return out;
}

}  // namespace pelmor::testing
