// The signaling client against the Node test signaling server over real TLS: the handshake on the
// wire, frames both ways, the ends of a connection and the bounds on every wait.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "logging/log.hpp"
#include "session/signaling.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_backend.hpp"
#include "support/test_signaling.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using testing::TestSignaling;
using Clock = std::chrono::steady_clock;

// The agent logs to standard output: the whole run's output goes to a file that the tests read.
class LogFile : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);
    setenv("PELMOR_LOG", "info", 1);
    path_ = dir_ / "stdout.log";
    saved_ = dup(STDOUT_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    log::install();
  }
  // The captured run (test results and log lines together) goes to the real output at the end.
  void TearDown() override {
    const std::string captured = text();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    fwrite(captured.data(), 1, captured.size(), stdout);
    fflush(stdout);
  }
  static std::string text() {
    fflush(stdout);
    std::ifstream in(instance->path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log lines written after `mark` (a length of text()) that contain `needle`.
  static std::vector<std::string> lines_with(std::string_view needle, std::size_t mark = 0) {
    std::vector<std::string> out;
    std::istringstream in(text().substr(mark));
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static inline LogFile* instance = nullptr;

 private:
  testing::ScratchDir dir_{"pelmor-signaling-log"};
  std::string path_;
  int saved_ = -1;
};

const auto* const kLogEnv = [] {
  auto* env = new LogFile;
  LogFile::instance = env;
  return ::testing::AddGlobalTestEnvironment(env);
}();

SignalingTimeouts short_timeouts() {
  SignalingTimeouts t;
  t.connect = 3s;
  t.idle = 2s;
  t.close = 1s;
  return t;
}

// One started client, as the session task holds it.
struct Session {
  rt::Receiver<SignalingInbound> inbound;
  std::shared_ptr<SignalingClient> client;
};

class SignalingClientTest : public ::testing::Test {
 protected:
  Result<SignalingConnection> connect(const std::string& url, SignalingTimeouts t = short_timeouts()) {
    return testing::run(runtime_, connect_signaling(url, t));
  }

  Session open(const std::string& url, SignalingTimeouts t = short_timeouts()) {
    auto conn = connect(url, t);
    if (!conn) throw std::runtime_error("connect failed: " + conn.error().display());
    auto [in_tx, in_rx] = rt::channel<SignalingInbound>(kSignalingQueueCapacity);
    auto [out_tx, out_rx] = rt::channel<SignalingOutbound>(kSignalingQueueCapacity);
    SignalingClient::start(std::move(*conn), std::move(in_tx), std::move(out_rx), t);
    return Session{std::move(in_rx), std::make_shared<SignalingClient>(std::move(out_tx))};
  }

  static rt::awaitable<std::optional<std::optional<SignalingInbound>>> recv_within(rt::Receiver<SignalingInbound>* rx,
                                                                                  std::chrono::milliseconds limit) {
    auto r = co_await rt::first_of(rx->recv(), rt::sleep_for(limit));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }

  // The next message; nullopt when the queue ended. Fails the test when nothing comes in time.
  std::optional<SignalingInbound> next(Session& s, std::chrono::milliseconds limit = 5s) {
    auto r = testing::run(runtime_, recv_within(&s.inbound, limit));
    if (!r) {
      ADD_FAILURE() << "no inbound message or end within " << limit.count() << " ms";
      return std::nullopt;
    }
    return std::move(*r);
  }

  bool nothing_within(Session& s, std::chrono::milliseconds limit) {
    return !testing::run(runtime_, recv_within(&s.inbound, limit)).has_value();
  }

  Result<void> send(Session& s, SignalingOutbound m) { return testing::run(runtime_, s.client->send(std::move(m))); }

  static std::string session_of(const std::optional<SignalingInbound>& m) {
    if (!m) return "<end>";
    if (const auto* r = std::get_if<SignalingInbound::PeerReady>(&m->value)) return r->session_id;
    return "<" + std::string(signaling_inbound_tag(*m)) + ">";
  }

  static std::string peer_ready(std::string_view id) {
    return R"({"type":"peer_ready","sessionId":")" + std::string(id) + R"(","peer":"viewer"})";
  }

  TestSignaling sig_;
  rt::Runtime runtime_{2};
};

TEST_F(SignalingClientTest, HandshakeCarriesOnlyTheStandardHeadersAndTheQueryAsGiven) {
  const std::string query = "resumeToken=a%2Bb%26c&token=eyJ.x-y_z&role=device&sessionId=S%201";
  auto s = open(sig_.url("/signal/v1?" + query + "#fragment"));
  const auto conn = sig_.wait_connection();
  EXPECT_EQ(conn["path"], "/signal/v1");
  EXPECT_EQ(conn["rawQuery"], query);
  EXPECT_EQ(conn["role"], "device");
  EXPECT_EQ(conn["sessionId"], "S 1");
  std::set<std::string> names;
  for (const auto& h : conn["headers"]) {
    std::string name = h[0].get<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(names.insert(name).second) << "header given twice: " << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}));
  EXPECT_EQ(TestSignaling::header_of(conn, "Host"), "127.0.0.1:" + std::to_string(sig_.port()));
  EXPECT_EQ(TestSignaling::header_of(conn, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(TestSignaling::header_of(conn, "Upgrade"), "websocket");

  // an empty path is dialled as "/"; plain ws works the same way
  auto plain = open(sig_.plain_url("?role=device&sessionId=P"));
  const auto second = sig_.wait_connection(2);
  EXPECT_EQ(second["listener"], "plain");
  EXPECT_EQ(second["path"], "/");
  EXPECT_EQ(second["rawQuery"], "role=device&sessionId=P");
}

TEST_F(SignalingClientTest, FramesBothWaysSkippingBinaryAndControlFrames) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  ASSERT_TRUE(send(s, SignalingOutbound{SignalingOutbound::RegisterDevice{"S1"}}));
  ASSERT_TRUE(send(s, SignalingOutbound{SignalingOutbound::Bye{"S1", "client_stop"}}));
  sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "in" && f["kind"] == "text" && f["text"].get<std::string>().find("bye") != std::string::npos; });
  const auto texts = sig_.raw_texts_from_agent();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], R"({"type":"register_device","sessionId":"S1"})");
  EXPECT_EQ(texts[1], R"({"type":"bye","sessionId":"S1","reason":"client_stop"})");
  for (const auto& f : sig_.frames()) {
    if (f["dir"] == "in" && f["kind"] == "text") {
      EXPECT_TRUE(f["text"].get<std::string>().starts_with(R"({"type":)"));
    }
  }

  sig_.send_binary(std::string("\x00\x01\xff", 3));
  sig_.send_ping("are you there");
  sig_.send_text(peer_ready("after"));
  EXPECT_EQ(session_of(next(s)), "after");
  // the ping was answered with its payload
  sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "in" && f["kind"] == "pong" && f["text"] == "are you there"; });
}

