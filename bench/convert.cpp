// Micro-benchmarks of the per-frame CPU work that does not need a display: the BGRA -> I420
// conversion and one encode of a typical desktop frame.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "encoder/openh264.hpp"

namespace {

std::vector<std::uint8_t> desktop_like(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  std::mt19937 rng(3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      const bool text = (y / 16) % 3 == 1 && (rng() & 3) == 0;  // sparse dark "glyph" pixels on a light page
      p[0] = text ? 20 : static_cast<std::uint8_t>(230 + x % 8);
      p[1] = text ? 20 : 235;
      p[2] = text ? 20 : static_cast<std::uint8_t>(240 - y % 8);
      p[3] = 0xFF;
    }
  }
  return px;
}

void BM_BgraToI420(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto src = desktop_like(w, h);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  for (auto _ : state) {
    pelmor::bgra_to_i420(src.data(), w, h, w * 4, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_BgraToI420)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Encode of alternating frames (a small change each time), conversion included.
void BM_Encode(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  auto a = std::make_shared<std::vector<std::uint8_t>>(desktop_like(w, h));
  auto b = std::make_shared<std::vector<std::uint8_t>>(*a);
  for (std::size_t i = 0; i < b->size() / 8; i += 4) (*b)[i] ^= 0x40;  // the top eighth differs
  pelmor::OpenH264Encoder enc;
  (void)enc.configure(pelmor::EncoderParams{w, h, 30, 4000, 2});
  bool flip = false;
  for (auto _ : state) {
    pelmor::CapturedFrame f{flip ? b : a, 0, w, h, w * 4};
    flip = !flip;
    auto r = enc.encode(f, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Encode)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
