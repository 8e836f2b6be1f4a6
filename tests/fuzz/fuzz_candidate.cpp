// Remote candidates from signaling, and the stack's local ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/peer/ice.hpp"

namespace {
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // What reaches the stack (as a C string) holds no control byte and no NUL.
  if (auto remote = peer::parse_remote_candidate(text); remote.ok() && has_control(*remote)) std::abort();
  if (auto local = peer::format_local_candidate(text); local && (has_control(*local) || !local->starts_with("candidate:"))) {
    std::abort();
  }
  return 0;
}