TEST_F(SignalingClientTest, ThirtyThreeFramesKeepTheirOrderWhileTheConsumerIsBusy) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  for (int i = 1; i <= 33; ++i) sig_.send_text(peer_ready("m" + std::to_string(i)));
  std::this_thread::sleep_for(500ms);  // the queue fills and the reader waits with the 33rd
  for (int i = 1; i <= 33; ++i) EXPECT_EQ(session_of(next(s)), "m" + std::to_string(i));
  EXPECT_TRUE(nothing_within(s, 200ms));
}

TEST_F(SignalingClientTest, UnknownTagLogsOneCappedEscapedWarningAndReadingGoesOn) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  const std::size_t mark = LogFile::text().size();
  // 600 two-byte characters: a cut at 512 bytes must not split one
  std::string pad;
  for (int i = 0; i < 600; ++i) pad += "é";
  const std::string frame = R"({"type":"nope","note":"a\"b\nc","pad":")" + pad + R"("})";
  sig_.send_text(frame);
  sig_.send_text(peer_ready("next"));
  EXPECT_EQ(session_of(next(s)), "next");

  const auto lines = LogFile::lines_with("drop unrecognised signaling frame", mark);
  ASSERT_EQ(lines.size(), 1u) << LogFile::text().substr(mark);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(" WARN "), std::string::npos);
  EXPECT_NE(line.find("body_len=" + std::to_string(frame.size())), std::string::npos) << line;
  EXPECT_NE(line.find("error=\"unknown variant `nope`, expected one of `peer_ready`"), std::string::npos) << line;
  // the body is quoted with its escapes and cut on a character boundary
  const auto body_at = line.find("body=\"");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_NE(line.find(R"(\"note\":\"a\\\"b\\nc\")", body_at), std::string::npos) << line;
  EXPECT_NE(line.find("é…\""), std::string::npos) << line;
  EXPECT_LT(line.size(), 1600u);
}

