#pragma once
// The link-opening plugin ("shell"): its page script hands clicks on external links that open a new
// browsing context to the desktop's default opener; its one granted command is `open`.

#include <cstddef>
#include <string_view>

namespace pelmor::shell {

struct Plugin;

// The addresses `open` accepts.
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The longest address `open` accepts; browsers cut URLs far shorter than this.
inline constexpr std::size_t kMaxOpenAddress = 8192;

// Whether the address matches kOpenPattern (and is at most kMaxOpenAddress bytes). Checked by hand,
// in one pass: a backtracking matcher recurses per character and a long address would exhaust the
// main thread's stack.
bool open_address_allowed(std::string_view address);

Plugin link_plugin();

std::string_view link_plugin_page_script();

}  // namespace pelmor::shell
