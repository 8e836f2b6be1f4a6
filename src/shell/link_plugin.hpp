#pragma once
// The link-opening plugin ("shell"): its page script hands clicks on external links that open a new
// browsing context to the desktop's default opener; its one granted command is `open`.

#include <string_view>

namespace pelmor::shell {

struct Plugin;

// The addresses `open` accepts.
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool open_address_allowed(std::string_view address);

Plugin link_plugin();

std::string_view link_plugin_page_script();

}  // namespace pelmor::shell