TEST_F(SignalingClientTest, AFloodOfUnreadableFramesLogsTheFirstFewThenACount) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  const std::size_t mark = LogFile::text().size();
  for (int i = 0; i < 50; ++i) sig_.send_text(R"({"type":"nope","n":)" + std::to_string(i) + "}");
  sig_.send_text(peer_ready("after"));
  EXPECT_EQ(session_of(next(s)), "after") << "reading goes on through the flood";
  EXPECT_EQ(LogFile::lines_with("drop unrecognised signaling frame", mark).size(), 5u) << LogFile::text().substr(mark);
  // The count of the rest is given at the latest when the reader ends.
  sig_.send_close(1000, "done");
  EXPECT_EQ(session_of(next(s)), "<end>");
  const auto counted = LogFile::lines_with("unreadable frames", mark);
  ASSERT_EQ(counted.size(), 1u) << LogFile::text().substr(mark);
  EXPECT_NE(counted[0].find(" WARN "), std::string::npos) << counted[0];
  EXPECT_NE(counted[0].find("dropped 45 unreadable frames dropped=45"), std::string::npos) << counted[0];
}

TEST_F(SignalingClientTest, ServerCloseEndsTheInboundQueueAndIsAnswered) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  const std::size_t mark = LogFile::text().size();
  sig_.send_text(peer_ready("before"));
  sig_.send_close(1000, "bye now");
  EXPECT_EQ(session_of(next(s)), "before");
  EXPECT_EQ(session_of(next(s)), "<end>");
  const auto lines = LogFile::lines_with("signaling socket closed by peer", mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO "), std::string::npos);
  EXPECT_NE(lines[0].find("reason=1000 \"bye now\""), std::string::npos) << lines[0];
  // the agent answered the Close
  sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "in" && f["kind"] == "close" && f["code"] == 1000; });
}

TEST_F(SignalingClientTest, TcpDropIsAReadErrorAndLaterSendsFail) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  const std::size_t mark = LogFile::text().size();
  sig_.wait_connection();
  sig_.drop();
  EXPECT_EQ(session_of(next(s)), "<end>");
  EXPECT_EQ(LogFile::lines_with("signaling read error", mark).size(), 1u) << LogFile::text().substr(mark);

  // The writer learns of the broken link at its next write; from then on every send fails at once.
  std::optional<std::string> failure;
  for (int i = 0; i < 100 && !failure; ++i) {
    auto r = send(s, SignalingOutbound{SignalingOutbound::RegisterDevice{"S1"}});
    if (!r) failure = r.error().display();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(failure, "internal: signaling tx closed");
}

TEST_F(SignalingClientTest, DeadLinkFailsTheReadWithinTheIdleTimeOut) {
  auto t = short_timeouts();
  t.idle = 1s;
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"), t);
  sig_.wait_connection();
  const std::size_t mark = LogFile::text().size();
  sig_.pause();  // stops reading: the agent's pings go unanswered
  const auto started = Clock::now();
  EXPECT_EQ(session_of(next(s, 5s)), "<end>");
  EXPECT_LT(Clock::now() - started, 3s);
  const auto lines = LogFile::lines_with("signaling read error", mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("timeout"), std::string::npos) << lines[0];
}

TEST_F(SignalingClientTest, QuietButLiveLinkStaysOpenOnKeepAlivePings) {
  auto t = short_timeouts();
  t.idle = 1s;
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"), t);
  EXPECT_TRUE(nothing_within(s, 3s));
  sig_.send_text(peer_ready("still here"));
  EXPECT_EQ(session_of(next(s)), "still here");
  bool pinged = false;
  for (const auto& f : sig_.frames()) pinged = pinged || (f["dir"] == "in" && f["kind"] == "ping");
  EXPECT_TRUE(pinged);
}

