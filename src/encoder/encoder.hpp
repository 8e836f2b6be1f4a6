#pragma once
// A video encoder as the session drives it, apart from any codec library.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "buffer_pool.hpp"
#include "capture/capturer.hpp"
#include "result.hpp"

namespace pelmor {

struct EncoderParams {
  std::uint32_t width = 0;   // requested; the picture size always comes from the frames
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  // Seconds between periodic keyframes: the encoder's intra period is keyframe_interval * fps
  // frames, so a viewer that lost a keyframe recovers without asking. 0 leaves only the first
  // picture and forced ones as keyframes.
  std::uint32_t keyframe_interval = 0;
};

struct EncodedFrame {
  SharedBytes data;  // one access unit: every NAL unit of the picture, each with its start code
  std::uint64_t timestamp_us = 0;
  bool keyframe = false;  // the library reported an IDR or I picture
};

// Each operation needs exclusive use of the encoder; all run inline on the caller's thread.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual boost::asio::awaitable<Result<void>> configure(EncoderParams params) = 0;
  // None or one frame (none when the library skipped the picture).
  virtual boost::asio::awaitable<Result<std::vector<EncodedFrame>>> encode(CapturedFrame frame,
                                                                           bool force_keyframe) = 0;
  virtual boost::asio::awaitable<std::vector<EncodedFrame>> flush() = 0;
};

}  // namespace pelmor
