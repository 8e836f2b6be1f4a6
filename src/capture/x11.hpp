#pragma once
// The screen source: the whole root window of the X display's preferred screen, read with MIT-SHM's
// GetImage into shared memory (core GetImage where that is missing) and handed on, where the server
// put it, as 32-bit BGRA with alpha 0xFF. Also the monitor list, which reports that screen as one monitor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffer_pool.hpp"
#include "capture/capturer.hpp"
#include "capture/monitor.hpp"
#include "result.hpp"

namespace pelmor {

// Sets the fourth byte of every pixel to 0xFF, in place; `bytes` is a whole number of pixels.
void make_opaque(std::uint8_t* pixels, std::size_t bytes);

// A capturer without a connection; start (or the first capture) connects. Never fails.
std::unique_ptr<ScreenCapturer> new_x11_capturer();

// The blocking half of the capturer: one display connection and the frames read from it. The
// capturer moves it whole into the blocking pool for every capture; benchmarks drive it directly.
class X11ScreenReader {
 public:
  X11ScreenReader();
  ~X11ScreenReader();
  X11ScreenReader(X11ScreenReader&&) noexcept;
  X11ScreenReader& operator=(X11ScreenReader&&) noexcept;

  // Opens a connection to the display the environment names. On failure the reader is unchanged;
  // on success the new connection replaces the old one.
  Result<void> connect();
  // Closes the connection and forgets the start time. Never fails.
  void disconnect();
  bool connected() const noexcept;

  void set_start_time(std::optional<std::chrono::steady_clock::time_point> start) noexcept;

  // One GetImage of the root window; connects first when there is no connection (frames then
  // carry timestamp 0, as there is no start time). Where the server offers MIT-SHM and can reach this
  // process's memory (a local display), the image comes through a shared segment set up on the first
  // capture of a connection; otherwise, or once the server refuses it, through the connection.
  Result<CapturedFrame> capture();
  // Whether the last capture came through shared memory.
  bool uses_shared_memory() const noexcept;
  // Segments attached on this connection: one while each frame is dropped before the next capture.
  std::size_t shared_segments() const noexcept;

  // The connected screen's size in pixels (0 before a connection).
  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;

 private:
  struct State;
  State& state();
  std::unique_ptr<State> state_;
};

// The entry reported when no X server can be reached.
MonitorInfo default_monitor();

// Always exactly one entry: the whole X screen as "X11 root", or the default monitor when the display
// cannot be opened. Opens and closes a connection of its own; blocks for it.
Result<std::vector<MonitorInfo>> list_x11_monitors();

}  // namespace pelmor