TEST_F(SignalingClientTest, DroppingTheClientFlushesAndClosesWith1000) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(s, SignalingOutbound{SignalingOutbound::RegisterDevice{"q" + std::to_string(i)}}));
  s.client.reset();  // the last sender: the queue ends after what was queued
  const auto frames = sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "in" && f["kind"] == "close"; });
  std::vector<std::string> texts;
  for (const auto& f : frames) {
    if (f["dir"] == "in" && f["kind"] == "text") texts.push_back(f["text"]);
  }
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[4], R"({"type":"register_device","sessionId":"q4"})");
  EXPECT_EQ(frames.back()["code"], 1000);
  // the server's reply ends the reader quietly
  EXPECT_EQ(session_of(next(s)), "<end>");
  sig_.wait_frames([](const nlohmann::json& f) { return f["kind"] == "end"; });
}

TEST_F(SignalingClientTest, CloseToAServerThatStoppedReadingIsBounded) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));  // close bound: 1 s
  sig_.wait_connection();
  sig_.pause();
  const auto started = Clock::now();
  s.client.reset();
  EXPECT_EQ(session_of(next(s, 5s)), "<end>");
  EXPECT_LT(Clock::now() - started, 3s);
}

TEST_F(SignalingClientTest, ServerRelaysBetweenTheDeviceAndTheViewerOfOneSession) {
  auto device = open(sig_.url("/ws?role=device&sessionId=R1"));
  auto viewer = open(sig_.url("/ws?role=viewer&sessionId=R1"));
  auto other = open(sig_.url("/ws?role=viewer&sessionId=R2"));
  sig_.wait_connection(3);
  // what the viewer sends reaches the device as it was sent
  ASSERT_TRUE(send(viewer, SignalingOutbound{SignalingOutbound::RegisterViewer{"R1"}}));
  sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "out" && f["conn"] == 1; });
  ASSERT_TRUE(send(device, SignalingOutbound{SignalingOutbound::Answer{"R1", "v=0"}}));
  const auto frames = sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "out" && f["conn"] == 2; });
  EXPECT_EQ(frames.back()["text"], R"({"type":"answer","sessionId":"R1","sdp":"v=0"})");
  for (const auto& f : sig_.frames()) EXPECT_NE(f["conn"], 3) << f.dump();
}

TEST_F(SignalingClientTest, FramesOverOneMebibyteAreRefused) {
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"));
  // exactly the limit is read
  const std::string head = R"({"type":"peer_ready","peer":"viewer","sessionId":")";
  const std::string tail = R"("})";
  const std::string at_limit = head + std::string(kSignalingMaxFrameBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kSignalingMaxFrameBytes);
  sig_.send_text(at_limit);
  EXPECT_EQ(session_of(next(s)).size(), kSignalingMaxFrameBytes - head.size() - tail.size());

  const std::size_t mark = LogFile::text().size();
  sig_.send_text(at_limit + " ");
  EXPECT_EQ(session_of(next(s)), "<end>");
  const auto lines = LogFile::lines_with("signaling read error", mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error=inbound frame over 1048576 bytes"), std::string::npos) << lines[0];
  // refused with the close code for a message too big
  sig_.wait_frames([](const nlohmann::json& f) { return f["dir"] == "in" && f["kind"] == "close" && f["code"] == 1009; });
}

