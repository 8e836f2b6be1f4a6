// A whole session with a real viewer: headless Chromium's offer reaches the agent through the test
// signaling server, the agent's answer and candidates go back the same way, ICE and DTLS connect,
// and a second offer on the same connection is answered too. Runs in a network namespace of the
// test's own (needs root), with the signaling server inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "e2e/signaling_bridge.hpp"
#include "e2e/viewer_harness.hpp"
#include "integration/session/harness.hpp"
#include "logging/log.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_signaling.hpp"

namespace pelmor {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::Bridge;
using testing::SessionDriver;
using testing::Viewer;

TEST(SessionWithChromium, AnOfferThroughSignalingIsAnsweredAndConnects) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  log::install();
  const std::string failure = testing::enter_private_network();
  ASSERT_TRUE(failure.empty()) << failure;

  const char* source_dir = std::getenv("PELMOR_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  const std::string script = std::string(source_dir) + "/tests/fixtures/webrtc_viewer.mjs";
  testing::ScratchDir home("pelmor-viewer");

  testing::TestSignaling sig;
  rt::Runtime runtime(4);
  SessionDriver agent(runtime);
  Viewer viewer;
  ASSERT_EQ(viewer.start(script, home.path()), "");

  auto started = agent.start(testing::session_params("S1", sig.url("/ws")));
  ASSERT_TRUE(started) << started.error().display();
  sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });

  Bridge bridge(sig, viewer, "S1");
  ASSERT_TRUE(bridge.relay_offer(60s)) << "no offer from the viewer";
  ASSERT_TRUE(bridge.pump_until([&] { return !bridge.answers.empty(); }, 20s)) << "no answer from the agent";

  // The answer frame as the server received it: type, the session's id, the SDP, nothing else.
  const json answer = json::parse(bridge.answers[0]);
  EXPECT_THAT(bridge.answers[0], StartsWith(R"({"type":"answer","sessionId":"S1","sdp":"v=0\r\n)"));
  EXPECT_EQ(answer.size(), 3u);
  EXPECT_THAT(answer["sdp"].get<std::string>(), ::testing::HasSubstr("a=setup:"));

  const json connected = agent.wait_kind("connected");
  ASSERT_EQ(connected.value("kind", ""), "connected") << connected.dump();
  EXPECT_EQ(connected["session_id"], "S1");
  ASSERT_TRUE(connected["started_at"].is_number_unsigned()) << connected.dump();
  const auto first_started = connected["started_at"].get<std::uint64_t>();
  EXPECT_NEAR(static_cast<double>(first_started), static_cast<double>(std::time(nullptr)), 30.0);

  auto stats = [&]() -> json {
    viewer.send({{"op", "stats"}});
    auto reply = viewer.inbox().take_op("stats", 10s);
    return reply ? (*reply)["stats"] : json::object();
  };
  auto transport_up = [](const json& s) {
    return s.contains("transport") && s["transport"].value("dtlsState", "") == "connected" &&
           s["transport"].value("iceState", "") == "connected";
  };
  json s;
  EXPECT_TRUE(bridge.pump_until(
      [&] {
        s = stats();
        return transport_up(s);
      },
      30s))
      << s.dump(2);
  EXPECT_GE(bridge.viewer_candidates, 1);
  EXPECT_GE(bridge.agent_candidates, 1);

  // A second offer on the same connection: answered, Connected again.
  std::this_thread::sleep_for(1100ms);  // a later second for started_at
  viewer.send({{"op", "offer"}});
  ASSERT_TRUE(bridge.relay_offer(20s)) << "no second offer from the viewer";
  ASSERT_TRUE(bridge.pump_until([&] { return bridge.answers.size() == 2; }, 20s)) << "the second offer went unanswered";
  EXPECT_THAT(bridge.answers[1], StartsWith(R"({"type":"answer","sessionId":"S1","sdp":"v=0\r\n)"));
  const json again = agent.wait_status([&](const json& st) {
    return st.value("kind", "") == "connected" && st["started_at"].get<std::uint64_t>() > first_started;
  });
  EXPECT_EQ(again.value("kind", ""), "connected") << again.dump();
  bridge.pump_until([&] { return false; }, 1s);
  s = stats();
  EXPECT_EQ(s.value("connectionState", ""), "connected") << s.dump(2);

  // Stop: bye, Close 1000, Idle.
  EXPECT_EQ(agent.stop(), R"({"kind":"idle"})");
  auto frames = sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "close"; });
  EXPECT_EQ(frames.back()["code"], 1000);
  // The stop returns once the bye is written; the server may record it a moment later.
  const auto frames_to_bye = sig.wait_frames([](const json& f) {
    return f["dir"] == "in" && f["kind"] == "text" && json::parse(f["text"].get<std::string>())["type"] == "bye";
  });
  EXPECT_EQ(json::parse(frames_to_bye.back()["text"].get<std::string>()),
            json::parse(R"({"type":"bye","sessionId":"S1","reason":"client_stop"})"));
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"idle"})"));
}

}  // namespace
}  // namespace pelmor
