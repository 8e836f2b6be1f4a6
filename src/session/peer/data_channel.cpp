/*
 * Wraps a GstWebRTCDataChannel in a reference-counted handle and turns the channels a viewer opens
 * into items for the session's event hub. on_data_channel derives the kind from the label, queues
 * the store into the slot and connects the callbacks, which share one ChannelBinding. Text and
 * binary messages then take the same path: size check, copy, post under the channel's kind.
 * Sending goes the other way, straight through a handle.
 */
#include "session/peer/data_channel.hpp"

#include <cstring>
#include <utility>

#include "session/peer/event_hub.hpp"
#include "session/peer/gst.hpp"

namespace pelmor {

DataChannel::DataChannel(GstWebRTCDataChannel* channel)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))) {}

namespace {
// A moved-from handle holds null, and g_object_ref must not be given null; copying such a handle
// gives another empty one.
GstWebRTCDataChannel* ref_channel(GstWebRTCDataChannel* channel) {
  return channel ? static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)) : nullptr;
}
}  // namespace

DataChannel::DataChannel(const DataChannel& other) : channel_(ref_channel(other.channel_)) {}
DataChannel& DataChannel::operator=(const DataChannel& other) {
  if (this != &other) {
    auto* old = channel_;
    channel_ = ref_channel(other.channel_);
    if (old) g_object_unref(old);
  }
  return *this;
}
// The source is left null, which the destructor, copies and assignments accept; label, is_open and
// send_text need a handle that still has its channel.
DataChannel::DataChannel(DataChannel&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
DataChannel& DataChannel::operator=(DataChannel&& other) noexcept {
  // Without this test a self-move would drop the reference and then keep the pointer it belonged
  // to.
  if (this != &other) {
    if (channel_) g_object_unref(channel_);
    channel_ = std::exchange(other.channel_, nullptr);
  }
  return *this;
}
DataChannel::~DataChannel() {
  if (channel_) g_object_unref(channel_);
}

std::string DataChannel::label() const {
  gchar* label = nullptr;
  // g_object_get gives a newly allocated copy of the string, which has to be freed once `out` has
  // its own.
  g_object_get(channel_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

bool DataChannel::is_open() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

Result<void> DataChannel::send_text(const std::string& text) const {
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error)) {
    return AgentError::internal(peer::take_error_message(error, "the message was not accepted"));
  }
  return ok();
}

namespace peer {
namespace {

constexpr std::size_t kMaxMessageBytes = 65535;

enum class ChannelKind { Input, Control, Clipboard };

struct ChannelBinding {
  std::shared_ptr<EventHub> hub;
  ChannelKind kind;
  // Atomic because the on-open callback and the check at the end of on_data_channel can both reach
  // report_open.
  std::atomic<bool> open_reported{false};
};

void post_message(ChannelBinding& b, SharedBytes bytes) {
  switch (b.kind) {
    case ChannelKind::Input: b.hub->post(PeerEvent{PeerEvent::InputData{std::move(bytes)}}); break;
    case ChannelKind::Control: b.hub->post(PeerEvent{PeerEvent::ControlData{std::move(bytes)}}); break;
    case ChannelKind::Clipboard: b.hub->post(PeerEvent{PeerEvent::ClipboardData{std::move(bytes)}}); break;
  }
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  // A null text counts as an empty message and is still posted, as is a null GBytes in
  // on_message_data.
  std::size_t size = text ? std::strlen(text) : 0;
  // Tested before the copy, so an oversized message costs no allocation; exactly 65535 bytes still
  // pass.
  if (size > kMaxMessageBytes) return;
  post_message(binding<ChannelBinding>(data), copy_bytes(text, size));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  const void* raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
  if (size > kMaxMessageBytes) return;
  post_message(binding<ChannelBinding>(data), copy_bytes(raw, size));
}

// webrtcbin hands over a channel that is already open and then fires on-open as well: report once.
void report_open(ChannelBinding& b) {
  if (b.open_reported.exchange(true)) return;
  if (b.kind == ChannelKind::Control) b.hub->post(PeerEvent{PeerEvent::ControlOpen{}});
  if (b.kind == ChannelKind::Clipboard) b.hub->post(PeerEvent{PeerEvent::ClipboardOpen{}});
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) { report_open(binding<ChannelBinding>(data)); }

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& session = binding<SessionBinding>(data);
  DataChannel handle(channel);
  std::string label = handle.label();
  ChannelKind kind;
  // Stays empty for input, which has no slot.
  DataChannelSlot slot;
  if (label == "input") {
    kind = ChannelKind::Input;
  } else if (label == "control") {
    kind = ChannelKind::Control;
    slot = session.control_channel;
  } else if (label == "clipboard") {
    kind = ChannelKind::Clipboard;
    slot = session.clipboard_channel;
  } else {
    return;
  }
  // Each connection holds its own shared_ptr to this binding, so it lives until the last of them
  // is gone.
  auto b = std::make_shared<ChannelBinding>();
  b->hub = session.hub;
  b->kind = kind;
  // The slot is filled before the open event is queued, so a send after ControlOpen finds it.
  if (slot) session.hub->post(SlotStore{slot, handle});
  // PeerEvent has no open event for input, so that channel needs no on-open callback.
  if (kind != ChannelKind::Input) connect(channel, "on-open", on_channel_open, b);
  connect(channel, "on-message-string", on_message_string, b);
  connect(channel, "on-message-data", on_message_data, b);
  // Tested after on-open is connected: a channel that opens in between is seen by the callback, by
  // this test or by both, and open_reported drops the second report. The other way round, an open
  // could slip through unseen.
  if (kind != ChannelKind::Input && handle.is_open()) report_open(*b);
}

}  // namespace

void route_data_channels(GstElement* webrtc, const std::shared_ptr<SessionBinding>& session) {
  connect(webrtc, "on-data-channel", on_data_channel, session);
}

}  // namespace peer
}  // namespace pelmor