TEST_F(SignalingClientTest, ConnectFailuresNameTheStepAndOnlySchemeHostPortAndPath) {
  const std::string secrets = "?token=SECRET-JWT&resumeToken=SECRET-RESUME#SECRET-FRAGMENT";
  const std::string port = std::to_string(sig_.port());

  auto wrong = connect(sig_.wrong_name_url("/ws" + secrets));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().display().starts_with("internal: ws connect failed: TLS handshake: certificate verify failed"))
      << wrong.error().display();

  sig_.set_handshake("refuse", 403);
  auto refused = connect(sig_.url("/ws" + secrets));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "internal: ws connect failed: WebSocket handshake: The WebSocket handshake was declined by the remote peer "
            "(wss://127.0.0.1:" + port + "/ws)");

  auto scheme = connect("https://user:password@127.0.0.1:" + port + "/ws" + secrets);
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().display(),
            "internal: ws connect failed: unsupported URL scheme \"https\" (https://127.0.0.1:" + port + "/ws)");

  auto closed_port = connect("wss://user:password@127.0.0.1:" + std::to_string(testing::TestBackend::unused_port()) + "/x" + secrets);
  ASSERT_FALSE(closed_port);
  EXPECT_TRUE(closed_port.error().display().starts_with("internal: ws connect failed: TCP connect: Connection refused"))
      << closed_port.error().display();

  auto garbage = connect("not a url");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().display().starts_with("internal: ws connect failed: URL does not parse"));

  for (const auto* r : {&wrong, &refused, &scheme, &closed_port}) {
    const std::string text = r->error().display();
    for (const char* s : {"SECRET", "password", "user@", "#"}) EXPECT_EQ(text.find(s), std::string::npos) << text;
  }
  const std::string all = LogFile::text();
  EXPECT_EQ(all.find("SECRET"), std::string::npos);
  EXPECT_EQ(signaling_url_display("wss://u:p@h.example:8443/a/b?token=x#y"), "wss://h.example:8443/a/b");
  EXPECT_EQ(signaling_url_display("wss://h.example"), "wss://h.example/");
  EXPECT_FALSE(signaling_url_display("/just/a/path"));
}

TEST_F(SignalingClientTest, UnansweredHandshakesFailWithinTheConnectBound) {
  auto t = short_timeouts();
  t.connect = 1s;
  const std::string port = std::to_string(sig_.port());

  sig_.set_handshake("hang");
  auto started = Clock::now();
  auto hung = connect(sig_.url("/ws?token=SECRET"), t);
  EXPECT_LT(Clock::now() - started, 2500ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().display(), "internal: ws connect failed: timed out after 1000 ms during WebSocket handshake "
                                    "(wss://127.0.0.1:" + port + "/ws)");

  started = Clock::now();
  auto silent = connect(sig_.silent_url("/ws"), t);
  EXPECT_LT(Clock::now() - started, 2500ms);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().display().starts_with("internal: ws connect failed: timed out after 1000 ms during TLS handshake"))
      << silent.error().display();
}

TEST_F(SignalingClientTest, AbandonedConnectEndsAtOnce) {
  sig_.set_handshake("hang");
  const auto started = Clock::now();
  auto r = testing::run(runtime_, [](std::string url) -> rt::awaitable<int> {
    auto out = co_await rt::first_of(connect_signaling(url, SignalingTimeouts{}), rt::sleep_for(300ms));
    co_return static_cast<int>(out.index());
  }(sig_.url("/ws")));
  EXPECT_EQ(r, 1);
  EXPECT_LT(Clock::now() - started, 2s);
  // the half-open connection was closed, not left for its 15 s deadline
  const auto deadline = Clock::now() + 3s;
  bool gone = false;
  while (!gone && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const auto conns = sig_.connections();
    gone = conns.size() == 1 && conns[0]["state"] == "hung" && conns[0].contains("socketClosed");
  }
  EXPECT_TRUE(gone) << sig_.connections().dump();
}

// Sends until a send fails; how many were queued, and how long the failing one waited.
struct SendFlood {
  int queued = 0;
  std::chrono::milliseconds last_wait{0};
  std::string failure;
};

rt::awaitable<SendFlood> flood(std::shared_ptr<SignalingClient> client, std::string payload, int cap) {
  SendFlood out;
  for (int i = 0; i < cap; ++i) {
    const auto started = Clock::now();
    // Named: g++ 12 destroys some temporaries of a co_await expression twice.
    SignalingOutbound message{SignalingOutbound::RegisterDevice{payload}};
    auto send = client->send(std::move(message));
    auto sent = co_await std::move(send);
    out.last_wait = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (!sent) {
      out.failure = sent.error().display();
      co_return out;
    }
    ++out.queued;
  }
  co_return out;
}

