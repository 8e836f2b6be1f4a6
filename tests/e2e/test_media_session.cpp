// The media of whole sessions with a real viewer: the agent streams a private Xvfb screen to headless
// Chromium through the test signaling server, takes the viewer's input, monitor choices and clipboard,
// sends its monitor list and clipboard changes, and follows quality changes. Runs in a network
// namespace of the test's own (needs root), with the signaling server and the viewer inside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "e2e/signaling_bridge.hpp"
#include "e2e/viewer_harness.hpp"
#include "integration/session/harness.hpp"
#include "integration/input_cases.hpp"
#include "session/manager.hpp"
#include "support/log_capture.hpp"
#include "support/thread_count.hpp"
#include "support/sdp_offers.hpp"
#include "support/x_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_signaling.hpp"

namespace pelmor {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Bridge;
using testing::ProbeWindow;
using testing::Rgb;
using testing::RootPainter;
using testing::ScreenSpec;
using testing::SessionDriver;
using testing::Viewer;
using testing::XvfbScreens;
using Lines = std::vector<std::string>;

// The screen has the size that the shared input cases are written for. Literals further down rest
// on it too: the label "X11 root 960x540" and "motion 96,54" for the relative point 0.1, 0.1.
constexpr unsigned kWidth = testing::kInputScreenWidth, kHeight = testing::kInputScreenHeight;

// One viewer connected to one session of the agent through the signaling server.
class ViewerSession {
 public:
  // A constructor cannot use gtest's fatal assertions, so a failed viewer start is kept as text in
  // start_error_ and reported by connect().
  ViewerSession(testing::TestSignaling& sig, SessionDriver& agent, const std::string& session_id,
                const std::string& home)
      : sig_(sig), agent_(agent), id_(session_id), bridge_(sig, viewer_, session_id) {
    const char* source_dir = std::getenv("PELMOR_SOURCE_DIR");
    start_error_ = source_dir ? viewer_.start(std::string(source_dir) + "/tests/fixtures/webrtc_viewer.mjs", home)
                              : "PELMOR_SOURCE_DIR is not set";
  }

  // Starts the session, relays the offer and (with `video`) waits until video frames are decoded.
  void connect(bool video = true) {
    // A fatal assertion only leaves connect() itself, so each test has to check HasFatalFailure()
    // after calling it.
    ASSERT_EQ(start_error_, "");
    // The count is read before the agent starts. Read afterwards, it could already include the
    // agent's own connection, and the wait below would be for one too many.
    const int before = static_cast<int>(sig_.connections().size());
    auto started = agent_.start(testing::session_params(id_, sig_.url("/ws")));
    ASSERT_TRUE(started) << started.error().display();
    sig_.wait_connection(before + 1);
    // The offer is relayed only once the server has received a text frame, which shows that the
    // agent is talking on its connection.
    sig_.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
    ASSERT_TRUE(bridge_.relay_offer(60s)) << "no offer from the viewer";
    ASSERT_TRUE(bridge_.pump_until([&] { return !bridge_.answers.empty(); }, 20s)) << "no answer from the agent";
    EXPECT_EQ(agent_.wait_kind("connected").value("kind", ""), "connected");
    if (!video) return;
    json s;
    // Each round asks the viewer for fresh statistics. The last reply stays in `s`, so a timeout
    // prints what the viewer reported.
    const bool decoding = pump_until(
        [&] {
          s = stats();
          return s.contains("inbound") && s["inbound"].value("framesDecoded", 0) >= 5;
        },
        30s);
    ASSERT_TRUE(decoding) << s.dump(2);
  }

