// Whole sessions against the Node test signaling server over TLS: what the agent dials and sends,
// and how every way of ending leaves the status. No viewer here: the server plays it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "session/quality.hpp"
#include "support/sdp_offers.hpp"
#include "support/log_capture.hpp"
#include "support/thread_count.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_signaling.hpp"
#include "harness.hpp"

namespace pelmor {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::SessionDriver;
using testing::session_params;

testing::LogCapture* g_log = nullptr;

class CapturedLog : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::ScratchDir>("pelmor-session-log");
    log_ = std::make_unique<testing::LogCapture>(dir_->path() + "/agent.log", "debug");
    g_log = log_.get();
  }
  void TearDown() override {
    g_log = nullptr;
    log_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<testing::ScratchDir> dir_;
  std::unique_ptr<testing::LogCapture> log_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new CapturedLog);

bool is_close_from_agent(const json& f) { return f["dir"] == "in" && f["kind"] == "close"; }

class SessionSignaling : public ::testing::Test {
 protected:
  testing::TestSignaling sig;
  rt::Runtime runtime{4};
  SessionDriver agent{runtime};

  void TearDown() override { agent.stop(); }

  // Starts S1 on the server and waits until its register_device has arrived.
  void start_registered(const std::string& id = "S1") {
    auto started = agent.start(session_params(id, sig.url("/ws")));
    ASSERT_TRUE(started) << started.error().display();
    sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
  }

  std::uint8_t profile_cell() {
    return testing::run(runtime, [](SharedSessionManager m) -> rt::awaitable<std::uint8_t> {
      auto outer = co_await m->lock();
      auto inner = co_await outer->state->lock();
      co_return inner->profile_cell ? inner->profile_cell->load() : 255;
    }(agent.manager()));
  }
};

TEST_F(SessionSignaling, DialsTheQueryWithOnlyTheStandardHeadersAndRegistersFirst) {
  auto started = agent.start(session_params("S 1/ü", sig.url("/ws?v=2")));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->second, SessionStatus{SessionStatus::Connecting{"S 1/ü"}});

  const json conn = sig.wait_connection();
  EXPECT_EQ(conn["path"], "/ws");
  EXPECT_EQ(conn["rawQuery"],
            "v=2&resumeToken=resume-SECRET-7f3a&token=jwt%2BSECRET.device+token&role=device&sessionId=S+1%2F%C3%BC");
  EXPECT_EQ(conn["query"], json::parse(R"([["v","2"],["resumeToken","resume-SECRET-7f3a"],
      ["token","jwt+SECRET.device token"],["role","device"],["sessionId","S 1/ü"]])"));
  std::vector<std::string> names;
  for (const auto& h : conn["headers"]) {
    std::string name = h[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"));
  EXPECT_EQ(testing::TestSignaling::header_of(conn, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(testing::TestSignaling::header_of(conn, "Host"), "127.0.0.1:" + std::to_string(sig.port()));

  auto frames = sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
  EXPECT_EQ(frames.back()["text"], R"({"type":"register_device","sessionId":"S 1/ü"})");
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"connecting","session_id":"S 1/ü"})"));
}

TEST_F(SessionSignaling, StopSaysByeClosesWith1000AndEndsIdle) {
  start_registered();
  const std::size_t stops_before = g_log->count("stop requested");
  std::chrono::milliseconds took{};
  EXPECT_EQ(agent.stop(&took), R"({"kind":"idle"})");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"idle"})"));

  auto frames = sig.wait_frames(is_close_from_agent);
  EXPECT_EQ(frames.back()["code"], 1000);
  std::vector<std::string> texts;
  for (const auto& f : frames) {
    if (f["dir"] == "in" && f["kind"] == "text") texts.push_back(f["text"]);
  }
  EXPECT_THAT(texts, ElementsAre(R"({"type":"register_device","sessionId":"S1"})",
                                 R"({"type":"bye","sessionId":"S1","reason":"client_stop"})"));
  EXPECT_EQ(g_log->count("stop requested") - stops_before, 1u) << "one stop, one line";
}

