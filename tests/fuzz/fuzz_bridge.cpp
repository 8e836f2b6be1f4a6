// The page's bridge calls and the link-opening check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge.hpp"
#include "shell/link_plugin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::parse_bridge_call(text);
  if (shell::open_address_allowed(text)) {
    const bool scheme = text.starts_with("https://") || text.starts_with("http://") || text.starts_with("mailto:") ||
                        text.starts_with("tel:");
    if (!scheme || text.size() > shell::kMaxOpenAddress) std::abort();
  }
  return 0;
}
