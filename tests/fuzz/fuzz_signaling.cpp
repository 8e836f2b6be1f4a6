// Inbound signaling frames from the server, and the viewer's control and clipboard channel messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/peer_messages.hpp"
#include "session/signaling.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = read_signaling_inbound(text);
  if (!message.ok()) {
    // The refusal is logged and may reach the page: small and valid text whatever the frame held.
    const std::string shown = message.error().display();
    if (shown.size() > 4096 || !is_valid_utf8(shown)) std::abort();
  } else if (signaling_inbound_tag(*message).empty()) {
    std::abort();
  }
  (void)read_switch_monitor(text);
  if (auto clip = read_clipboard_text(text); clip && !is_valid_utf8(*clip)) std::abort();
  return 0;
}
