// Room, control, multi-stream and recording messages in a live session: the Node test signaling
// server plays the backend, the agent's session task reads and applies them, and the page's
// recording commands read the result from the same manager.
#include <gtest/gtest.h>

#include <memory>

#include "commands_recording.hpp"
#include "support/log_capture.hpp"
#include "support/test_signaling.hpp"
#include "harness.hpp"

namespace pelmor {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::SessionDriver;
using testing::session_params;

testing::LogCapture* g_log = nullptr;

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::CapturedLogEnvironment(&g_log));

const std::string kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kB = "00000000-0000-4000-8000-00000000000b";

std::string recording_start(const std::string& id, int segment_ms) {
  return R"({"type":"recording_start","recordingId":")" + id + R"(","sessionId":"S1","segmentMs":)" +
         std::to_string(segment_ms) + R"(,"segmentUrlEndpoint":"https://b/u","finalizeEndpoint":"https://b/f"})";
}
std::string consent(const std::string& id, const std::string& participant, const std::string& decision) {
  return R"({"type":"recording_consent_response","recordingId":")" + id + R"(","participantId":")" + participant +
         R"(","decision":")" + decision + R"(","textVersion":"v1"})";
}
std::string grant(int seq) {
  return R"({"type":"control_grant","screenShareId":"share-1","participantId":"p1","fenceToken":"f",)"
         R"("fencingVersion":1,"sequenceNo":)" +
         std::to_string(seq) + R"(,"ttlSeconds":60})";
}

class RecordingSession : public testing::SignalingSessionTest {
 protected:
  // The page's commands against the session's manager.
  std::string recording_state() { return to_answer(testing::run(runtime, get_recording_state(agent.manager()))).json; }
  std::string consent_counts() {
    return testing::run(runtime, [](SharedSessionManager m) -> rt::awaitable<std::string> {
      auto recording = co_await recording_of(m);
      auto summary = co_await recording->consent_summary();
      co_return consent_summary_json(summary);
    }(agent.manager()));
  }
  std::size_t streams() {
    return testing::run(runtime, [](SharedSessionManager m) -> rt::awaitable<std::size_t> {
      std::shared_ptr<MultiStreamRegistry> registry;
      {
        auto outer = co_await m->lock();
        registry = outer->streams;
      }
      co_return co_await registry->size();
    }(agent.manager()));
  }

  // Messages are handled in order: waits until the session has handled everything sent before.
  void settle() {
    static int marker = 0;
    const std::string tag = "settle-" + std::to_string(++marker);
    sig.send_text(R"({"type":"room_joined","roomId":")" + tag + R"(","participantId":"x"})");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (g_log->count("room_id=" + tag) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(g_log->count("room_id=" + tag), 1u) << "the session stopped handling messages";
  }
};

TEST_F(RecordingSession, RecordingMessagesDriveTheStateThePageReads) {
  start_registered();
  sig.send_text(recording_start(kA, 30000));
  settle();
  EXPECT_EQ(recording_state(), R"({"kind":"starting","recording_id":")" + kA + R"("})");

  // A repeated start is refused and keeps the running recording.
  const std::size_t rejected = g_log->count("recording.start rejected");
  sig.send_text(recording_start(kB, 30000));
  settle();
  EXPECT_EQ(g_log->count("recording.start rejected") - rejected, 1u);
  EXPECT_EQ(recording_state(), R"({"kind":"starting","recording_id":")" + kA + R"("})");

  // Consent, counted per participant for the bound recording only.
  sig.send_text(consent(kA, "p1", "CONSENTED"));
  sig.send_text(consent(kA, "p2", "PENDING"));
  sig.send_text(consent(kB, "p3", "REJECTED"));
  settle();
  EXPECT_EQ(consent_counts(), R"({"recordingId":")" + kA + R"(","pending":1,"consented":1,"rejected":0})");
  sig.send_text(consent(kA, "p2", "REJECTED"));
  settle();
  EXPECT_EQ(consent_counts(), R"({"recordingId":")" + kA + R"(","pending":0,"consented":1,"rejected":1})");
  EXPECT_EQ(g_log->count("recording.consent: all decisions in"), 2u);  // after p1 alone, and now

  // Stop ends in Idle; a bad band from Idle fails the recording with the refusal as its reason.
  sig.send_text(R"({"type":"recording_stop","recordingId":")" + kA + R"(","reason":"done"})");
  settle();
  EXPECT_EQ(recording_state(), R"({"kind":"idle"})");
  sig.send_text(recording_start(kB, 4999));
  settle();
  EXPECT_EQ(recording_state(), R"({"kind":"failed","recording_id":")" + kB +
                                   R"(","reason":"segment_ms 4999 outside accepted band [5000,120000]"})");

  // From Failed a start is accepted; a cancellation resets the consent and ends in Idle.
  sig.send_text(recording_start(kA, 5000));
  sig.send_text(consent(kA, "p1", "CONSENTED"));
  sig.send_text(R"({"type":"recording_cancelled","recordingId":")" + kA + R"("})");
  settle();
  EXPECT_EQ(recording_state(), R"({"kind":"idle"})");
  EXPECT_EQ(consent_counts(), R"({"recordingId":null,"pending":0,"consented":0,"rejected":0})");

  // None of it ended the session, and the recording outlives it.
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"connecting","session_id":"S1"})"));
  sig.send_text(recording_start(kB, 60000));
  settle();
  EXPECT_EQ(agent.stop(), R"({"kind":"idle"})");
  EXPECT_EQ(recording_state(), R"({"kind":"starting","recording_id":")" + kB + R"("})");
}

