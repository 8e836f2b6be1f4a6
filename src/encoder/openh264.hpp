#pragma once
// H.264 encoding of captured BGRA frames with OpenH264: BT.601 limited-range I420 conversion, one
// Annex B access unit per frame.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "buffer_pool.hpp"
#include "capture/capturer.hpp"
#include "encoder/encoder.hpp"
#include "result.hpp"

namespace pelmor {

// bgra_to_i420 in horizontal bands on `helpers` threads of its own besides the caller's, which
// returns once the whole picture is converted: the same bytes as bgra_to_i420, in a fraction of the
// time on the encode's path (at 1080p the conversion alone is a quarter of an encode). No helpers:
// the caller converts alone. One caller at a time.
class I420Converter {
 public:
  explicit I420Converter(std::uint32_t helpers);
  ~I420Converter();
  I420Converter(const I420Converter&) = delete;
  I420Converter& operator=(const I420Converter&) = delete;

  void convert(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint32_t s, std::uint8_t* out);
  // As asked for; where the system gives fewer threads the ones there are do the work.
  std::uint32_t helpers() const noexcept { return helpers_; }

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  std::uint32_t helpers_ = 0;
  std::vector<std::thread> threads_;
};

// An encoder without a native instance; configure creates one. Never fails.
std::unique_ptr<VideoEncoder> new_openh264_encoder();

// The encoder without the asynchronous surface, for benchmarks and tests of the library's path.
class OpenH264Encoder {
 public:
  enum class NativeState { Absent, Created, Initialised };

  OpenH264Encoder();
  ~OpenH264Encoder();
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  Result<void> configure(const EncoderParams& params);
  Result<std::vector<EncodedFrame>> encode(const CapturedFrame& frame, bool force_keyframe);

  // Sets the native encoder up for pictures of w x h (the first time, or again on a size change).
  Result<void> reinitialise(std::uint32_t w, std::uint32_t h);

  NativeState native_state() const noexcept { return native_state_; }
  std::uint32_t target_bitrate_bps() const noexcept { return target_bitrate_bps_; }
  float max_frame_rate() const noexcept { return max_frame_rate_; }
  std::uint32_t intra_period() const noexcept { return intra_period_; }
  // The picture size the native encoder was last set up for (0 x 0 before that).
  std::uint32_t initialised_width() const noexcept { return initialised_width_; }
  std::uint32_t initialised_height() const noexcept { return initialised_height_; }

 private:
  struct Native;
  std::unique_ptr<Native> native_;
  NativeState native_state_ = NativeState::Absent;
  std::uint32_t target_bitrate_bps_ = 0;
  float max_frame_rate_ = 0;
  std::uint32_t intra_period_ = 0;
  std::uint32_t initialised_width_ = 0;
  std::uint32_t initialised_height_ = 0;
  std::vector<std::uint8_t> i420_;     // the picture handed to the library, reused
  std::vector<std::uint8_t> scaled_;   // a reduced copy of a screen too large for the library
  std::unique_ptr<I420Converter> converter_;  // made at the first frame, with one helper per extra slice
  BufferPool bitstreams_;
};

// The picture size the encoder takes for a frame of w x h: an odd last column or row is cropped,
// and a screen above 3840 x 2160 (or 2160 x 3840) is reduced by the smallest whole factor that fits.
struct FittedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t factor = 1;  // each output pixel is the mean of factor x factor input pixels
};
FittedSize fit_to_encoder(std::uint32_t w, std::uint32_t h) noexcept;

// Slices per picture, each encoded on a thread of its own: one per 8 macroblock rows, at most
// kMaxEncoderSlices (1 up to 143 pixel rows, 4 from 512 rows up).
inline constexpr std::uint32_t kMaxEncoderSlices = 4;
std::uint32_t encoder_slices(std::uint32_t height) noexcept;

// BGRA (stride s, at least 4 * w) to I420 with BT.601 limited-range integer coefficients; chroma is
// the mean of each 2 x 2 block. w and h must be even. `out` holds w*h + 2*(w/2)*(h/2) bytes:
// the Y plane, then U, then V.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint32_t s, std::uint8_t* out);

// Reduces a BGRA picture (stride s) by `factor` into out_w x out_h pixels of stride 4 * out_w: each
// output pixel is the rounded mean of a factor x factor block. The source must hold at least
// (out_w * factor) x (out_h * factor) pixels.
void downscale_bgra(const std::uint8_t* bgra, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t s,
                    std::uint32_t factor, std::uint8_t* out);

}  // namespace pelmor
