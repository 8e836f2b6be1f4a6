#pragma once
// The screen source: the whole root window of the X display's preferred screen, read with MIT-SHM's
// GetImage into shared memory (core GetImage where that is missing) and handed on as 32-bit BGRA with
// alpha 0xFF. Also the monitor list, which reports that screen as one monitor.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
  SharedBytes data;                // `height` rows of `stride` bytes, pixels B G R A, A = 0xFF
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

  // The connected screen's size in pixels (0 before a connection).
  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;

 private:
  struct State;
  State& state();
  std::unique_ptr<State> state_;
};

struct MonitorInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// Keys "index", "name", "width", "height", "isPrimary", in that order.
void to_json(nlohmann::ordered_json& out, const MonitorInfo& monitor);

// The entry reported when no X server can be reached.
MonitorInfo default_monitor();

// Always exactly one entry: the whole X screen as "X11 root", or the default monitor when the display
// cannot be opened. Opens and closes a connection of its own; blocks for it.
Result<std::vector<MonitorInfo>> list_x11_monitors();

}  // namespace pelmor
