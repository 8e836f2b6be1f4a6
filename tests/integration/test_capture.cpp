// Screen capture, the monitor list and the encoder against real X servers (private Xvfb servers with
// the screens each case needs) and a real H.264 decoder.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/x11.hpp"
#include "encoder/openh264.hpp"
#include "support/xvfb_screens.hpp"
#include "runtime/runtime.hpp"
#include "support/i420_reference.hpp"

namespace pelmor {
namespace {

using testing::Rgb;
using testing::RootPainter;
using testing::ScreenSpec;
using testing::XvfbScreens;

// Every connect error starts with this text, and the tests append only the cause, so the two parts
// are checked together.
constexpr const char* kConnectFailed = "X11 connect failed (no display / not running under X?): ";

// A decoded picture, planes packed without padding.
struct Picture {
  int width = 0, height = 0;
  bool idr = false;
  // The Y plane, then U, then V, the chroma planes at half width and half height. A 1280 x 720
  // picture takes 921600 + 2 * 230400 = 1382400 bytes, the layout that psnr() needs to compare it
  // with a reference.
  std::vector<std::uint8_t> i420;
};

class H264Decoder {
 public:
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) throw std::runtime_error("no H.264 decoder in libavcodec");
    ctx_ = avcodec_alloc_context3(codec);
    if (avcodec_open2(ctx_, codec, nullptr) != 0) throw std::runtime_error("cannot open the H.264 decoder");
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~H264Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  // Feeds one access unit (nullptr: end of stream) and collects what comes out.
  void feed(const std::vector<std::uint8_t>* au) {
    int rc;
    if (au) {
      // The packet only borrows the bytes: libavcodec wants a non-const pointer but does not write
      // to the input, and it copies data that has no reference-counted buffer, so the access unit
      // need not outlive this call.
      packet_->data = const_cast<std::uint8_t*>(au->data());
      packet_->size = static_cast<int>(au->size());
      rc = avcodec_send_packet(ctx_, packet_);
    } else {
      // A null packet puts the decoder into draining mode: it hands out the pictures it still
      // holds and accepts no more data afterwards.
      rc = avcodec_send_packet(ctx_, nullptr);
    }
    if (rc != 0) throw std::runtime_error("decoder refused an access unit: " + std::to_string(rc));
    // One access unit may yield no picture or several, so this reads until the decoder reports
    // that it needs more input or has reached the end.
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      Picture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.idr = frame_->key_frame != 0 && frame_->pict_type == AV_PICTURE_TYPE_I;
      for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? p.width : p.width / 2, ph = plane == 0 ? p.height : p.height / 2;
        for (int y = 0; y < ph; ++y) {
          // The decoder pads its rows, so linesize can be larger than the width. Copying row by
          // row drops the padding, which would otherwise count as a difference.
          const std::uint8_t* row = frame_->data[plane] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[plane];
          p.i420.insert(p.i420.end(), row, row + pw);
        }
      }
      pictures.push_back(std::move(p));
    }
  }

  std::vector<Picture> pictures;

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Peak signal-to-noise ratio in decibels over all three planes together. A mean squared error of 1
// gives 10 * log10(65025), about 48.1 dB; the 40 dB asked for in run_pipeline() allows a mean
// squared error of about 6.5. Buffers of different sizes give 0 and so fail, and identical ones
// give 99, which avoids dividing by zero.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sse = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sse += d * d;
  }
  if (sse == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sse);
}

// The bytes of one captured pixel.
std::vector<std::uint8_t> pixel(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride + 4 * std::size_t{x};
  return {p[0], p[1], p[2], p[3]};
}

bool all_opaque(const CapturedFrame& f) {
  for (std::size_t i = 3; i < f.data.size(); i += 4) {
    if (f.data[i] != 0xFF) return false;
  }
  return true;
}

// Paints a textured background (strips of changing colour) that the moving box then crosses.
void paint_background(RootPainter& painter) {
  for (unsigned x = 0; x < painter.width(); x += 16) {
    // Red rises and green falls from left to right: at x = 640 of 1280, red is 640 * 255 / 1280 =
    // 127 and green is 128. Each 16-pixel strip has a single colour.
    const auto v = static_cast<std::uint8_t>(x * 255 / painter.width());
    painter.fill(static_cast<int>(x), 0, 16, painter.height(), Rgb{v, static_cast<std::uint8_t>(255 - v), 96});
  }
}