TEST_F(RecordingSession, GrantsAndStreamsAcrossSessions) {
  start_registered();
  const std::size_t stale = g_log->count("control_grant rejected: stale sequence_no");
  sig.send_text(grant(5));
  sig.send_text(grant(5));
  sig.send_text(R"({"type":"multi_stream_offer","roomId":"r","participantId":"p1","sdp":"v=0"})");
  sig.send_text(R"({"type":"multi_stream_offer","roomId":"r","participantId":"p2","sdp":""})");
  sig.send_text(R"({"type":"multi_stream_ice","roomId":"r","participantId":"p3","candidate":{"candidate":"c"}})");
  settle();
  EXPECT_EQ(g_log->count("control_grant rejected: stale sequence_no") - stale, 1u);
  EXPECT_GE(g_log->count("multi_stream_offer apply failed error=internal: apply_remote_offer for p2: empty SDP"), 1u);
  EXPECT_EQ(streams(), 2u);
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"connecting","session_id":"S1"})"));

  // Stopped: the registry is empty; the watermark still refuses the replayed grant next session.
  EXPECT_EQ(agent.stop(), R"({"kind":"idle"})");
  EXPECT_EQ(streams(), 0u);

  start_registered("S2", 2);
  sig.send_text(R"({"type":"multi_stream_answer","roomId":"r","participantId":"p1","sdp":"v=0"})");
  sig.send_text(grant(5));
  settle();
  EXPECT_EQ(g_log->count("control_grant rejected: stale sequence_no") - stale, 2u);
  EXPECT_EQ(streams(), 1u);

  // The viewer's bye ends this one: the registry is emptied on that road too.
  sig.send_text(R"({"type":"bye","sessionId":"S2","from":"viewer"})");
  EXPECT_EQ(agent.wait_kind("idle"), json::parse(R"({"kind":"idle"})"));
  EXPECT_EQ(streams(), 0u);
}

rt::awaitable<bool> start_loops(SharedSessionManager manager, BackgroundLoopPeriods periods) {
  auto outer = co_await manager->lock();  // as the start-up task holds it
  auto start = outer->start_background_loops(periods);
  co_await std::move(start);
  co_return true;
}

TEST_F(RecordingSession, WithoutAStatisticsSourceTheViewersQualityStands) {
  ASSERT_TRUE(testing::run(runtime, start_loops(agent.manager(), {20ms, 20ms})));
  start_registered();
  sig.send_text(R"({"type":"quality-change","sessionId":"S1","profile":"HIGH","initiatedBy":"viewer"})");
  settle();
  // Forty ticks: with the rule applied to a default sample, the second would have reset it.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(profile_cell(), 1);
  EXPECT_EQ(g_log->count("AUTO BWE adapter requests profile change"), 0u);
  EXPECT_EQ(g_log->count("quality change requested"), 0u);
  // The first stop ends both loops for good.
  EXPECT_EQ(agent.stop(), R"({"kind":"idle"})");
  EXPECT_EQ(g_log->count("auto-bwe polling loop cancelled"), 1u);
  EXPECT_EQ(g_log->count("signaling reconnect watchdog cancelled"), 1u);
}

}  // namespace
}  // namespace pelmor
