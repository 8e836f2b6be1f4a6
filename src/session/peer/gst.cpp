/*
 * Helpers for the peer's GStreamer code: they start the library, copy payloads into owned buffers,
 * build caps and turn GLib errors and promise outcomes into text. A GError passed to
 * take_error_message is consumed there, so the caller must not use or free it afterwards.
 */
#include "session/peer/gst.hpp"

#include <cstring>
#include <mutex>

#include "logging/log.hpp"
#include "session/peer/rtp_clock.hpp"

namespace pelmor::peer {

AgentError step_error(std::string_view step, std::string_view message) {
  std::string text(step);
  text += ": ";
  text += message;
  return AgentError::internal(std::move(text));
}

std::string take_error_message(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

Result<void> ensure_gstreamer() {
  static std::once_flag once;
  // Written only inside call_once, which holds other callers back until the first has finished, so
  // the read below needs no lock.
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = take_error_message(error, "GStreamer could not be initialised");
      return;
    }
    log::bridge_gstreamer();
  });
  if (!failure.empty()) return AgentError::internal(failure);
  return ok();
}

SharedBytes copy_bytes(const void* data, std::size_t size) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  // An empty message can come with a null pointer, which memcpy must not be given.
  if (size != 0) std::memcpy(bytes->data(), data, size);
  return bytes;
}

std::optional<std::string> promise_failure(const PromiseOutcome& outcome) {
  if (!outcome.replied) return std::string("the peer connection is closed");
  // A reply without an "error" field means success, and so does a promise answered with no reply
  // at all.
  if (!outcome.reply || !gst_structure_has_field_typed(outcome.reply.get(), "error", G_TYPE_ERROR)) return std::nullopt;
  GError* error = nullptr;
  // This hands out a copy of the error, which take_error_message frees; the reply keeps its own.
  gst_structure_get(outcome.reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
  return take_error_message(error, "unknown error");
}

CapsPtr rtp_h264_caps(int payload_type) {
  return CapsPtr(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                     G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, static_cast<int>(kRtpClockRate),
                                     "payload", G_TYPE_INT, payload_type, nullptr));
}

std::string missing_element(const char* factory) {
  return std::string("GStreamer element \"") + factory + "\" is not installed";
}

}  // namespace pelmor::peer