// A server that keeps the connection but stops reading: the socket's buffers fill, then the queue;
// the frame in the writer misses its deadline, the writer fails and the send waiting behind the full
// queue fails with it, within the deadline.
TEST_F(SignalingClientTest, AServerThatStopsReadingFailsTheWriterWithinTheWriteDeadline) {
  auto t = short_timeouts();
  t.idle = 60s;  // only the write deadline may end this connection
  t.write = 1s;
  auto s = open(sig_.url("/ws?role=device&sessionId=S1"), t);
  sig_.wait_connection();
  sig_.pause();
  const std::size_t mark = LogFile::text().size();
  const auto started = Clock::now();
  const SendFlood f = testing::run(runtime_, flood(s.client, std::string(60 * 1024, 'x'), 2000));
  EXPECT_EQ(f.failure, "internal: signaling tx closed");
  EXPECT_GE(f.queued, static_cast<int>(kSignalingQueueCapacity)) << "the queue was full before the writer gave up";
  EXPECT_LT(f.last_wait, 2500ms) << "the blocked send waited past the write deadline";
  EXPECT_LT(Clock::now() - started, 10s);
  const auto lines = LogFile::lines_with("signaling write error", mark);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error=frame not written within 1000 ms"), std::string::npos) << lines[0];
  EXPECT_TRUE(LogFile::lines_with("signaling read error", mark).empty()) << "the reader's end is the writer's doing";
  // the connection was given up, and the inbound queue ends with it
  EXPECT_EQ(session_of(next(s, 5s)), "<end>");
  auto late = send(s, SignalingOutbound{SignalingOutbound::RegisterDevice{"late"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "internal: signaling tx closed");
}

// A resolver that keeps every lookup and answers none, until told to answer them all.
class StuckResolver {
 public:
  SignalingResolve resolve() {
    return [state = state_](std::string, std::string, SignalingResolveDone done) {
      std::lock_guard lock(state->mutex);
      state->pending.push_back(std::move(done));
    };
  }
  std::size_t pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
  }
  // Answers every kept lookup with `port` on 127.0.0.1.
  void answer(int port) {
    std::vector<SignalingResolveDone> pending;
    {
      std::lock_guard lock(state_->mutex);
      pending.swap(state_->pending);
    }
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    for (auto& done : pending) {
      done({}, boost::asio::ip::tcp::resolver::results_type::create(at, "signaling.test", std::to_string(port)));
    }
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<SignalingResolveDone> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The connect bound holds while the name is still being looked up: the dial answers at its deadline
// (the product's 15 s, exact text) and a late answer of the lookup is dropped.
TEST_F(SignalingClientTest, ANameLookupThatNeverAnswersFailsAtTheConnectBound) {
  StuckResolver resolver;
  const std::string port = std::to_string(sig_.port());
  const auto started = Clock::now();
  auto r = testing::run(runtime_, connect_signaling("wss://signaling.test:" + port + "/ws?token=SECRET",
                                                    SignalingTimeouts{}, resolver.resolve()));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "internal: ws connect failed: timed out after 15000 ms during name resolution "
                                 "(wss://signaling.test:" + port + "/ws)");
  EXPECT_GE(took, 14500ms);
  EXPECT_LT(took, 16500ms);
  ASSERT_EQ(resolver.pending(), 1u) << "the lookup is still out";
  // The lookup finishes after all: its addresses lead nowhere.
  resolver.answer(sig_.port());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sig_.connections().size(), 0u) << sig_.connections().dump();

  // Shorter bounds hold the same way.
  auto t = short_timeouts();
  t.connect = 500ms;
  const auto again = Clock::now();
  auto shorter = testing::run(runtime_, connect_signaling("ws://signaling.test:" + port + "/ws", t, resolver.resolve()));
  EXPECT_LT(Clock::now() - again, 1500ms);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().display(), "internal: ws connect failed: timed out after 500 ms during name resolution "
                                       "(ws://signaling.test:" + port + "/ws)");
  resolver.answer(sig_.port());
}

}  // namespace
}  // namespace pelmor