TEST_F(SessionSignaling, TheViewersByeEndsIdleWithNothingSentBack) {
  start_registered();
  sig.send_text(R"({"type":"bye","sessionId":"S1","from":"viewer","reason":"done"})");
  EXPECT_EQ(agent.wait_kind("idle"), json::parse(R"({"kind":"idle"})"));
  // The session let go of the connection: the writer closes it, with nothing but the register before.
  auto frames = sig.wait_frames(is_close_from_agent);
  EXPECT_EQ(frames.back()["code"], 1000);
  EXPECT_THAT(sig.texts_from_agent(), ElementsAre(json::parse(R"({"type":"register_device","sessionId":"S1"})")));
  // The handles are gone: a new session starts.
  auto again = agent.start(session_params("S2", sig.url("/ws")));
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(SessionSignaling, EveryFailureWhileServingLeavesErrorWithItsText) {
  struct Case {
    const char* name;
    std::function<void(testing::TestSignaling&)> fail;
    const char* message;
  } cases[] = {
      {"server close", [](auto& s) { s.send_close(4000, "going away"); }, "internal: signaling closed unexpectedly"},
      {"tcp drop", [](auto& s) { s.drop(); }, "internal: signaling closed unexpectedly"},
      {"SESSION_ENDED",
       [](auto& s) { s.send_text(R"({"type":"error","code":"SESSION_ENDED","message":"over and out","sessionId":"S1"})"); },
       "internal: signaling error SessionEnded: over and out"},
      {"ROLE_TAKEN in the array form", [](auto& s) { s.send_text(R"(["error","ROLE_TAKEN","taken",null])"); },
       "internal: signaling error RoleTaken: taken"},
  };
  int connection = 0;
  const std::size_t failed_before = g_log->count("session task failed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each start replaces the Error the case before left.
    auto started = agent.start(session_params("S1", sig.url("/ws")));
    ASSERT_TRUE(started) << started.error().display();
    ++connection;
    sig.wait_frames([&](const json& f) { return f["conn"] == connection && f["kind"] == "text"; });
    c.fail(sig);
    const json s = agent.wait_kind("error");
    EXPECT_EQ(s, json({{"kind", "error"}, {"message", c.message}}));
  }
  EXPECT_EQ(g_log->count("session task failed") - failed_before, 4u);
  EXPECT_EQ(agent.stop(), R"({"kind":"idle"})");
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"idle"})"));
}

TEST_F(SessionSignaling, ASecondStartIsRefusedAndTheFirstGoesOn) {
  start_registered("S1");
  auto second = agent.start(session_params("S2", sig.url("/ws")));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), R"(internal: session already in state Connecting { session_id: "S1" })");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sig.connections().size(), 1u);
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"connecting","session_id":"S1"})"));
  sig.send_text(R"({"type":"peer_ready","sessionId":"S1","peer":"viewer"})");
  agent.stop();
  // The stop returns once the bye is written; the server may record it a moment later.
  const auto frames_to_bye = sig.wait_frames([](const json& f) {
    return f["dir"] == "in" && f["kind"] == "text" && json::parse(f["text"].get<std::string>())["type"] == "bye";
  });
  EXPECT_EQ(json::parse(frames_to_bye.back()["text"].get<std::string>()),
            json::parse(R"({"type":"bye","sessionId":"S1","reason":"client_stop"})"));
}

TEST_F(SessionSignaling, UnreadableFramesAndBadCandidatesAreLoggedAndTheSessionGoesOn) {
  start_registered();
  const std::size_t drops_before = g_log->count("drop unrecognised signaling frame");
  const std::size_t rejected_before = g_log->count("remote ice candidate rejected");
  sig.send_text(R"({"type":"mystery","sessionId":"S1"})");
  sig.send_text(R"({"type":"ice_candidate","sessionId":"S1","from":"viewer","candidate":{"candidate":"candidate:garbage"}})");
  sig.send_text(R"({"type":"answer","sessionId":"S1","sdp":"v=0","from":"viewer"})");
  sig.send_text(R"({"type":"quality-change","sessionId":"S1","profile":"LOW"})");
  const json still = agent.wait_status([&](const json&) { return profile_cell() == 3; }, 10s);
  EXPECT_EQ(still, json::parse(R"({"kind":"connecting","session_id":"S1"})"));
  EXPECT_EQ(g_log->count("drop unrecognised signaling frame") - drops_before, 1u);
  EXPECT_EQ(g_log->count("remote ice candidate rejected") - rejected_before, 1u);
  EXPECT_GE(g_log->count("unexpected answer from gateway"), 1u);
  EXPECT_GE(g_log->count(R"(quality-change received profile="LOW" initiated_by="unknown")"), 1u);
}

