#include "session/peer/video_source.hpp"

#include <gst/app/gstappsrc.h>

#include <cstring>

#include "session/peer/gst.hpp"

namespace pelmor::peer {

Result<VideoSource> add_video_source(GstBin* bin) {
  // The bin takes ownership of each element as it is added, so the error returns below free
  // nothing.
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc) return AgentError::internal(missing_element("appsrc"));
  gst_bin_add(bin, appsrc);
  GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
  if (!payloader) return AgentError::internal(missing_element("rtph264pay"));
  gst_bin_add(bin, payloader);

  CapsPtr caps(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                   G_TYPE_STRING, "au", nullptr));
  auto* src = GST_APP_SRC(appsrc);
  gst_app_src_set_caps(src, caps.get());
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
  // Bounded: while the transport is not yet up the oldest frames go; the viewer asks for a keyframe.
  gst_app_src_set_max_bytes(src, 0);
  // With the byte limit off, this count bounds the queue: at 30 fps, 60 frames are two seconds of
  // video.
  gst_app_src_set_max_buffers(src, 60);
  gst_app_src_set_leaky_type(src, GST_APP_LEAKY_TYPE_DOWNSTREAM);

  g_object_set(payloader, "config-interval", -1, nullptr);  // parameter sets with every keyframe
  gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  if (!gst_element_link(appsrc, payloader)) return AgentError::internal("the video elements could not be linked");
  return VideoSource{appsrc, payloader};
}

namespace {

bool made_by(GstElement* element, const char* factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), factory_name) == 0;
}

void pass_at_once(GstElement* element) {
  if (made_by(element, "clocksync")) {
    g_object_set(element, "sync", FALSE, nullptr);
  } else if (made_by(element, "rtpsession")) {
    // By default the session maps each packet to its send time (running time plus the configured
    // latency) for its sender reports, and refuses to while no latency has reached it yet, which
    // the first frames can outrun. Nothing on the sending path waits, so the latency is 0 and the
    // send time is the running time: map to that from the first packet on.
    g_object_set(element, "rtcp-sync-send-time", FALSE, nullptr);
  }
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) { pass_at_once(element); }

}  // namespace

void send_without_clock_waits(GstBin* bin) {
  g_signal_connect(bin, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
}

Result<void> push_access_unit(GstElement* appsrc, const SharedBytes& access_unit, std::uint64_t pts_ns,
                              std::uint64_t frame_duration_us) {
  // The buffer wraps the frame's bytes and keeps them alive; nothing is copied.
  auto* keep = new SharedBytes(access_unit);
  // The deleter drops the extra reference when GStreamer frees the memory, which may be after this
  // call has returned and on another thread.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(access_unit->data()), access_unit->size(), 0,
      access_unit->size(), keep, [](gpointer data) { delete static_cast<SharedBytes*>(data); });
  GST_BUFFER_PTS(buffer) = pts_ns;
  // Microseconds to nanoseconds: 33,333 becomes 33,333,000.
  GST_BUFFER_DURATION(buffer) = frame_duration_us * GST_USECOND;
  // The push takes over the buffer even when it fails, so the error path has no unref.
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  if (flow != GST_FLOW_OK) return step_error("write_sample", gst_flow_get_name(flow));
  return ok();
}

}  // namespace pelmor::peer