  json stats() {
    viewer_.send({{"op", "stats"}});
    auto reply = viewer_.inbox().take_op("stats", 10s);
    return reply ? (*reply)["stats"] : json::object();
  }
  int frames_decoded() {
    const json s = stats();
    return s.contains("inbound") ? s["inbound"].value("framesDecoded", 0) : 0;
  }
  int keyframes_decoded() {
    const json s = stats();
    return s.contains("inbound") ? s["inbound"].value("keyFramesDecoded", 0) : 0;
  }
  json pixel(unsigned x, unsigned y) {
    viewer_.send({{"op", "pixel"}, {"x", x}, {"y", y}});
    auto reply = viewer_.inbox().take_op("pixel", 10s);
    return reply ? *reply : json::object();
  }
  // Sends one text on a channel and waits until the viewer has handed it over.
  void send(const std::string& channel, const std::string& text) {
    viewer_.send({{"op", "send"}, {"channel", channel}, {"text", text}});
    EXPECT_TRUE(viewer_.inbox().take_op("sent", 10s)) << channel << ": " << text;
  }
  // Sends one text on a channel; false when the viewer could not (its channel closed, say).
  bool try_send(const std::string& channel, const std::string& text) {
    viewer_.send({{"op", "send"}, {"channel", channel}, {"text", text}});
    auto reply = viewer_.inbox().take(
        [](const json& j) { return j.value("op", "") == "sent" || j.value("op", "") == "send-failed"; }, 10s);
    return reply && reply->value("op", "") == "sent";
  }
  void reopen(const std::string& channel) {
    viewer_.send({{"op", "reopen"}, {"channel", channel}});
    EXPECT_TRUE(viewer_.inbox().take_op("sent", 10s));
  }
  // The next text the agent sent on `channel`, within `limit`.
  std::optional<std::string> message_on(const std::string& channel, std::chrono::milliseconds limit,
                                        const std::function<bool(const std::string&)>& match = nullptr) {
    std::optional<std::string> found;
    pump_until(
        [&] {
          auto m = viewer_.inbox().take(
              [&](const json& j) {
                return j.value("op", "") == "message" && j.value("channel", "") == channel &&
                       j["text"].is_string() && (!match || match(j["text"].get<std::string>()));
              },
              0ms);
          if (m) found = (*m)["text"].get<std::string>();
          return found.has_value();
        },
        limit);
    return found;
  }
  void to_agent(const json& message) { sig_.send_text(message.dump()); }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return bridge_.pump_until(done, limit);
  }

  const std::string& id() const { return id_; }

 private:
  testing::TestSignaling& sig_;
  SessionDriver& agent_;
  std::string id_;
  Viewer viewer_;
  // Built from viewer_, so it must stay declared after it: members are initialised in declaration
  // order, whatever the constructor's list says.
  Bridge bridge_;
  std::string start_error_;
};

// Lossy video shifts colours a little, so each channel may be off by `tolerance`. For 200,40,90 a
// pixel of 180,60,100 passes (off by 20, 20 and 10), while a red of 170 fails (off by 30). The two
// colours painted in the test differ by at least 120 per channel, so one cannot pass for the
// other.
bool near(const json& rgb, Rgb want, int tolerance = 24) {
  if (!rgb.is_array() || rgb.size() != 3) return false;
  return std::abs(rgb[0].get<int>() - want.r) <= tolerance && std::abs(rgb[1].get<int>() - want.g) <= tolerance &&
         std::abs(rgb[2].get<int>() - want.b) <= tolerance;
}

// Waits until the probe window has seen `count` events (or 10 s went by) and returns them.
Lines probe_events(ProbeWindow& probe, std::size_t count, ViewerSession& session) {
  Lines seen;
  // The result is not checked here: after a timeout the list is simply too short, and the caller's
  // comparison shows what is missing.
  session.pump_until(
      [&] {
        for (auto& l : probe.take_event_lines()) seen.push_back(std::move(l));
        return seen.size() >= count;
      },
      10s);
  std::this_thread::sleep_for(200ms);  // nothing more may follow
  // Late events are appended too, so comparing with the expected list fails on surplus events as
  // well as on missing ones.
  for (auto& l : probe.take_event_lines()) seen.push_back(std::move(l));
  return seen;
}

