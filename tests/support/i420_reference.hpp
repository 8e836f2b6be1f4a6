#pragma once
// The BGRA -> I420 conversion written the plain way, one sample at a time, as tests' yardstick for
// the fast one: BT.601 limited range, chroma from the truncated mean of each 2 x 2 block.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pelmor::testing {

inline std::vector<std::uint8_t> reference_i420(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h,
                                                std::uint32_t stride) {
  std::vector<std::uint8_t> out(std::size_t{w} * h + 2 * (w / 2) * (h / 2));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = bgra + std::size_t{y} * stride + 4 * x;
      out[std::size_t{y} * w + x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  }
  const std::size_t u_at = std::size_t{w} * h, v_at = u_at + std::size_t{w / 2} * (h / 2);
  for (std::uint32_t cy = 0; cy < h / 2; ++cy) {
    for (std::uint32_t cx = 0; cx < w / 2; ++cx) {
      int sum[3] = {0, 0, 0};
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint8_t* p = bgra + std::size_t{2 * cy + dy} * stride + 4 * (2 * cx + dx);
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
      }
      const int b = sum[0] / 4, g = sum[1] / 4, r = sum[2] / 4;
      const int u = ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
      const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      out[u_at + std::size_t{cy} * (w / 2) + cx] = static_cast<std::uint8_t>(std::clamp(u, 16, 240));
      out[v_at + std::size_t{cy} * (w / 2) + cx] = static_cast<std::uint8_t>(std::clamp(v, 16, 240));
    }
  }
  return out;
}

}  // namespace pelmor::testing
