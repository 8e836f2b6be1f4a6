// The session poll's pieces that need no network: the WebSocket URL, the reply records, the session
// parameters, and which manager states let a pass go on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session_poll.hpp"
#include "support/memory_store.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using testing::MemoryStore;

TEST(SessionPoll, WebSocketUrl) {
  struct Case {
    const char* signaling;
    const char* base;
    const char* expected;
  } cases[] = {
      {"https://sig.example/ws?a=1", "https://api.example", "wss://sig.example/ws?a=1"},
      {"http://sig.example:8080/ws", "https://api.example", "ws://sig.example:8080/ws"},
      {"ws://sig.example/ws", "https://api.example", "ws://sig.example/ws"},
      {"wss://sig.example/ws", "http://api.example", "wss://sig.example/ws"},
      {"/signal/room", "https://api.example/", "wss://api.example/signal/room"},
      {"/signal", "http://127.0.0.1:3000///", "ws://127.0.0.1:3000/signal"},
      {"signal/room", "https://api.example", "wss://api.example/signal/room"},
      {"", "https://api.example/", "wss://api.example/"},
      {"HTTPS://sig.example/ws", "https://api.example", "wss://api.example/HTTPS://sig.example/ws"},
      {"WSS://x", "http://b", "ws://b/WSS://x"},
      {"https://", "http://b", "wss://"},
      {"/p", "api.example/", "api.example/p"},  // a base without a known scheme stays as it is
      {"p", "", "/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_ws_url(c.signaling, c.base), c.expected) << c.signaling << " " << c.base;
}

// The ICE entries take three forms: a full object, an object with just an empty urls list, and an
// array whose values go by position. The unknown member extra has to be skipped, and connectToken
// is present but empty, which must not read as missing.
constexpr const char* kPending =
    R"({"sessionId":"s-1","sessionType":"SCHEDULED","status":"PENDING","signalingUrl":"/sig",)"
    R"("connectToken":"","iceServers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c"},)"
    R"({"urls":[]},[["turn:c"],null]],"extra":{"x":1}})";

TEST(SessionPoll, ReplyReading) {
  // These replies mean that no session waits, so reading succeeds with an empty session; an error
  // would turn a quiet poll into a failed one. The record can also come as an array, with its
  // first element missing or null.
  for (const char* none : {"{}", R"({"session":null})", "[]", "[null]", R"({"other":1})"}) {
    auto r = json::read<SessionPollResponse>(none);
    ASSERT_TRUE(r) << none << ": " << r.error().display();
    EXPECT_FALSE(r->session) << none;
  }
  auto r = json::read<SessionPollResponse>(std::string(R"({"session":)") + kPending + "}");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->session);
  const PendingSession& s = *r->session;
  EXPECT_EQ(s.session_id, "s-1");
  EXPECT_EQ(s.session_type, "SCHEDULED");
  ASSERT_EQ(s.ice_servers.size(), 3u);
  EXPECT_EQ(s.ice_servers[2].urls, std::vector<std::string>{"turn:c"});
  EXPECT_FALSE(s.ice_servers[2].username);

  // The repeated sessionId is reported although other fields are missing too: the repeat is met
  // while reading, but absent fields are known only at the end of the object.
  struct Bad {
    std::string body;
    std::string message;
  } bad[] = {
      {R"({"session":{"sessionId":"s","sessionType":"t","status":"p","signalingUrl":"u","iceServers":[]}})",
       "missing field `connectToken`"},
      {R"({"session":{"sessionId":"s","sessionType":"t","status":"p","signalingUrl":"u","connectToken":"k",)"
       R"("iceServers":[{"username":"u"}]}})",
       "missing field `urls`"},
      {R"({"session":{"sessionId":"s","sessionType":"t","status":"p","signalingUrl":"u","connectToken":"k",)"
       R"("iceServers":[{"urls":"stun:a"}]}})",
       "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"session":{"sessionId":"s","sessionId":"s"}})", "duplicate field `sessionId`"},
      {R"({"session":["s","t","p","u"]})", "invalid length 4, expected struct PendingSession with 6 elements"},
      {R"({"session":{"sessionId":1}})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    auto e = json::read<SessionPollResponse>(b.body);
    ASSERT_FALSE(e) << b.body;
    EXPECT_EQ(e.error().kind(), AgentError::Kind::Json);
    EXPECT_NE(e.error().display().find(b.message), std::string::npos) << e.error().display();
  }
}

TEST(SessionPoll, ParametersFromAPendingSession) {
  auto r = json::read<PendingSession>(kPending);
  ASSERT_TRUE(r) << r.error().display();
  // The base ends in a slash and the signaling path starts with one; the joined address must hold
  // just one.
  const SessionParams p = session_params_from(*r, "https://api.example/");
  EXPECT_EQ(p.session_id, "s-1");
  EXPECT_EQ(p.signaling_url, "wss://api.example/sig");
  EXPECT_EQ(p.device_jwt, "");
  ASSERT_TRUE(p.connect_token);
  EXPECT_EQ(*p.connect_token, "");  // present, also when empty
  ASSERT_EQ(p.ice_servers.size(), 3u);
  EXPECT_EQ(p.ice_servers[0].urls, (std::vector<std::string>{"stun:a", "turn:b"}));
  EXPECT_EQ(p.ice_servers[0].username, "u");
  EXPECT_EQ(p.ice_servers[0].credential, "c");
  EXPECT_TRUE(p.ice_servers[1].urls.empty());
  EXPECT_FALSE(p.ice_servers[1].username);
  EXPECT_FALSE(p.ice_servers[1].credential);
  // The pending record carries no video settings, so these four values are defaults.
  EXPECT_EQ(p.bitrate_kbps, 2000u);
  EXPECT_EQ(p.fps, 30u);
  EXPECT_EQ(p.width, 1280u);
  EXPECT_EQ(p.height, 720u);
}

// Takes the manager lock first and the state lock inside it; the inner guard is declared last and
// so is released first. Both arguments are passed by value because the coroutine keeps them across
// its suspensions.
rt::awaitable<void> set_status(SharedSessionManager manager, SessionStatus status) {
  auto outer = co_await manager->lock();
  auto inner = co_await outer->state->lock();
  inner->status = std::move(status);
}

TEST(SessionPoll, OnlyIdleOrAFailedSessionLetsAPassGoOn) {
  using S = SessionStatus;
  // The result and the read count show how far a pass got. With no device id in the store, a pass
  // that goes on reads once and ends in NotPaired; one held back by the session state returns
  // success without a read.
  struct Case {
    const char* name;
    SessionStatus status;
    bool polls;
  } cases[] = {
      {"idle", S{S::Idle{}}, true},
      {"error", S{S::Error{"boom"}}, true},
      {"connecting", S{S::Connecting{"a"}}, false},
      {"connected", S{S::Connected{"a", 5}}, false},
      {"disconnecting", S{S::Disconnecting{"a"}}, false},
  };
  rt::Runtime runtime(2);
  for (const auto& c : cases) {
    // A new manager and store for each row, so neither the status nor the read count carries over.
    auto manager = make_session_manager();
    testing::run_void(runtime, set_status(manager, c.status));
    auto store = std::make_shared<MemoryStore>();  // no device id
    std::optional<LastJoinedSession> last;
    AgentConfig config;
    config.api_base_url = "https://127.0.0.1:9";
    const Result<void> r =
        testing::run(runtime, poll_once(config, store, last, manager, std::chrono::steady_clock::now()));
    if (c.polls) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), AgentError::Kind::NotPaired) << c.name;
      EXPECT_EQ(store->reads, 1) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(store->reads, 0) << c.name << ": nothing is read while a session runs";
    }
  }
}

}  // namespace
}  // namespace pelmor