// Remembers DISPLAY and puts it back, or unsets it again if it was not set. Tests declare it
// before their servers, so it is destroyed last and has the final word.
class EnvDisplay {
 public:
  EnvDisplay() {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
  }
  ~EnvDisplay() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
    else unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> saved_;
};

// One 1280 x 720 server shared by the cases that need an ordinary screen.
class CaptureOnScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XvfbScreens({ScreenSpec{1280, 720, 24}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Needed before every test, because env_ restores the old DISPLAY when the previous test's
  // fixture is destroyed.
  void SetUp() override { server_->make_default(); }

  static XvfbScreens* server_;
  EnvDisplay env_;
};
XvfbScreens* CaptureOnScreen::server_ = nullptr;

TEST_F(CaptureOnScreen, CapturesTheWholeScreenAsOpaqueBgra) {
  RootPainter painter(server_->name());
  struct Bar {
    const char* name;
    Rgb colour;
  };
  const Bar bars[] = {{"white", {255, 255, 255}}, {"black", {0, 0, 0}},     {"red", {255, 0, 0}},
                      {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},    {"grey", {128, 128, 128}},
                      {"mixed", {0x12, 0x34, 0x56}}};
  for (std::size_t i = 0; i < std::size(bars); ++i) painter.fill(static_cast<int>(i * 100), 0, 100, 100, bars[i].colour);
  painter.sync();

  auto capturer = new_x11_capturer();
  // The requested monitor and size are not read: the whole root window comes back.
  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{3, 640, 480, 30})).ok());
  auto frame = rt::block_on(capturer->capture());
  ASSERT_TRUE(frame.ok()) << frame.error().display();
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->stride, 5120u);
  EXPECT_EQ(frame->data.size(), 5120u * 720u);
  for (std::size_t i = 0; i < std::size(bars); ++i) {
    SCOPED_TRACE(bars[i].name);
    const Rgb c = bars[i].colour;
    const std::vector<std::uint8_t> want = {c.b, c.g, c.r, 0xFF};
    EXPECT_EQ(pixel(*frame, static_cast<std::uint32_t>(i * 100 + 50), 50), want);
    EXPECT_EQ(pixel(*frame, static_cast<std::uint32_t>(i * 100 + 99), 99), want);
  }
  // The server sends 0 in the fourth byte of a depth-24 pixel; the frame says 0xFF everywhere.
  EXPECT_TRUE(all_opaque(*frame));

  auto later = rt::block_on(capturer->capture());
  ASSERT_TRUE(later.ok());
  EXPECT_GE(later->timestamp_us, frame->timestamp_us);
  EXPECT_GT(later->timestamp_us, 0u);
  EXPECT_TRUE(rt::block_on(capturer->stop()).ok());
}

// Time stamps exist only between start() and stop(); outside that span a capture still succeeds
// and says 0. Stopping twice is allowed.
TEST_F(CaptureOnScreen, CaptureWithoutStartAndAfterStopHasNoTimestamps) {
  auto capturer = new_x11_capturer();
  auto first = rt::block_on(capturer->capture());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->timestamp_us, 0u);
  EXPECT_EQ(first->width, 1280u);

  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{})).ok());
  auto started = rt::block_on(capturer->capture());
  ASSERT_TRUE(started.ok());
  EXPECT_GT(started->timestamp_us, 0u);

  EXPECT_TRUE(rt::block_on(capturer->stop()).ok());
  EXPECT_TRUE(rt::block_on(capturer->stop()).ok());
  auto after = rt::block_on(capturer->capture());
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after->timestamp_us, 0u);
}

