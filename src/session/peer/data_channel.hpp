#pragma once
// The viewer's data channels ("input", "control", "clipboard") as the session holds them.

#include <memory>
#include <optional>
#include <string>

#include "result.hpp"
#include "runtime/runtime.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstElement GstElement;

namespace pelmor {

// A shared handle to one of the viewer's data channels.
class DataChannel {
 public:
  explicit DataChannel(GstWebRTCDataChannel* channel);  // takes a reference of its own
  DataChannel(const DataChannel& other);
  DataChannel& operator=(const DataChannel& other);
  DataChannel(DataChannel&& other) noexcept;
  DataChannel& operator=(DataChannel&& other) noexcept;
  ~DataChannel();

  std::string label() const;
  bool is_open() const;
  // Sends one text message. The error is the stack's own words.
  Result<void> send_text(const std::string& text) const;

 private:
  GstWebRTCDataChannel* channel_;
};

// The latest channel the viewer opened under one label; empty until then.
using DataChannelSlot = std::shared_ptr<rt::AsyncMutex<std::optional<DataChannel>>>;

namespace peer {

struct SessionBinding;

// Routes every channel the viewer opens on `webrtc` by its label: "control" and "clipboard" into
// their slots, messages and opens of all three into the event queue; other labels are ignored.
// Messages above 65,535 bytes are dropped.
void route_data_channels(GstElement* webrtc, const std::shared_ptr<SessionBinding>& session);

}  // namespace peer
}  // namespace pelmor