// The private network is entered once for the whole suite, while every test gets its own log,
// screen, signaling server, runtime and agent.
class MediaSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    // Kept as text because the suite's set-up runs before any test; SetUp() turns it into a
    // failure of each test. Without root it stays null.
    network_failure_ = new std::string(testing::enter_private_network());
  }
  static void TearDownTestSuite() { delete network_failure_; }

  void SetUp() override {
    // Must come before the next line, which dereferences a pointer that is null without root.
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    ASSERT_TRUE(network_failure_->empty()) << *network_failure_;
    logs_ = std::make_unique<testing::LogCapture>(scratch_.path() + "/agent.log", "info,pelmor_agent::clipboard=debug");
    screen_ = std::make_unique<XvfbScreens>(std::vector<ScreenSpec>{ScreenSpec{kWidth, kHeight, 24}});
    // Neither the session parameters nor the xclip calls name a display, so this screen has to be
    // the default before they run.
    screen_->make_default();
    sig_ = std::make_unique<testing::TestSignaling>();
    runtime_ = std::make_unique<rt::Runtime>(4);
    agent_ = std::make_unique<SessionDriver>(*runtime_);
  }
  void TearDown() override {
    // Takes things down in reverse order of SetUp(), so the agent stops while its runtime, the
    // signaling server and the screen still exist. TearDown() also runs after a skipped SetUp(),
    // when agent_ is null.
    if (agent_) agent_->stop();
    agent_.reset();
    runtime_.reset();
    sig_.reset();
    screen_.reset();
    logs_.reset();
  }

  std::string home() { return scratch_.path(); }
  std::size_t log_lines(const std::string& needle) { return logs_->count(needle); }
  // Waits until `needle` shows up in `count` lines of the log.
  bool wait_log(const std::string& needle, std::size_t count, ViewerSession& session,
                std::chrono::milliseconds limit = 10s) {
    // Is satisfied by more than `count` lines as well; where the exact number matters, the tests
    // check log_lines() afterwards.
    return session.pump_until([&] { return log_lines(needle) >= count; }, limit);
  }

  static std::string* network_failure_;
  testing::ScratchDir scratch_{"pelmor-media"};
  std::unique_ptr<testing::LogCapture> logs_;
  std::unique_ptr<XvfbScreens> screen_;
  std::unique_ptr<testing::TestSignaling> sig_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<SessionDriver> agent_;
};
std::string* MediaSession::network_failure_ = nullptr;