// A frame is a view of the shared segment the server wrote: while it is held no later capture may
// write that segment again.
TEST_F(CaptureOnScreen, HeldFramesKeepTheirPixelsAndDroppedOnesAreReused) {
  RootPainter painter(server_->name());
  X11ScreenReader reader;
  ASSERT_TRUE(reader.connect().ok());
  const Rgb colours[] = {{10, 20, 30}, {200, 100, 50}, {1, 2, 3}, {90, 80, 70}, {7, 77, 177}};
  std::vector<CapturedFrame> held;
  // Three held frames take three segments; a fourth comes through the connection.
  for (std::size_t i = 0; i < std::size(colours); ++i) {
    painter.fill(0, 0, 1280, 720, colours[i]);
    painter.sync();
    auto frame = reader.capture();
    ASSERT_TRUE(frame.ok()) << frame.error().display();
    EXPECT_EQ(reader.uses_shared_memory(), i < 3) << i;
    held.push_back(std::move(frame).value());
  }
  EXPECT_EQ(reader.shared_segments(), 3u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    const Rgb c = colours[i];
    EXPECT_EQ(pixel(held[i], 640, 360), (std::vector<std::uint8_t>{c.b, c.g, c.r, 0xFF}));
    EXPECT_EQ(pixel(held[i], 1279, 719), (std::vector<std::uint8_t>{c.b, c.g, c.r, 0xFF}));
    EXPECT_TRUE(all_opaque(held[i]));
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(held[i].data.data(), held[j].data.data());
  }

  // A dropped frame's segment is the next one written; the others stay as they were.
  const std::uint8_t* freed = held[1].data.data();
  held[1] = CapturedFrame{};
  auto reused = reader.capture();
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(reader.uses_shared_memory());
  EXPECT_EQ(reused->data.data(), freed);
  EXPECT_EQ(pixel(*reused, 640, 360), (std::vector<std::uint8_t>{177, 77, 7, 0xFF}));
  EXPECT_EQ(pixel(held[0], 640, 360), (std::vector<std::uint8_t>{30, 20, 10, 0xFF}));
  EXPECT_EQ(pixel(held[2], 640, 360), (std::vector<std::uint8_t>{3, 2, 1, 0xFF}));

  // A loop that drops each frame before the next capture needs no more than one segment.
  held.clear();
  reused = AgentError::internal("dropped");
  X11ScreenReader loop;
  for (int i = 0; i < 4; ++i) {
    auto frame = loop.capture();
    ASSERT_TRUE(frame.ok());
    EXPECT_TRUE(loop.uses_shared_memory());
  }
  EXPECT_EQ(loop.shared_segments(), 1u);
}

TEST_F(CaptureOnScreen, MonitorListReportsTheScreenAsOneMonitor) {
  auto monitors = list_x11_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0], (MonitorInfo{0, "X11 root", 1280, 720, true}));
  EXPECT_EQ(json::write(*monitors),
            R"([{"index":0,"name":"X11 root","width":1280,"height":720,"isPrimary":true}])");
}

// Captures a moving box, encodes every frame, decodes the stream with libavcodec and compares each
// decoded picture with the I420 conversion of the frame that was captured.
void run_pipeline(const std::string& display, std::uint32_t frames, std::uint32_t want_w, std::uint32_t want_h,
                  bool downscaled) {
  RootPainter painter(display);
  paint_background(painter);
  painter.sync();
  auto capturer = new_x11_capturer();
  auto encoder = new_openh264_encoder();
  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{0, 1920, 1080, 30})).ok());
  ASSERT_TRUE(rt::block_on(encoder->configure(EncoderParams{1920, 1080, 30, 4000, 2})).ok());

  H264Decoder decoder;
  std::vector<std::vector<std::uint8_t>> references;
  std::vector<bool> keyframes;
  std::uint32_t empty = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const int box = static_cast<int>((i * 9) % (painter.width() - 96));
    if (i > 0) painter.fill(box - 9, 200, 9, 96, Rgb{40, 40, 40});
    painter.fill(box, 200, 96, 96, Rgb{250, 250, 40});
    painter.sync();
    auto frame = rt::block_on(capturer->capture());
    ASSERT_TRUE(frame.ok()) << frame.error().display();
    auto encoded = rt::block_on(encoder->encode(*frame, i == 0));
    ASSERT_TRUE(encoded.ok()) << encoded.error().display();
    if (encoded->empty()) {
      ++empty;
      continue;
    }
    keyframes.push_back((*encoded)[0].keyframe);
    decoder.feed((*encoded)[0].data.get());
    // What the encoder was given: the captured frame, cropped to even size or reduced first.
    if (downscaled) {
      const FittedSize fit = fit_to_encoder(frame->width, frame->height);
      std::vector<std::uint8_t> small(std::size_t{fit.width} * fit.height * 4);
      downscale_bgra(frame->data.data(), fit.width, fit.height, frame->stride, fit.factor, small.data());
      references.push_back(testing::reference_i420(small.data(), fit.width, fit.height, fit.width * 4));
    } else {
      references.push_back(testing::reference_i420(frame->data.data(), want_w, want_h, frame->stride));
    }
  }
  decoder.feed(nullptr);

  EXPECT_EQ(empty, 0u) << "the encoder skipped pictures";
  ASSERT_EQ(decoder.pictures.size(), references.size());
  ASSERT_FALSE(decoder.pictures.empty());
  EXPECT_TRUE(decoder.pictures[0].idr);
  EXPECT_TRUE(keyframes[0]);
  double worst = 99;
  for (std::size_t i = 0; i < decoder.pictures.size(); ++i) {
    ASSERT_EQ(decoder.pictures[i].width, static_cast<int>(want_w));
    ASSERT_EQ(decoder.pictures[i].height, static_cast<int>(want_h));
    worst = std::min(worst, psnr(decoder.pictures[i].i420, references[i]));
  }
  EXPECT_GE(worst, 40.0);
  ::testing::Test::RecordProperty("worst_psnr_db", std::to_string(worst));
}

