// The capture-and-encode loop against a scripted capturer, encoder and frame writer: the order of its
// calls, its cells, its keyframe and error rules and its log lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "session/capture_loop.hpp"

namespace pelmor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What the fakes did, in order, and what they answer next (an empty queue answers success).
struct Script {
  std::vector<std::string> calls;
  std::deque<bool> start_ok, configure_ok, capture_ok, encode_ok, write_ok;
  std::deque<bool> keyframe_requests;
  std::vector<std::uint64_t> write_durations;
  int captures = 0;
  std::function<void(int)> on_capture;  // called with the 1-based number of the capture

  std::shared_ptr<std::atomic<std::uint8_t>> stop = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> profile = std::make_shared<std::atomic<std::uint8_t>>(2);
  std::shared_ptr<std::atomic<std::uint64_t>> monitor = std::make_shared<std::atomic<std::uint64_t>>(0);

  static bool next(std::deque<bool>& q) {
    if (q.empty()) return true;
    const bool v = q.front();
    q.pop_front();
    return v;
  }
  // The calls of one kind only ("encode", "configure", ...).
  std::vector<std::string> only(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

class FakeCapturer final : public ScreenCapturer {
 public:
  explicit FakeCapturer(Script& s) : s_(s) {}
  rt::awaitable<Result<void>> start(CaptureConfig c) override {
    s_.calls.push_back("start " + std::to_string(c.monitor_id) + " " + std::to_string(c.width) + "x" +
                       std::to_string(c.height) + "@" + std::to_string(c.fps));
    if (!Script::next(s_.start_ok)) co_return AgentError::internal("no such monitor");
    co_return ok();
  }
  rt::awaitable<Result<CapturedFrame>> capture() override {
    s_.calls.push_back("capture");
    const int n = ++s_.captures;
    if (s_.on_capture) s_.on_capture(n);
    if (!Script::next(s_.capture_ok)) co_return AgentError::internal("screen gone");
    CapturedFrame f;
    f.width = 4;
    f.height = 2;
    f.stride = 16;
    f.data = std::make_shared<const std::vector<std::uint8_t>>(32, 0);
    co_return f;
  }
  rt::awaitable<Result<void>> stop() override {
    s_.calls.push_back("stop");
    co_return AgentError::internal("stop failures are ignored");
  }

 private:
  Script& s_;
};

EncodedFrame encoded(std::uint8_t tag) {
  return EncodedFrame{std::make_shared<const std::vector<std::uint8_t>>(1, tag), 0, false};
}

class FakeEncoder final : public VideoEncoder {
 public:
  explicit FakeEncoder(Script& s) : s_(s) {}
  rt::awaitable<Result<void>> configure(EncoderParams p) override {
    s_.calls.push_back("configure " + std::to_string(p.width) + "x" + std::to_string(p.height) + "@" +
                       std::to_string(p.fps) + " " + std::to_string(p.bitrate_kbps) + " " +
                       std::to_string(p.keyframe_interval));
    if (!Script::next(s_.configure_ok)) co_return AgentError::internal("encoder refused");
    co_return ok();
  }
  rt::awaitable<Result<std::vector<EncodedFrame>>> encode(CapturedFrame, bool force) override {
    s_.calls.push_back(force ? "encode key" : "encode");
    if (!Script::next(s_.encode_ok)) co_return AgentError::internal("bitstream error");
    co_return std::vector<EncodedFrame>{encoded(1)};
  }
  rt::awaitable<std::vector<EncodedFrame>> flush() override {
    s_.calls.push_back("flush");
    co_return std::vector<EncodedFrame>{encoded(9)};
  }

 private:
  Script& s_;
};

class FakeWriter final : public FrameWriter {
 public:
  explicit FakeWriter(Script& s) : s_(s) {}
  Result<void> write_encoded_frame(const EncodedFrame& f, std::uint64_t duration) override {
    s_.calls.push_back("write " + std::to_string((*f.data)[0]));
    s_.write_durations.push_back(duration);
    if (!Script::next(s_.write_ok)) return AgentError::internal("write_sample: track closed");
    return ok();
  }
  bool take_keyframe_request() override {
    if (s_.keyframe_requests.empty()) return false;
    const bool v = s_.keyframe_requests.front();
    s_.keyframe_requests.pop_front();
    return v;
  }

 private:
  Script& s_;
};

class CaptureLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::install_test_logging("pelmor_agent::session::manager=debug");
  }