TEST_F(SessionSignaling, ThirtyThreeMessagesAreHandledInTheOrderSent) {
  start_registered();
  const QualityProfile cycle[] = {QualityProfile::High, QualityProfile::Low, QualityProfile::Meeting};
  std::string expected;
  for (int i = 0; i < 33; ++i) {
    const std::string name(quality_profile_name(cycle[i % 3]));
    sig.send_text(R"({"type":"quality-change","sessionId":"S1","profile":")" + name + R"(","initiatedBy":"n)" +
                  std::to_string(i) + R"("})");
  }
  sig.send_text(R"({"type":"quality-change","sessionId":"S1","profile":"FAST_CONTROL","initiatedBy":"last"})");
  agent.wait_status([&](const json&) { return profile_cell() == 4; }, 10s);
  ASSERT_EQ(profile_cell(), 4);
  const std::string log = g_log->text();
  std::size_t at = 0;
  for (int i = 0; i < 33; ++i) {
    const std::string line = R"(quality-change received profile=")" + std::string(quality_profile_name(cycle[i % 3])) +
                             R"(" initiated_by="n)" + std::to_string(i) + "\"";
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "message " << i << " missing or out of order";
    at = found + line.size();
  }
}

TEST_F(SessionSignaling, AHostNameMismatchFailsTheConnect) {
  auto started = agent.start(session_params("S1", sig.wrong_name_url("/ws")));
  ASSERT_TRUE(started);
  const json s = agent.wait_kind("error");
  EXPECT_THAT(s.value("message", ""), StartsWith("internal: ws connect failed: "));
  EXPECT_EQ(sig.texts_from_agent().size(), 0u);
}