// All steps share one session and one log, so log counts add up over the test and each expected
// number includes the steps before it.
TEST_F(MediaSession, VideoInputControlClipboardAndQuality) {
  RootPainter painter(screen_->name());
  const Rgb first{200, 40, 90};
  painter.fill(0, 0, kWidth, kHeight, first);
  painter.sync();

  ViewerSession session(*sig_, *agent_, "S1", home());
  session.connect();
  if (HasFatalFailure()) return;

  // ---- video: the screen's size and what it shows
  json px;
  EXPECT_TRUE(session.pump_until(
      [&] {
        px = session.pixel(kWidth / 2, kHeight / 2);
        return px.value("width", 0) == int(kWidth) && near(px["rgb"], first);
      },
      15s))
      << px.dump();
  EXPECT_EQ(px.value("height", 0), int(kHeight));
  const Rgb second{30, 160, 220};
  painter.fill(0, 0, kWidth, kHeight, second);
  painter.sync();
  EXPECT_TRUE(session.pump_until(
      [&] {
        // Polls because frames with the first colour may still be on display. A change that
        // arrives shows that capture follows the screen and does not just repeat its first
        // picture.
        px = session.pixel(100, 400);
        return near(px["rgb"], second);
      },
      15s))
      << px.dump();

  // ---- control: the monitor list on open, then monitor choices
  auto list = session.message_on("control", 10s);
  ASSERT_TRUE(list) << "no monitor_list";
  EXPECT_EQ(*list, R"({"monitors":[{"id":"0","label":"X11 root 960x540","primary":true}],"selected":"0",)"
                   R"("type":"monitor_list"})");
  const std::string requested = "INFO viewer requested monitor switch monitor=2";
  // The identifier is read as a number: "+2" is logged as monitor=2, although the list offers only
  // "0".
  session.send("control", R"({"type":"switch_monitor","monitorId":"+2"})");
  EXPECT_TRUE(wait_log(requested, 1, session));
  EXPECT_TRUE(wait_log("INFO capture switched monitor monitor=2", 1, session));
  for (const char* ignored : {R"({"type":"switch_monitor","monitorId":2})", R"({"type":"switch_monitor","monitorId":"-1"})",
                              R"({"type":"switch_monitor","monitorId":""})", R"({"type":"switch_monitor","monitorId":"2 "})",
                              R"({"type":"Switch_Monitor","monitorId":"2"})", R"({"monitorId":"2"})", "{not json"}) {
    session.send("control", ignored);
  }
  // A valid choice sent after the ignored ones serves as a marker: once its line is logged, the
  // total must be 2, one for "+2" and one for "0".
  session.send("control", R"({"type":"switch_monitor","monitorId":"0"})");
  EXPECT_TRUE(wait_log("INFO viewer requested monitor switch monitor=0", 1, session));
  EXPECT_EQ(log_lines("viewer requested monitor switch"), 2u);  // the ignored ones left no line
  // Reopening the control channel sends the list again, with the selection now held.
  session.reopen("control");
  list = session.message_on("control", 10s);
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, HasSubstr(R"("selected":"0")"));

  // ---- input, onto a probe window that covers the screen
  {
    ProbeWindow probe(screen_->name());
    // Discards what the window's own appearance caused, so the first case starts with an empty
    // list.
    probe.take_events();
    for (const auto& c : testing::input_cases()) {
      SCOPED_TRACE(c.name);
      for (const auto& m : c.messages) session.send("input", m);
      EXPECT_EQ(probe_events(probe, c.events.size(), session), c.events);
    }
    EXPECT_TRUE(wait_log(testing::kUnsupportedKeyWarning, 1, session));
    EXPECT_TRUE(wait_log(testing::kInvalidJsonWarning, 1, session));
    EXPECT_EQ(log_lines(testing::kInvalidJsonLength), 1u);

    // A huge wheel is cut short: 64 clicks, and the next message follows at once.
    const auto t0 = std::chrono::steady_clock::now();
    session.send("input", R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":2147483647})");
    session.send("input", R"({"kind":"mouse","x":0.1,"y":0.1,"action":"move"})");
    // 64 clicks give 64 "down" and 64 "up" lines, 128 in all, and the move adds one more. The move
    // is therefore at index 128, at 0.1 of 960 and 0.1 of 540.
    const Lines wheel = probe_events(probe, 129, session);
    ASSERT_EQ(wheel.size(), 129u);
    EXPECT_EQ(wheel[0], "button 5 down");
    EXPECT_EQ(wheel[128], "motion 96,54");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }

  // ---- clipboard both ways
  const std::string from_viewer = "from the viewer: çok güzel ✓";
  session.send("clipboard", json{{"type", "clipboard"}, {"text", from_viewer}}.dump());
  testing::ProcessResult pasted;
  EXPECT_TRUE(session.pump_until(
      [&] {
        pasted = testing::xclip_reads();
        return pasted.exit_code == 0 && pasted.out == from_viewer;
      },
      10s))
      << pasted.out;
  // Compares the whole message, not just its text. The JSON library writes object keys in sorted
  // order, so "text" comes before "type". The inner lambda copies `text` because it outlives the
  // call.
  const auto local_text = [](const std::string& text) {
    return [text](const std::string& m) { return m == json{{"text", text}, {"type", "clipboard"}}.dump(); };
  };
  {
    // An X selection is served by the program that owns it, so xclip has to keep running until the
    // viewer has the text; the block's end limits its life.
    testing::BackgroundProcess copy({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "copied locally");
    EXPECT_TRUE(session.message_on("clipboard", 10s, local_text("copied locally"))) << "the local change never came";
  }
  // A reopened channel keeps the one watcher: the next change comes once.
  session.reopen("clipboard");
  // The condition is never true, so this pumps the bridge for the full 1.5 s and gives the
  // reopened channel time to settle.
  session.pump_until([] { return false; }, 1500ms);
  {
    testing::BackgroundProcess copy({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "after reopening");
    EXPECT_TRUE(session.message_on("clipboard", 10s, local_text("after reopening")));
    EXPECT_FALSE(session.message_on("clipboard", 3s, local_text("after reopening"))) << "a second watcher sent it too";
  }

  // ---- a bad candidate from the viewer is logged and streaming goes on
  const int decoded_before = session.frames_decoded();
  session.to_agent({{"type", "ice_candidate"}, {"sessionId", "S1"}, {"from", "viewer"},
                    {"candidate", {{"candidate", "candidate:garbage"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}});
  EXPECT_TRUE(wait_log("WARN remote ice candidate rejected", 1, session));
  EXPECT_TRUE(session.pump_until([&] { return session.frames_decoded() > decoded_before + 10; }, 10s));

  // ---- quality-change HIGH reconfigures the encoder, and a keyframe follows
  const int keyframes_before = session.keyframes_decoded();
  session.to_agent({{"type", "quality-change"}, {"sessionId", "S1"}, {"profile", "HIGH"}});
  EXPECT_TRUE(wait_log("INFO encoder reconfigured profile=\"HIGH\"", 1, session));
  EXPECT_TRUE(session.pump_until([&] { return session.keyframes_decoded() > keyframes_before; }, 10s));
  EXPECT_EQ(log_lines("encoder reconfigured"), 1u);

  // ---- stop: Idle, and the loop ended with the session
  EXPECT_EQ(agent_->stop(), R"({"kind":"idle"})");
  const int decoded_at_stop = session.frames_decoded();
  std::this_thread::sleep_for(1s);
  // Allows two frames that were still on their way when the first figure was read; a running
  // stream would add far more within a second.
  EXPECT_LE(session.frames_decoded(), decoded_at_stop + 2);
}

TEST_F(MediaSession, TheViewersByeEndsWithIdle) {
  ViewerSession session(*sig_, *agent_, "S2", home());
  session.connect();
  if (HasFatalFailure()) return;
  // A bye from the viewer is an orderly end and leads to "idle", unlike the server's close in the
  // next test, which leads to "error".
  session.to_agent({{"type", "bye"}, {"sessionId", "S2"}, {"from", "viewer"}});
  EXPECT_EQ(agent_->wait_kind("idle").value("kind", ""), "idle");
}

TEST_F(MediaSession, TheServersCloseWhileStreamingEndsWithErrorAndNoMoreVideo) {
  ViewerSession session(*sig_, *agent_, "S3", home());
  session.connect();
  if (HasFatalFailure()) return;
  sig_->send_close(1011, "going away");
  EXPECT_EQ(agent_->wait_kind("error").value("kind", ""), "error");
  const int decoded = session.frames_decoded();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(session.frames_decoded(), decoded + 2);
}

TEST_F(MediaSession, ACaptureLoopThatGivesUpLeavesTheSessionConnected) {
  // A 16-bit screen: every capture fails the size check, so the loop ends after three.
  XvfbScreens shallow({ScreenSpec{640, 480, 16}});
  // Replaces the default screen from SetUp() before the session starts, so capture meets the
  // 16-bit one.
  shallow.make_default();
  ViewerSession session(*sig_, *agent_, "S4", home());
  // No frame will ever be decoded here, so waiting for video would only run into its 30 s limit.
  session.connect(false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(wait_log("ERROR consecutive capture errors exceeded threshold; loop exiting consecutive_errors=3", 1,
                       session, 20s));
  EXPECT_EQ(log_lines("WARN capture failed error=internal: X11 GetImage returned"), 3u);
  // Leaves a second in which a late change of status could still show before the check that the
  // session is connected.
  session.pump_until([] { return false; }, 1s);
  EXPECT_EQ(agent_->status().value("kind", ""), "connected");
  // Stops the agent while the local screen still exists; it is destroyed before TearDown() runs.
  EXPECT_EQ(agent_->stop(), R"({"kind":"idle"})");
}

// The X server stops answering while a viewer is connected (it is stopped, so it keeps every
// connection and answers none): the capture and an injection in flight hang. The stop still ends the
// session whole, within its bound: bye and Close reach the server, and once X answers again nothing
// the viewer sends afterwards reaches the desktop, and the threads are back where they were.
TEST_F(MediaSession, AStopWhileTheXServerHangsEndsTheWholeSession) {
  ViewerSession session(*sig_, *agent_, "S5", home());
  ProbeWindow probe(screen_->name());
  // A first session, played by the server, starts GStreamer's process-wide threads.
  ASSERT_TRUE(agent_->start(testing::session_params("S0", sig_->url("/ws"))));
  sig_->wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
  sig_->send_text(json{{"type", "offer"}, {"sessionId", "S0"}, {"sdp", testing::chromium_offer()}, {"from", "viewer"}}.dump());
  EXPECT_EQ(agent_->wait_kind("connected").value("kind", ""), "connected");
  agent_->stop();
  const std::size_t baseline = testing::threads_settled(0, 3s);

  session.connect();
  if (HasFatalFailure()) return;
  probe.take_events();
  session.send("input", R"({"kind":"mouse","x":0.25,"y":0.25,"action":"move"})");
  EXPECT_EQ(probe_events(probe, 1, session), Lines{"motion 240,135"});
  const int conn = static_cast<int>(sig_->connections().size());

  ASSERT_EQ(kill(screen_->pid(), SIGSTOP), 0);
  session.send("input", R"({"kind":"mouse","x":0.5,"y":0.5,"action":"move"})");  // its injection hangs
  session.pump_until([] { return false; }, 500ms);
  std::chrono::milliseconds took{};
  EXPECT_EQ(agent_->stop(&took), R"({"kind":"idle"})");
  EXPECT_LT(took, kStopWait);
  EXPECT_EQ(log_lines("left behind"), 0u);
  const auto frames = sig_->wait_frames([&](const json& f) { return f["conn"] == conn && f["dir"] == "in" && f["kind"] == "close"; });
  EXPECT_EQ(frames.back()["code"], 1000);
  const auto texts = sig_->texts_from_agent(conn);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), json::parse(R"({"type":"bye","sessionId":"S5","reason":"client_stop"})"));

  ASSERT_EQ(kill(screen_->pid(), SIGCONT), 0);
  // What was on its way to X before the stop may still land.
  session.pump_until([] { return false; }, 1s);
  probe.take_events();
  session.try_send("input", R"({"kind":"mouse","x":0.75,"y":0.75,"action":"move"})");
  session.try_send("clipboard", json{{"type", "clipboard"}, {"text", "after the stop"}}.dump());
  session.pump_until([] { return false; }, 1500ms);
  EXPECT_EQ(probe.take_event_lines(), Lines{}) << "viewer input reached X after the stop";
  EXPECT_NE(testing::xclip_reads().out, "after the stop");
  EXPECT_LE(testing::threads_settled(baseline, 15s), baseline);
}

}  // namespace
}  // namespace pelmor