  // Runs the loop to its end and returns what it logged.
  std::string run_loop(std::uint32_t fps = 1000, std::uint32_t width = 1280, std::uint32_t height = 720) {
    ::testing::internal::CaptureStdout();
    boost::asio::co_spawn(runtime_.executor(),
                          run_capture_loop(std::make_unique<FakeCapturer>(s_), std::make_unique<FakeEncoder>(s_),
                                           std::make_shared<FakeWriter>(s_), s_.stop, s_.profile, s_.monitor, width,
                                           height, fps, 2000),
                          boost::asio::use_future)
        .get();
    return ::testing::internal::GetCapturedStdout();
  }
  // Stops the loop during the given capture (the loop then ends at the top of the next iteration).
  void stop_at(int capture) {
    auto prev = s_.on_capture;
    s_.on_capture = [this, capture, prev](int n) {
      if (prev) prev(n);
      if (n == capture) s_.stop->store(1);
    };
  }

  rt::Runtime runtime_{2};
  Script s_;
};

TEST(CaptureTiming, TickAndFrameDurationFollowTheSessionFps) {
  // The tick is the frame duration (at least 1 ms), so the stream's clock keeps to the wall clock.
  struct Case {
    std::uint32_t fps;
    long tick_us;
    std::uint64_t frame_us;
  };
  const Case cases[] = {{0, 1'000'000, 1'000'000}, {1, 1'000'000, 1'000'000}, {2, 500'000, 500'000},
                        {5, 200'000, 200'000},     {24, 41'666, 41'666},        {30, 33'333, 33'333},
                        {60, 16'666, 16'666},      {1500, 1000, 666},           {2000, 1000, 500}};
  for (const auto& c : cases) {
    const CaptureTiming t = capture_timing(c.fps);
    EXPECT_EQ(t.tick.count(), c.tick_us) << c.fps;
    EXPECT_EQ(t.frame_duration_us, c.frame_us) << c.fps;
  }
}

TEST_F(CaptureLoopTest, FramesAreWrittenWithTheDurationOfTheSessionFps) {
  for (const std::uint32_t fps : {1u, 2u, 5u, 24u, 30u, 60u, 1500u, 2000u}) {
    s_ = Script{};
    stop_at(1);
    run_loop(fps);
    EXPECT_EQ(s_.write_durations, std::vector<std::uint64_t>{capture_timing(fps).frame_duration_us}) << fps;
  }
}

TEST_F(CaptureLoopTest, TicksComeOnePeriodApart) {
  stop_at(3);
  const auto t0 = std::chrono::steady_clock::now();
  run_loop(5);  // 200 ms: the first tick at once, then two more
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(390));
  EXPECT_EQ(s_.captures, 3);
}

