// The viewer's "input" channel: message reading and browser key codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "session/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_input_message(text);

  // Only the browser's own spellings name a key.
  if (const auto key = internal_key_for_code(text)) {
    const bool letter = text.size() == 4 && text.starts_with("Key") && text[3] >= 'A' && text[3] <= 'Z';
    const bool digit = text.size() == 6 && text.starts_with("Digit") && text[5] >= '0' && text[5] <= '9';
    const bool function = (text.size() == 2 || (text.size() == 3 && text[2] >= '0' && text[2] <= '9')) &&
                          text[0] == 'F' && text[1] >= '1' && text[1] <= '9';
    const bool named = !text.starts_with("Key") && !text.starts_with("Digit") && !text.starts_with("F");
    if (!letter && !digit && !function && !named) std::abort();
  }

  // Any fraction of any size lands on a pixel of the picture.
  if (size >= 8) {
    float fraction;
    std::uint32_t extent;
    std::memcpy(&fraction, data, 4);
    std::memcpy(&extent, data + 4, 4);
    const std::int32_t pixel = scale_fraction(fraction, extent);
    if (pixel < 0 || (extent > 0 && static_cast<std::uint32_t>(pixel) >= extent) || (extent == 0 && pixel != 0)) std::abort();
  }
  return 0;
}
