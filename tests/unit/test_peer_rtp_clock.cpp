#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <algorithm>
#include <chrono>

#include "session/peer/rtp_clock.hpp"
#include "session/peer/video_source.hpp"

namespace pelmor {
namespace {


TEST(PeerTiming, RtpTimestampStepPerFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t step;
  } cases[] = {{0, 90000}, {1, 90000}, {5, 18000}, {15, 5999}, {20, 4500}, {24, 3749}, {30, 2999}, {60, 1499}};
  for (const auto& c : cases) {
    std::uint64_t duration_us = 1000000 / std::max<std::uint32_t>(c.fps, 1);  // as the capture loop computes it
    EXPECT_EQ(peer::rtp_timestamp_step(duration_us), c.step) << c.fps << " fps";
  }
}

// Frames pushed with the session's clock come out of the real payloader with exactly the step.
TEST(PeerTiming, PayloaderAdvancesByTheStep) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GstElement* pipeline = gst_pipeline_new(nullptr);
  auto source = peer::add_video_source(GST_BIN(pipeline));
  ASSERT_TRUE(source.ok()) << source.error().text();
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  ASSERT_TRUE(gst_element_link(source->payloader, sink));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // A minimal access unit: one IDR slice NAL unit after a start code.
  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0});
  peer::FrameClock clock;
  const std::uint64_t start_ns = 7'654'321'987;  // an arbitrary running time for the first frame
  struct Run {
    std::uint64_t duration_us;
    int frames;
  } runs[] = {{33333, 12}, {41666, 5}, {1000000, 2}};
  std::vector<std::uint32_t> timestamps;
  for (const auto& run : runs) {
    for (int i = 0; i < run.frames; ++i) {
      auto pushed = peer::push_access_unit(source->appsrc, au, clock.next_pts(run.duration_us, start_ns), run.duration_us);
      ASSERT_TRUE(pushed.ok()) << pushed.error().text();
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
      ASSERT_NE(sample, nullptr);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp));
      timestamps.push_back(gst_rtp_buffer_get_timestamp(&rtp));
      gst_rtp_buffer_unmap(&rtp);
      gst_sample_unref(sample);
    }
  }
  std::vector<std::uint32_t> steps;
  for (std::size_t i = 1; i < timestamps.size(); ++i) steps.push_back(timestamps[i] - timestamps[i - 1]);
  std::vector<std::uint32_t> want;
  for (const auto& run : runs) want.insert(want.end(), run.frames, peer::rtp_timestamp_step(run.duration_us));
  want.pop_back();  // n frames give n - 1 steps; the step after a frame follows that frame's duration
  EXPECT_EQ(steps, want);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(PeerKeyframes, RequestsAreRateLimitedButNeverLost) {
  using namespace std::chrono_literals;
  peer::KeyframeRequests requests(500ms);
  auto t0 = peer::KeyframeRequests::Clock::time_point{} + 10s;
  EXPECT_FALSE(requests.take(t0));  // nothing asked
  requests.raise();
  EXPECT_TRUE(requests.take(t0));
  EXPECT_FALSE(requests.take(t0 + 1ms));  // taken
  requests.raise();
  requests.raise();  // two requests inside the interval make one keyframe
  EXPECT_FALSE(requests.take(t0 + 100ms));
  EXPECT_FALSE(requests.take(t0 + 499ms));
  EXPECT_TRUE(requests.take(t0 + 500ms));
  EXPECT_FALSE(requests.take(t0 + 2s));
  requests.raise();
  EXPECT_TRUE(requests.take(t0 + 2s));
}

}  // namespace
}  // namespace pelmor