TEST_F(CaptureOnScreen, HundredTwentyFramesDecodeToWhatWasCaptured) {
  run_pipeline(server_->name(), 120, 1280, 720, false);
}

TEST(CaptureScreens, OddAndOversizedScreensAreCroppedAndReduced) {
  EnvDisplay env;
  // Both screens belong to one server, and the index given to make_default() and name() selects
  // which of them is painted and captured.
  XvfbScreens server({ScreenSpec{1365, 767, 24}, ScreenSpec{4000, 1200, 24}});
  {
    SCOPED_TRACE("odd");
    server.make_default(0);
    run_pipeline(server.name(0), 10, 1364, 766, false);
  }
  {
    SCOPED_TRACE("oversized");
    server.make_default(1);
    run_pipeline(server.name(1), 10, 2000, 600, true);
  }
}

TEST(CaptureScreens, SixteenBitScreenFailsTheSizeCheck) {
  EnvDisplay env;
  XvfbScreens server({ScreenSpec{1920, 1080, 16}});
  server.make_default();
  auto capturer = new_x11_capturer();
  // Connecting succeeds: at 16 bits the problem shows only in the size of the reply, 1920 * 1080 *
  // 2 = 4147200 bytes where four bytes per pixel would give 8294400.
  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{})).ok());
  for (int i = 0; i < 2; ++i) {  // every capture, the connection stays
    auto frame = rt::block_on(capturer->capture());
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().kind(), AgentError::Kind::Internal);
    EXPECT_EQ(frame.error().text(),
              "X11 GetImage returned 4147200 bytes for a 1920x1080 frame; expected 8294400 (non-32bpp visual not "
              "supported in V1)");
  }
}

TEST(CaptureScreens, ThirtyBitScreenIsRefusedAtConnect) {
  EnvDisplay env;
  XvfbScreens server({ScreenSpec{640, 480, 30}});
  server.make_default();
  auto capturer = new_x11_capturer();
  auto started = rt::block_on(capturer->start(CaptureConfig{}));
  ASSERT_FALSE(started.ok());
  // These pixels take 32 bits, so the size check of the 16-bit case would let them through with
  // wrong colours. The masks give it away: 0x3ff is ten bits per colour, not eight.
  EXPECT_EQ(started.error().text(),
            "X11 screen format not supported: depth 30 at 32 bits per pixel with colour masks red 0x3ff00000, green "
            "0xffc00, blue 0x3ff; only 8 bits per colour (depth 24 or 32) can be captured");
  // With no connection from start(), capture() tries to connect itself and meets the same refusal.
  auto frame = rt::block_on(capturer->capture());
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().text(), started.error().text());
  // The monitor list does not read pixels: it still reports the screen.
  EXPECT_EQ(list_x11_monitors()->front(), (MonitorInfo{0, "X11 root", 640, 480, true}));
}

TEST(CaptureScreens, SecondScreenAndMissingScreen) {
  EnvDisplay env;
  XvfbScreens server({ScreenSpec{1280, 720, 24}, ScreenSpec{800, 600, 24}});

  server.make_default(1);
  auto capturer = new_x11_capturer();
  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{})).ok());
  auto frame = rt::block_on(capturer->capture());
  ASSERT_TRUE(frame.ok()) << frame.error().display();
  EXPECT_EQ(frame->width, 800u);
  EXPECT_EQ(frame->height, 600u);
  EXPECT_EQ(list_x11_monitors()->front(), (MonitorInfo{0, "X11 root", 800, 600, true}));

  // A failed start keeps the connection it had.
  server.make_default(2);
  // The server has screens 0 and 1 only, so 2 is out of range although the server itself answers.
  auto missing = rt::block_on(capturer->start(CaptureConfig{}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), std::string(kConnectFailed) + "X11 screen index out of range");
  auto still = rt::block_on(capturer->capture());
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->width, 800u);
  // The list goes by the current DISPLAY, not by the capturer's connection, so it falls back to
  // the default monitor while the capturer still delivers the 800 x 600 screen.
  EXPECT_EQ(*list_x11_monitors(), std::vector<MonitorInfo>{default_monitor()});
}

