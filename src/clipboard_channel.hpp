#pragma once
// The viewer's clipboard channel as the clipboard watcher needs it, apart from the peer connection.

#include <cstddef>
#include <string>

#include "result.hpp"
#include "runtime/runtime.hpp"

namespace pelmor {

// The viewer's "clipboard" data channel as the watcher sees it; the session's PeerSession implements it.
class ClipboardChannel {
 public:
  virtual ~ClipboardChannel() = default;
  // Sends one text message. With no channel open it sends nothing and succeeds. Error: "clipboard send: ...".
  virtual rt::awaitable<Result<void>> send_clipboard(std::string text) = 0;
  // The largest message the channel carries, in bytes (what the SCTP association allows).
  virtual std::size_t max_message_size() const = 0;
};

}  // namespace pelmor
