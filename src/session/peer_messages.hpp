#pragma once
// The "control" and "clipboard" channel messages that the peer-event loop reads and writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/x11.hpp"

namespace pelmor {

// {"monitors":[{"id":"0","label":"X11 root 1920x1080","primary":true}],"selected":"0","type":"monitor_list"}:
// compact, keys in byte order, ids as decimal strings.
std::string monitor_list_message(const std::vector<MonitorInfo>& monitors, std::uint64_t selected);

// The monitor id of {"type":"switch_monitor","monitorId":"<decimal>"} (an optional "+", digits only, no
// overflow); none for anything else, which is ignored without a word.
std::optional<std::uint64_t> read_switch_monitor(std::string_view payload);

// The largest clipboard message taken from the viewer.
inline constexpr std::size_t kMaxClipboardMessage = 1024 * 1024;

// The text of {"type":"clipboard","text":"..."}; none for anything else and for messages above
// kMaxClipboardMessage bytes (not parsed at all).
std::optional<std::string> read_clipboard_text(std::string_view payload);

}  // namespace pelmor