TEST(CaptureScreens, ServerGoneFailsEveryCaptureUntilRestarted) {
  EnvDisplay env;
  auto server = std::make_unique<XvfbScreens>(std::vector<ScreenSpec>{ScreenSpec{320, 240, 24}});
  server->make_default();
  auto capturer = new_x11_capturer();
  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{})).ok());
  ASSERT_TRUE(rt::block_on(capturer->capture()).ok());
  // Destroying the object ends the server while the capturer is still connected to it.
  server.reset();

  const std::string gone = "cannot talk to the X server (unreachable, refused the connection, or gone)";
  auto first = rt::block_on(capturer->capture());
  ASSERT_FALSE(first.ok());
  // The loss shows on the reply or, if already seen, on the request.
  EXPECT_TRUE(first.error().text() == "X11 GetImage reply failed: " + gone ||
              first.error().text() == "X11 GetImage request failed: " + gone)
      << first.error().text();
  // Nothing reconnects by itself.
  auto second = rt::block_on(capturer->capture());
  ASSERT_FALSE(second.ok());
  // By now the loss is known, so the failure can only be at the request; the first capture could
  // see it at either point.
  EXPECT_EQ(second.error().text(), "X11 GetImage request failed: " + gone);

  XvfbScreens again({ScreenSpec{320, 240, 24}});
  again.make_default();
  EXPECT_TRUE(rt::block_on(capturer->stop()).ok());
  // A new start() is what replaces the dead connection; it connects to the server that DISPLAY
  // names now.
  ASSERT_TRUE(rt::block_on(capturer->start(CaptureConfig{})).ok());
  EXPECT_TRUE(rt::block_on(capturer->capture()).ok());
}

TEST(CaptureScreens, SharedMemoryAndCoreGetImageGiveTheSameBytes) {
  EnvDisplay env;
  // The same picture on a server with MIT-SHM and on one without it (as a remote display would be).
  XvfbScreens with_shm({ScreenSpec{641, 360, 24}});
  XvfbScreens without_shm({ScreenSpec{641, 360, 24}}, {"-extension", "MIT-SHM"});
  std::vector<std::uint8_t> frames[2];
  XvfbScreens* servers[2] = {&with_shm, &without_shm};
  for (int i = 0; i < 2; ++i) {
    RootPainter painter(servers[i]->name());
    paint_background(painter);
    painter.fill(17, 33, 100, 50, Rgb{0x12, 0x34, 0x56});
    painter.sync();
    servers[i]->make_default();
    X11ScreenReader reader;
    ASSERT_TRUE(reader.connect().ok());
    for (int n = 0; n < 2; ++n) {  // the second capture reuses the segment
      auto frame = reader.capture();
      ASSERT_TRUE(frame.ok()) << frame.error().display();
      EXPECT_EQ(reader.uses_shared_memory(), i == 0);
      EXPECT_EQ(frame->stride, 641u * 4);
      EXPECT_TRUE(all_opaque(*frame));
      frames[i].assign(frame->data.begin(), frame->data.end());
    }
  }
  EXPECT_TRUE(frames[0] == frames[1]);
}

TEST(CaptureScreens, NoDisplayGivesTheDefaultMonitor) {
  EnvDisplay env;
  unsetenv("DISPLAY");
  const std::string want = std::string(kConnectFailed) + "no display named (DISPLAY is not set)";
  auto capturer = new_x11_capturer();
  auto started = rt::block_on(capturer->start(CaptureConfig{}));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(started.error().text(), want);
  // Capturing without a successful start tries to connect again and reports the same cause.
  auto frame = rt::block_on(capturer->capture());
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().text(), want);

  auto monitors = list_x11_monitors();
  ASSERT_TRUE(monitors.ok());
  // The list does not fail without a display: it reports one assumed 1920 x 1080 monitor, named
  // differently from the real root window.
  EXPECT_EQ(*monitors, std::vector<MonitorInfo>{(MonitorInfo{0, "primary", 1920, 1080, true})});
}

}  // namespace
}  // namespace pelmor
