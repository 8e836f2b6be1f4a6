#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture/x11.hpp"

namespace pelmor {
namespace {

// The alpha fill touches the fourth byte of every pixel and nothing else, whatever the number of
// pixels: none, fewer than one vector step, whole steps, a ragged tail.
TEST(MakeOpaque, SetsEveryAlphaByteAndLeavesTheColoursAlone) {
  std::mt19937 random(7);
  for (const std::size_t pixels : {std::size_t{0}, std::size_t{1}, std::size_t{255}, std::size_t{256},
                                   std::size_t{4097}, std::size_t{1280} * 720 + 3}) {
    SCOPED_TRACE(std::to_string(pixels) + " pixels");
    std::vector<std::uint8_t> bytes(4 * pixels + 4);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    bytes[4 * pixels + 3] = 0x11;  // past the end: must stay
    std::vector<std::uint8_t> want = bytes;
    for (std::size_t i = 0; i < pixels; ++i) want[4 * i + 3] = 0xFF;
    make_opaque(bytes.data(), 4 * pixels);
    ASSERT_EQ(bytes, want);
  }
}

}  // namespace
}  // namespace pelmor
