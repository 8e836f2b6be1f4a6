#include "capture/x11.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "runtime/runtime.hpp"
#include "simd.hpp"
#include "x11/xcb.hpp"

namespace pelmor {
namespace {

constexpr const char* kConnectFailed = "X11 connect failed (no display / not running under X?): ";

using x11::connection_error_text;
using XcbConnection = x11::Connection;


// The opened display with its preferred screen, or the connection error's text.
struct OpenedDisplay {
  XcbConnection connection;
  const xcb_screen_t* screen = nullptr;
};

Result<OpenedDisplay> open_display() {
  int preferred = 0;
  XcbConnection c(xcb_connect(nullptr, &preferred));
  if (int err = xcb_connection_has_error(c.get()); err != 0) {
    return AgentError::internal(kConnectFailed + connection_error_text(err));
  }
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  if (preferred < 0 || preferred >= xcb_setup_roots_length(setup)) {
    return AgentError::internal(kConnectFailed + connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
  }
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < preferred; ++i) xcb_screen_next(&it);
  return OpenedDisplay{std::move(c), it.data};
}

// A screen stored at 32 bits per pixel whose colours are not 8-8-8 (depth 30 and the like) would
// be read as BGRA and sent with wrong colours: refuse it up front. Other layouts (16 bits, say) are
// left to the size check of every capture.
Result<void> check_pixel_layout(const xcb_setup_t* setup, const xcb_screen_t& screen) {
  std::uint8_t bits_per_pixel = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == screen.root_depth) bits_per_pixel = f.data->bits_per_pixel;
  }
  if (bits_per_pixel != 32) return ok();
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != screen.root_depth) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen.root_visual) continue;
      const auto& vis = *v.data;
      if (vis.red_mask == 0xFF0000 && vis.green_mask == 0x00FF00 && vis.blue_mask == 0x0000FF) return ok();
      char text[200];
      std::snprintf(text, sizeof text,
                    "X11 screen format not supported: depth %u at 32 bits per pixel with colour masks red %#x, "
                    "green %#x, blue %#x; only 8 bits per colour (depth 24 or 32) can be captured",
                    unsigned{screen.root_depth}, vis.red_mask, vis.green_mask, vis.blue_mask);
      return AgentError::internal(text);
    }
  }
  return ok();
}

// Forces the fourth byte of n pixels to 0xFF (the most significant byte of a little-endian word), in
// place. A fixed count lets the compiler vectorise the loop at -O2.
template <std::size_t N>
inline void make_opaque_pixels(std::uint8_t* __restrict pixels, std::size_t n) {
  if (N != 0) n = N;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t px;
    std::memcpy(&px, pixels + 4 * i, 4);
    px |= 0xFF000000u;
    std::memcpy(pixels + 4 * i, &px, 4);
  }
}

constexpr std::size_t kOpaqueChunk = 256;  // pixels per vectorised step

// The whole chunks; the clone for AVX2 doubles the vector width where the CPU has it.
PELMOR_CLONED_FOR_AVX2 void make_opaque_chunks(std::uint8_t* pixels, std::size_t chunks) {
  for (std::size_t c = 0; c < chunks; ++c) make_opaque_pixels<kOpaqueChunk>(pixels + 4 * kOpaqueChunk * c, kOpaqueChunk);
}

// One core GetImage of the whole root window.
Result<x11::Owned<xcb_get_image_reply_t>> core_get_image(xcb_connection_t* c, xcb_window_t root, std::uint32_t width,
                                                         std::uint32_t height) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height), 0xFFFFFFFFu);
  if (int err = xcb_connection_has_error(c); err != 0) {
    return AgentError::internal("X11 GetImage request failed: " + connection_error_text(err));
  }
  xcb_generic_error_t* raw_error = nullptr;
  x11::Owned<xcb_get_image_reply_t> reply(xcb_get_image_reply(c, cookie, &raw_error));
  x11::Owned<xcb_generic_error_t> error(raw_error);
  if (error) return AgentError::internal("X11 GetImage reply failed: " + x11::protocol_error_text(*error));
  if (!reply) {
    int err = xcb_connection_has_error(c);
    return AgentError::internal("X11 GetImage reply failed: " +
                                (err != 0 ? connection_error_text(err) : std::string("no reply")));
  }
  return reply;
}