TEST_F(SessionSignaling, StopReturnsInTimeWhateverTheServerDoes) {
  struct Case {
    const char* name;
    std::function<std::string(testing::TestSignaling&)> prepare;  // the URL to dial
    bool registered;                                              // wait for register_device first
  } cases[] = {
      {"handshake never answered",
       [](auto& s) {
         s.set_handshake("hang");
         return s.url("/ws");
       },
       false},
      {"TCP accepted, TLS never answered", [](auto& s) { return s.silent_url("/ws"); }, false},
      {"server stops reading",
       [](auto& s) {
         s.set_handshake("accept");
         return s.url("/ws");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sig.connections().size();
    auto started = agent.start(session_params("S1", c.prepare(sig)));
    ASSERT_TRUE(started);
    if (c.registered) {
      sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
      sig.pause();
    } else if (std::string(c.name).find("handshake") != std::string::npos) {
      sig.wait_connection(static_cast<int>(before) + 1);
    } else {
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(agent.status().value("kind", ""), "connecting");
    std::chrono::milliseconds took{};
    EXPECT_EQ(agent.stop(&took), R"({"kind":"idle"})");
    EXPECT_LT(took, 4s);
    EXPECT_EQ(agent.status(), json::parse(R"({"kind":"idle"})"));
    // A start right after works.
    auto next = agent.start(session_params("S2", sig.plain_url("/ws")));
    EXPECT_TRUE(next);
    agent.stop();
  }
}

TEST_F(SessionSignaling, NoSecretInStatusOrLogAfterARefusedAndAFailedSession) {
  sig.set_handshake("refuse", 403);
  ASSERT_TRUE(agent.start(session_params("S1", sig.url("/ws?x=1#frag"))));
  const json refused = agent.wait_kind("error");
  EXPECT_THAT(refused.value("message", ""), StartsWith("internal: ws connect failed: "));

  sig.set_handshake("accept");
  ASSERT_TRUE(agent.start(session_params("S2", "wss://user:pw-SECRET@127.0.0.1:" + std::to_string(sig.port()) + "/ws")));
  sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });
  sig.send_close(4001, "bad token");
  const json failed = agent.wait_kind("error");
  EXPECT_EQ(failed.value("message", ""), "internal: signaling closed unexpectedly");

  ASSERT_TRUE(agent.start(session_params("S3", "/relative?token=jwt+SECRET")));
  const json invalid = agent.wait_kind("error");
  EXPECT_THAT(invalid.value("message", ""), StartsWith("internal: invalid signaling url: /relative ("));

  for (const json& s : {refused, failed, invalid}) EXPECT_THAT(s.dump(), Not(HasSubstr("SECRET"))) << s.dump();
  const std::string log = g_log->text();
  EXPECT_THAT(log, Not(HasSubstr("SECRET")));
  EXPECT_THAT(log, Not(HasSubstr("#frag")));
  EXPECT_GE(g_log->count("session task failed"), 3u);
}

// A server that stops reading at once, then sends offers until the session task waits for room: its
// answers (large, through a long session id) fill the socket's buffers, then the outbound queue.
class StalledOutbound : public SessionSignaling {
 protected:
  const std::string id = std::string(14 * 1024, 'L');

  // True once the session task is held by a send: a quality change sent after the offers stays unread.
  bool fill() {
    sig.command({{"cmd", "set"}, {"pauseNew", true}});
    auto started = agent.start(session_params(id, sig.url("/ws")));
    if (!started) return false;
    sig.wait_connection();
    for (int i = 0; i < 400; ++i) {
      sig.send_text(json{{"type", "offer"}, {"sessionId", id}, {"sdp", testing::chromium_offer(i + 2)}, {"from", "viewer"}}.dump());
    }
    sig.send_text(json{{"type", "quality-change"}, {"sessionId", id}, {"profile", "LOW"}}.dump());
    std::this_thread::sleep_for(5s);
    return profile_cell() != 3;
  }
};

TEST_F(StalledOutbound, StopWaitsForTheByesRoomOnlySoLong) {
  ASSERT_TRUE(fill()) << "the outbound queue never filled";
  std::chrono::milliseconds took{};
  EXPECT_EQ(agent.stop(&took), R"({"kind":"idle"})");
  EXPECT_GE(took, 1900ms) << "the bye did not wait for room: the queue was not full";
  EXPECT_LT(took, 4s);
  EXPECT_EQ(agent.status(), json::parse(R"({"kind":"idle"})"));
}

TEST_F(StalledOutbound, ASendHeldByAServerThatNeverReadsFailsTheSessionWithinTheWriteDeadline) {
  const std::size_t write_errors = g_log->count("signaling write error");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(fill()) << "the outbound queue never filled";
  // The frame in the writer began before the fill ended; its 10 s run out within that.
  const json s = agent.wait_kind("error", 12s);
  EXPECT_EQ(s, json({{"kind", "error"}, {"message", "internal: signaling tx closed"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 17s);
  EXPECT_EQ(g_log->count("signaling write error") - write_errors, 1u);
}

// An X display that takes connections and never answers: the kernel accepts them, nobody reads.
class SilentXDisplay {
 public:
  SilentXDisplay() {
    ::mkdir("/tmp/.X11-unix", 01777);
    for (int n = 700; n < 800 && fd_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        path_ = path;
        name_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentXDisplay() { hang_up(); }
  SilentXDisplay(const SilentXDisplay&) = delete;
  SilentXDisplay& operator=(const SilentXDisplay&) = delete;

  const std::string& name() const { return name_; }
  // Whether a client connected within `limit`.
  bool client_within(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Ends every connection: the clients' reads see the end.
  void hang_up() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    for (int c; client_within(0ms) && (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_, name_;
};

// Set-up opens the input sink's display, which accepts and never answers: the stop still ends the
// session at once and whole (bye, Close, the peer's threads), leaving only the blocking thread that
// waits in the X call, and that one too once the display hangs up.
TEST_F(SessionSignaling, AStopWhileTheInputDisplayNeverAnswersEndsTheWholeSession) {
  // The first session starts GStreamer's process-wide threads.
  start_registered("warm-up");
  agent.stop();
  const std::size_t baseline = testing::threads_settled(0, 3s);

  SilentXDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no free display number";
  setenv("DISPLAY", display.name().c_str(), 1);
  auto started = agent.start(session_params("S1", sig.url("/ws")));
  ASSERT_TRUE(started) << started.error().display();
  sig.wait_frames([](const json& f) { return f["conn"] == 2 && f["dir"] == "in" && f["kind"] == "text"; });
  ASSERT_TRUE(display.client_within(10s)) << "the input sink never dialled the display";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.status().value("kind", ""), "connecting");

  std::chrono::milliseconds took{};
  EXPECT_EQ(agent.stop(&took), R"({"kind":"idle"})");
  unsetenv("DISPLAY");
  EXPECT_LT(took, 3s);
  const auto frames = sig.wait_frames([](const json& f) { return f["conn"] == 2 && is_close_from_agent(f); });
  EXPECT_EQ(frames.back()["code"], 1000);
  EXPECT_THAT(sig.texts_from_agent(2), ElementsAre(json::parse(R"({"type":"register_device","sessionId":"S1"})"),
                                                   json::parse(R"({"type":"bye","sessionId":"S1","reason":"client_stop"})")));
  EXPECT_EQ(g_log->count("left behind"), 0u);

  // The X call may keep its one thread, nothing more; once it returns, not even that.
  EXPECT_LE(testing::threads_settled(baseline + 1, 5s), baseline + 1);
  display.hang_up();
  EXPECT_LE(testing::threads_settled(baseline, 15s), baseline);
}

}  // namespace
}  // namespace pelmor
