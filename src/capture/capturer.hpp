#pragma once
// A screen source as the session drives it, apart from any display system: the session code and its
// tests use this without X.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "buffer_pool.hpp"
#include "result.hpp"

namespace pelmor {

// What the session asks for. The X11 capturer reads none of it: it always takes the whole screen.
struct CaptureConfig {
  std::uint64_t monitor_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct CapturedFrame {
  // `height` rows of `stride` bytes, pixels B G R A, A = 0xFF. From the X11 capturer it is the
  // shared segment the server wrote (or the reply it sent), written again only once no frame holds it.
  SharedByteView data;
  std::uint64_t timestamp_us = 0;  // since the capturer's start; 0 without a start
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // width * 4
};

// Each operation needs exclusive use of the capturer while it runs.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual boost::asio::awaitable<Result<void>> start(CaptureConfig config) = 0;
  virtual boost::asio::awaitable<Result<CapturedFrame>> capture() = 0;
  virtual boost::asio::awaitable<Result<void>> stop() = 0;
};

}  // namespace pelmor