// A System V shared-memory segment that the X server writes screen images into (MIT-SHM). It is
// marked for removal as soon as the server has attached it, so it vanishes with the last of the two
// attachments even if this process dies; the server's attachment ends with the connection. Frames
// read through it share it: it is written again only once no frame holds it.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (addr_) shmdt(addr_);
  }

  // A segment of `size` bytes attached on both sides, or none when the server has no MIT-SHM or cannot
  // reach this process's memory (a remote display).
  static std::shared_ptr<ShmImage> attach(xcb_connection_t* c, std::size_t size) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    if (!ext || !ext->present) return nullptr;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    auto image = std::shared_ptr<ShmImage>(new ShmImage);
    image->addr_ = static_cast<std::uint8_t*>(addr);
    image->size_ = size;
    image->seg_ = xcb_generate_id(c);
    x11::Owned<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_checked(c, image->seg_, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(c) != 0) return nullptr;
    return image;
  }

  xcb_shm_seg_t segment() const { return seg_; }
  std::uint8_t* data() const { return addr_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
  xcb_shm_seg_t seg_ = 0;
};

// Segments a frame may be read into: one serves a loop that drops each frame before the next
// capture; more are attached only while frames are held. With all of them held the image comes
// through the connection.
constexpr std::size_t kMaxSegments = 3;

}  // namespace

void make_opaque(std::uint8_t* pixels, std::size_t bytes) {
  const std::size_t count = bytes / 4, chunks = count / kOpaqueChunk;
  make_opaque_chunks(pixels, chunks);
  make_opaque_pixels<0>(pixels + 4 * kOpaqueChunk * chunks, count - kOpaqueChunk * chunks);
}