TEST_F(CaptureLoopTest, ThirtyFramesTakeASecondNotLess) {
  // At 30 fps the frames are stamped 33,333 us apart: written every 33 ms, a second of video would
  // go out in 990 ms and the stream's clock would run ahead of the wall clock.
  stop_at(31);
  const auto t0 = std::chrono::steady_clock::now();
  run_loop(30);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(30 * 33'333));
  EXPECT_EQ(s_.captures, 31);
}

TEST_F(CaptureLoopTest, StartsWithTheSessionSettingsAndEndsThroughFlushAndStop) {
  s_.monitor->store(5);
  stop_at(2);
  const std::string out = run_loop(30, 1280, 720);
  EXPECT_THAT(s_.calls, ElementsAre("start 5 1280x720@30", "configure 1280x720@30 2000 60", "capture", "encode key",
                                    "write 1", "capture", "encode", "write 1", "flush", "stop"));
  EXPECT_THAT(out, HasSubstr("INFO capture loop cancelled"));
}

TEST_F(CaptureLoopTest, StartFailuresEndTheLoopAtOnce) {
  s_.start_ok = {false};
  std::string out = run_loop();
  EXPECT_THAT(s_.calls, ElementsAre("start 0 1280x720@1000"));
  EXPECT_THAT(out, HasSubstr("WARN capture start failed; loop exiting error=internal: no such monitor"));

  s_ = Script{};
  s_.configure_ok = {false};
  out = run_loop();
  EXPECT_THAT(s_.calls, ElementsAre("start 0 1280x720@1000", "configure 1280x720@1000 2000 60", "stop"));
  EXPECT_THAT(out, HasSubstr("WARN encoder init failed; loop exiting error=internal: encoder refused"));
}

TEST_F(CaptureLoopTest, ProfileFoundAtStartIsNotAppliedAndAChangeIsAppliedOnce) {
  s_.profile->store(4);
  s_.on_capture = [this](int n) {
    if (n == 2) s_.profile->store(1);
    if (n == 5) s_.profile->store(7);  // not a profile
    if (n == 6) s_.profile->store(1);  // the one applied last
  };
  stop_at(8);
  const std::string out = run_loop();
  EXPECT_THAT(s_.only("configure"), ElementsAre("configure 1280x720@1000 2000 60", "configure 3840x2160@60 11500 60"));
  EXPECT_THAT(s_.only("encode"), ElementsAre("encode key", "encode", "encode key", "encode", "encode", "encode",
                                             "encode", "encode"));
  EXPECT_THAT(out, HasSubstr("INFO encoder reconfigured profile=\"HIGH\""));
}

TEST_F(CaptureLoopTest, EveryProfileNumberConfiguresItsRow) {
  const char* expected[] = {"configure 1920x1080@30 4250 30", "configure 3840x2160@60 11500 60",
                            "configure 1920x1080@30 4000 30", "configure 1280x720@20 1150 15",
                            "configure 1280x720@15 800 10",   "configure 1280x720@24 2000 8",
                            "configure 1024x768@5 600 60"};
  for (std::uint8_t p = 0; p < 7; ++p) {
    s_ = Script{};
    s_.profile->store(p == 0 ? 6 : 0);
    s_.on_capture = [this, p](int n) {
      if (n == 1) s_.profile->store(p);
    };
    stop_at(2);
    run_loop();
    ASSERT_EQ(s_.only("configure").size(), 2u) << int(p);
    EXPECT_EQ(s_.only("configure")[1], expected[p]);
  }
  EXPECT_FALSE(profile_encoder_settings(7).has_value());
  EXPECT_FALSE(profile_encoder_settings(255).has_value());
}

TEST_F(CaptureLoopTest, AFailedReconfigurationIsTriedAgainAndKeepsTheKeyframeFlag) {
  s_.configure_ok = {true, false};  // the start succeeds, the first reconfiguration fails
  s_.on_capture = [this](int n) {
    if (n == 1) s_.profile->store(3);
  };
  stop_at(3);
  const std::string out = run_loop();
  EXPECT_THAT(s_.only("configure"), ElementsAre("configure 1280x720@1000 2000 60", "configure 1280x720@20 1150 15",
                                                "configure 1280x720@20 1150 15"));
  EXPECT_THAT(s_.only("encode"), ElementsAre("encode key", "encode", "encode key"));
  EXPECT_THAT(out, HasSubstr("WARN encoder reconfigure failed error=internal: encoder refused profile=\"LOW\""));
}

TEST_F(CaptureLoopTest, AKeyframeRequestStaysPendingUntilAnEncodeSucceeds) {
  s_.capture_ok = {false, true};    // the first capture fails
  s_.encode_ok = {false, true, true, true};  // and so does the first encode
  s_.keyframe_requests = {false, false, false, true};  // the viewer asks during the 5th capture
  stop_at(6);
  run_loop();
  EXPECT_THAT(s_.only("encode"), ElementsAre("encode key", "encode key", "encode", "encode key", "encode"));
}

TEST_F(CaptureLoopTest, ThreeFailuresInARowEndTheLoopButAnEncodeBetweenThemDoesNot) {
  s_.capture_ok = {false, false, true, false, false, true};
  stop_at(7);
  std::string out = run_loop();
  EXPECT_EQ(s_.captures, 7);
  EXPECT_THAT(out, Not(HasSubstr("exceeded threshold")));
  EXPECT_THAT(out, HasSubstr("WARN capture failed error=internal: screen gone"));

  s_ = Script{};
  s_.capture_ok = {false, true};
  s_.encode_ok = {false, false};  // capture, encode, encode failures: three in a row
  out = run_loop();
  EXPECT_EQ(s_.captures, 3);
  EXPECT_THAT(out, HasSubstr("ERROR consecutive capture errors exceeded threshold; loop exiting consecutive_errors=3"));
  EXPECT_THAT(out, HasSubstr("WARN encode failed error=internal: bitstream error"));
  EXPECT_EQ(s_.calls.back(), "stop");
  EXPECT_THAT(out, Not(HasSubstr("capture loop cancelled")));
}

TEST_F(CaptureLoopTest, WriteFailuresAloneNeverEndTheLoopAndWarnOnce) {
  s_.write_ok = {false, false, false, false, false};
  stop_at(8);
  const std::string out = run_loop();
  EXPECT_EQ(s_.captures, 8);
  EXPECT_THAT(out, Not(HasSubstr("exceeded threshold")));
  std::size_t warnings = 0;
  for (std::size_t at = out.find("write_encoded_frame failed"); at != std::string::npos;
       at = out.find("write_encoded_frame failed", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out;
  EXPECT_THAT(out, HasSubstr("WARN write_encoded_frame failed error=internal: write_sample: track closed"));
}

TEST_F(CaptureLoopTest, MonitorSwitchRestartsTheCapturerAndForcesAKeyframe) {
  s_.on_capture = [this](int n) {
    if (n == 2) s_.monitor->store(2);
  };
  stop_at(4);
  const std::string out = run_loop(1000, 800, 600);
  EXPECT_THAT(s_.calls, ElementsAre("start 0 800x600@1000", "configure 800x600@1000 2000 60", "capture", "encode key",
                                    "write 1", "capture", "encode", "write 1", "stop", "start 2 800x600@1000",
                                    "capture", "encode key", "write 1", "capture", "encode", "write 1", "flush",
                                    "stop"));
  EXPECT_THAT(out, HasSubstr("INFO capture switched monitor monitor=2"));
}

TEST_F(CaptureLoopTest, AFailedSwitchRestoresThePreviousMonitorAndIsTriedAgain) {
  s_.start_ok = {true, false, true, false, true};
  s_.on_capture = [this](int n) {
    if (n == 1) s_.monitor->store(3);
  };
  stop_at(3);
  const std::string out = run_loop();
  EXPECT_THAT(s_.only("start"), ElementsAre("start 0 1280x720@1000", "start 3 1280x720@1000", "start 0 1280x720@1000",
                                            "start 3 1280x720@1000", "start 0 1280x720@1000"));
  EXPECT_EQ(s_.captures, 3);
  // The warning is not repeated every tick.
  EXPECT_EQ(out.find("monitor switch failed"), out.rfind("monitor switch failed")) << out;
  EXPECT_THAT(out, HasSubstr("WARN monitor switch failed; restoring previous error=internal: no such monitor"));
  EXPECT_THAT(s_.only("encode"), ElementsAre("encode key", "encode", "encode"));
}

TEST_F(CaptureLoopTest, AFailedRestoreEndsTheLoop) {
  s_.start_ok = {true, false, false};
  s_.on_capture = [this](int) { s_.monitor->store(1); };
  const std::string out = run_loop();
  EXPECT_EQ(s_.captures, 1);
  EXPECT_THAT(out, HasSubstr("ERROR could not restore capture after failed switch; exiting"));
  EXPECT_THAT(s_.calls, ElementsAre("start 0 1280x720@1000", "configure 1280x720@1000 2000 60", "capture", "encode key",
                                    "write 1", "stop", "start 1 1280x720@1000", "start 0 1280x720@1000", "flush",
                                    "stop"));
}

TEST_F(CaptureLoopTest, StopBeforeAnIterationIsLoggedAndStopDuringTheTickIsNot) {
  s_.stop->store(1);
  std::string out = run_loop();
  EXPECT_THAT(s_.calls, ElementsAre("start 0 1280x720@1000", "configure 1280x720@1000 2000 60", "flush", "stop"));
  EXPECT_THAT(out, HasSubstr("INFO capture loop cancelled"));

  s_ = Script{};
  std::thread stopper;
  s_.on_capture = [this, &stopper](int n) {
    if (n != 1) return;
    stopper = std::thread([stop = s_.stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      stop->store(1);
    });
  };
  out = run_loop(2);  // the second tick comes 500 ms after the first
  stopper.join();
  EXPECT_EQ(s_.captures, 1);
  EXPECT_THAT(out, Not(HasSubstr("capture loop cancelled")));
  EXPECT_EQ(s_.calls.back(), "stop");
}

TEST_F(CaptureLoopTest, FramesReturnedByTheFinalFlushAreNeverWritten) {
  stop_at(2);
  run_loop();
  EXPECT_THAT(s_.only("write"), ElementsAre("write 1", "write 1"));
  EXPECT_EQ(s_.calls[s_.calls.size() - 2], "flush");
}

TEST(WarnThrottle, AdmitsTheFirstThenOnePerPeriodWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  WarnThrottle t(10s);
  const auto t0 = WarnThrottle::Clock::time_point{} + 1h;
  std::uint64_t held = 99;
  EXPECT_TRUE(t.admit(t0, held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(t.admit(t0 + 1s, held));
  EXPECT_FALSE(t.admit(t0 + 9s, held));
  EXPECT_TRUE(t.admit(t0 + 10s, held));
  EXPECT_EQ(held, 2u);
  EXPECT_FALSE(t.admit(t0 + 11s, held));
  t.reset();
  EXPECT_TRUE(t.admit(t0 + 12s, held));
  EXPECT_EQ(held, 0u);
}

}  // namespace
}  // namespace pelmor