struct X11ScreenReader::State {
  XcbConnection connection;
  std::optional<std::chrono::steady_clock::time_point> start_time;
  xcb_window_t root = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Attached to this connection and destroyed before it (frames that still hold one keep its memory
  // mapped); none: core GetImage.
  std::vector<std::shared_ptr<ShmImage>> segments;
  bool shm_tried = false;
  bool last_shared = false;

  void forget_segments() {
    segments.clear();
    shm_tried = false;
    last_shared = false;
  }
  // A segment no frame holds, or a new one while there are fewer than kMaxSegments; none when all
  // are held or the server has no MIT-SHM for us.
  std::shared_ptr<ShmImage> free_segment(xcb_connection_t* c, std::size_t size) {
    if (!shm_tried) {
      shm_tried = true;
      if (auto first = ShmImage::attach(c, size)) segments.push_back(std::move(first));
      return segments.empty() ? nullptr : segments.front();
    }
    if (segments.empty()) return nullptr;
    for (const auto& seg : segments) {
      if (seg.use_count() == 1) {
        // As in BufferPool: the last holder's reads are ordered before the server writes it again.
        std::atomic_thread_fence(std::memory_order_acquire);
        return seg;
      }
    }
    if (segments.size() >= kMaxSegments) return nullptr;
    auto more = ShmImage::attach(c, size);
    if (!more) return nullptr;
    segments.push_back(more);
    return more;
  }
};

X11ScreenReader::X11ScreenReader() = default;
X11ScreenReader::~X11ScreenReader() = default;
X11ScreenReader::X11ScreenReader(X11ScreenReader&&) noexcept = default;
X11ScreenReader& X11ScreenReader::operator=(X11ScreenReader&&) noexcept = default;

X11ScreenReader::State& X11ScreenReader::state() {
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

Result<void> X11ScreenReader::connect() {
  auto opened = open_display();
  if (!opened) return std::move(opened).error();
  const xcb_screen_t& screen = *opened->screen;
  PELMOR_TRY(check_pixel_layout(xcb_get_setup(opened->connection.get()), screen));
  State& s = state();
  s.root = screen.root;
  s.width = screen.width_in_pixels;
  s.height = screen.height_in_pixels;
  s.forget_segments();
  s.connection = std::move(opened->connection);
  return ok();
}

void X11ScreenReader::disconnect() {
  if (!state_) return;
  state_->forget_segments();
  state_->connection.reset();
  state_->start_time.reset();
}

bool X11ScreenReader::connected() const noexcept { return state_ && state_->connection; }

void X11ScreenReader::set_start_time(std::optional<std::chrono::steady_clock::time_point> start) noexcept {
  state().start_time = start;
}

std::uint32_t X11ScreenReader::width() const noexcept { return state_ ? state_->width : 0; }
std::uint32_t X11ScreenReader::height() const noexcept { return state_ ? state_->height : 0; }

bool X11ScreenReader::uses_shared_memory() const noexcept { return state_ && state_->last_shared; }

std::size_t X11ScreenReader::shared_segments() const noexcept { return state_ ? state_->segments.size() : 0; }

Result<CapturedFrame> X11ScreenReader::capture() {
  if (!connected()) PELMOR_TRY(connect());
  State& s = *state_;
  xcb_connection_t* c = s.connection.get();
  const std::uint64_t expected = std::uint64_t{s.width} * s.height * 4;

  // The frame's bytes stay where the server put them (a segment, or the reply to a core GetImage):
  // no copy, the alpha bytes are set in place.
  SharedByteView bytes;
  std::uint64_t n = 0;
  s.last_shared = false;
  if (auto seg = s.free_segment(c, static_cast<std::size_t>(expected))) {
    auto cookie = xcb_shm_get_image(c, s.root, 0, 0, static_cast<std::uint16_t>(s.width),
                                    static_cast<std::uint16_t>(s.height), 0xFFFFFFFFu, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    seg->segment(), 0);
    if (int err = xcb_connection_has_error(c); err != 0) {
      return AgentError::internal("X11 GetImage request failed: " + connection_error_text(err));
    }
    xcb_generic_error_t* raw_error = nullptr;
    x11::Owned<xcb_shm_get_image_reply_t> shm_reply(xcb_shm_get_image_reply(c, cookie, &raw_error));
    x11::Owned<xcb_generic_error_t> error(raw_error);
    if (shm_reply) {
      n = std::min<std::uint64_t>(shm_reply->size, seg->size());
      if (n >= expected) make_opaque(seg->data(), static_cast<std::size_t>(expected));
      std::uint8_t* pixels = seg->data();
      bytes = SharedByteView(std::move(seg), pixels, static_cast<std::size_t>(expected));
      s.last_shared = true;
    } else if (!error) {
      int err = xcb_connection_has_error(c);
      return AgentError::internal("X11 GetImage reply failed: " +
                                  (err != 0 ? connection_error_text(err) : std::string("no reply")));
    } else {
      // The server refused the shared image: read through the connection from now on.
      s.segments.clear();
    }
  }
  if (!s.last_shared) {
    auto core = core_get_image(c, s.root, s.width, s.height);
    if (!core) return std::move(core).error();
    const int length = xcb_get_image_data_length(core->get());
    n = length < 0 ? 0 : static_cast<std::uint64_t>(length);
    std::uint8_t* pixels = xcb_get_image_data(core->get());
    if (n >= expected) make_opaque(pixels, static_cast<std::size_t>(expected));
    std::shared_ptr<xcb_get_image_reply_t> reply(std::move(*core));
    bytes = SharedByteView(std::move(reply), pixels, static_cast<std::size_t>(expected));
  }
  if (n < expected) {
    return AgentError::internal("X11 GetImage returned " + std::to_string(n) + " bytes for a " +
                                std::to_string(s.width) + "x" + std::to_string(s.height) + " frame; expected " +
                                std::to_string(expected) + " (non-32bpp visual not supported in V1)");
  }

  std::uint64_t timestamp_us = 0;
  if (s.start_time) {
    auto elapsed = std::chrono::steady_clock::now() - *s.start_time;
    timestamp_us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  }
  return CapturedFrame{std::move(bytes), timestamp_us, s.width, s.height, s.width * 4};
}

namespace {

// What runs on the blocking pool: the whole reader goes in and comes back out with the frame.
struct CaptureJob {
  using Output = std::pair<X11ScreenReader, Result<CapturedFrame>>;
  X11ScreenReader reader;
  Output operator()() {
    Result<CapturedFrame> frame = reader.capture();
    return Output(std::move(reader), std::move(frame));
  }
};

class X11Capturer final : public ScreenCapturer {
 public:
  boost::asio::awaitable<Result<void>> start(CaptureConfig) override {
    reader_.set_start_time(std::chrono::steady_clock::now());
    co_return reader_.connect();
  }

  boost::asio::awaitable<Result<CapturedFrame>> capture() override {
    // The state belongs to the job while it runs; an abandoned job takes it along and the capturer
    // stays empty. (A named job and no structured binding: g++ 12 mishandles lambda temporaries
    // in a co_await expression.)
    CaptureJob job{std::move(reader_)};
    reader_ = X11ScreenReader();
    try {
      CaptureJob::Output out = co_await rt::spawn_blocking(std::move(job));
      reader_ = std::move(out.first);
      co_return std::move(out.second);
    } catch (const std::exception& e) {
      co_return AgentError::internal(std::string("X11 capture job failed to join: ") + e.what());
    }
  }

  boost::asio::awaitable<Result<void>> stop() override {
    reader_.disconnect();
    co_return ok();
  }

 private:
  X11ScreenReader reader_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> new_x11_capturer() { return std::make_unique<X11Capturer>(); }

MonitorInfo default_monitor() { return MonitorInfo{0, "primary", 1920, 1080, true}; }

Result<std::vector<MonitorInfo>> list_x11_monitors() {
  auto opened = open_display();
  if (!opened) return std::vector<MonitorInfo>{default_monitor()};
  const xcb_screen_t& screen = *opened->screen;
  return std::vector<MonitorInfo>{MonitorInfo{0, "X11 root", screen.width_in_pixels, screen.height_in_pixels, true}};
}

}  // namespace pelmor
