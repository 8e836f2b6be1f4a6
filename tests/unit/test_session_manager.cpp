// The session manager and the session commands without a network: sessions whose URL cannot be
// dialled fail at once, so every status the manager goes through can be watched here.
#include <gtest/gtest.h>

#include <chrono>

#include "commands_session.hpp"
#include "json/value.hpp"
#include "session/manager.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// Drives the session manager and the three session commands from outside, using URLs that have no
// host, so a start succeeds at first and then fails in the background. Each test runs one
// coroutine at a time to its end on the fixture's runtime, and the helpers read the status between
// those runs. Code that looks inside the manager locks the manager first and its inner state
// second. The word "secret" sits in the URL query and in both tokens, so one search of an error
// text finds a leak from any of them.
SessionParams bad_url_params(std::string id) {
  SessionParams p;
  p.session_id = std::move(id);
  p.signaling_url = "/not-absolute?token=secret-jwt";
  p.device_jwt = "secret-jwt";
  p.connect_token = "secret-resume";
  p.fps = 30;
  return p;
}

// The manager is taken by value, so the coroutine frame keeps it alive while suspended. The lock
// is held until the status has been read.
rt::awaitable<SessionStatus> status_of(SharedSessionManager manager) {
  auto outer = co_await manager->lock();
  co_return co_await outer->status();
}

// Polls until the status is no longer Connecting (at most 5 s).
rt::awaitable<SessionStatus> settled_status(SharedSessionManager manager) {
  // 500 rounds of 10 ms make the 5 s. Each round gives the lock back before sleeping, so this
  // polling doesn't hold up a session that needs it. On timeout the last status is returned as it
  // is, and the caller's check fails instead of hanging.
  for (int i = 0; i < 500; ++i) {
    SessionStatus s = co_await status_of(manager);
    if (!std::holds_alternative<SessionStatus::Connecting>(s.value)) co_return s;
    co_await rt::sleep_for(10ms);
  }
  co_return co_await status_of(manager);
}

// The text must be valid JSON, because the parse result is unwrapped without a check. Wrong or
// missing fields are fine: they reach start_session, which is what the refusal tests need.
rt::awaitable<shell::Answer> start_command(SharedSessionManager manager, std::string params_text) {
  auto value = json::parse(params_text);
  co_return co_await start_session(std::move(manager), std::move(value).value());
}

class SessionManagerTest : public ::testing::Test {
 protected:
  // Declared before the manager, so it is destroyed after the fixture's own reference to the
  // manager is gone.
  rt::Runtime runtime{2};
  SharedSessionManager manager = make_session_manager();
};

TEST_F(SessionManagerTest, StartsConnectingAndAFailedSessionShowsError) {
  auto started = testing::run(runtime, SessionManager::start(manager, bad_url_params("S1")));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->first, "S1");
  // The bad URL doesn't show up here: start answers Connecting, and the failure arrives later
  // through the status.
  EXPECT_EQ(started->second, SessionStatus{SessionStatus::Connecting{"S1"}});

  SessionStatus s = testing::run(runtime, settled_status(manager));
  const auto* error = std::get_if<SessionStatus::Error>(&s.value);
  ASSERT_NE(error, nullptr) << session_status_json(s);
  // rfind with position 0 is a prefix test. The text goes from the path straight to " (", so the
  // query with its token has been cut off.
  EXPECT_EQ(error->message.rfind("internal: invalid signaling url: /not-absolute (", 0), 0u) << error->message;
  EXPECT_EQ(session_status_json(s).find("secret"), std::string::npos);

  // The failed session cleared its handles.
  auto state = testing::run(runtime, [](SharedSessionManager m) -> rt::awaitable<bool> {
    auto outer = co_await m->lock();
    auto inner = co_await outer->state->lock();
    co_return !inner->task && !inner->stop_tx && !inner->stop_flag && !inner->profile_cell;
  }(manager));
  EXPECT_TRUE(state);
}

TEST_F(SessionManagerTest, ErrorIsReplacedByTheNextStart) {
  ASSERT_TRUE(testing::run(runtime, SessionManager::start(manager, bad_url_params("S1"))));
  ASSERT_TRUE(std::holds_alternative<SessionStatus::Error>(testing::run(runtime, settled_status(manager)).value));

  // No stop comes between the two starts: a manager left in Error takes a new session directly.
  auto again = testing::run(runtime, SessionManager::start(manager, bad_url_params("S2")));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->second, SessionStatus{SessionStatus::Connecting{"S2"}});
  EXPECT_TRUE(std::holds_alternative<SessionStatus::Error>(testing::run(runtime, settled_status(manager)).value));
}

TEST_F(SessionManagerTest, StopFromErrorAndFromIdleEndsIdle) {
  ASSERT_TRUE(testing::run(runtime, SessionManager::start(manager, bad_url_params("S1"))));
  ASSERT_TRUE(std::holds_alternative<SessionStatus::Error>(testing::run(runtime, settled_status(manager)).value));

  EXPECT_EQ(testing::run(runtime, stop_session(manager)).json, R"({"kind":"idle"})");
  EXPECT_TRUE(testing::run(runtime, status_of(manager)).is_idle());
  // Nothing running: the same answer, at once.
  const auto before = std::chrono::steady_clock::now();
  // The time limit catches a stop that waits for something although no session is left.
  const shell::Answer again = testing::run(runtime, stop_session(manager));
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json, R"({"kind":"idle"})");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(SessionManagerTest, StopCancelsAndWaitsForTheBackgroundLoops) {
  // Two loops that run until their token is cancelled, stored as start_background_loops stores them.
  auto ended = std::make_shared<std::atomic<int>>(0);
  testing::run(runtime, [](SharedSessionManager m, std::shared_ptr<std::atomic<int>> ended) -> rt::awaitable<bool> {
    auto outer = co_await m->lock();
    auto inner = co_await outer->state->lock();
    // Copies of a token share one cancelled state, so cancelling the stored copy wakes both loops.
    rt::CancellationToken token;
    inner->loop_token = token;
    for (int i = 0; i < 2; ++i) {
      // The loop's lambda captures nothing and gets its token and counter as parameters. Those are
      // copied into the coroutine frame, whereas captures would die with the temporary lambda
      // while the loop still runs.
      inner->loop_handles.push_back(rt::spawn(
          co_await boost::asio::this_coro::executor,
          [](rt::CancellationToken t, std::shared_ptr<std::atomic<int>> ended) -> rt::awaitable<void> {
            co_await t.cancelled();
            // This delay makes the test able to tell cancelling from waiting: a stop that only
            // cancelled would return before the counter reaches 2.
            co_await rt::sleep_for(20ms);
            ++*ended;
          }(token, ended),
          "loop"));
    }
    co_return true;
  }(manager, ended));

  EXPECT_EQ(testing::run(runtime, stop_session(manager)).json, R"({"kind":"idle"})");
  EXPECT_EQ(ended->load(), 2);
  auto left = testing::run(runtime, [](SharedSessionManager m) -> rt::awaitable<bool> {
    auto outer = co_await m->lock();
    auto inner = co_await outer->state->lock();
    // Both the token and the handles must be gone, so that a later session doesn't find a
    // cancelled token.
    co_return !inner->loop_token && inner->loop_handles.empty();
  }(manager));
  EXPECT_TRUE(left);
}

TEST_F(SessionManagerTest, StopResetsTheTransportModeOnlyWhenASessionWasThere) {
  auto set_wss = [](SharedSessionManager m) -> rt::awaitable<bool> {
    auto outer = co_await m->lock();
    auto inner = co_await outer->state->lock();
    inner->in_wss = true;
    co_return true;
  };
  auto in_wss = [](SharedSessionManager m) -> rt::awaitable<bool> {
    auto outer = co_await m->lock();
    auto inner = co_await outer->state->lock();
    co_return inner->in_wss;
  };
  // The flag is set by hand while the status is idle, so this stop finds no session and must leave
  // it true.
  testing::run(runtime, set_wss(manager));
  testing::run(runtime, stop_session(manager));
  EXPECT_TRUE(testing::run(runtime, in_wss(manager)));

  ASSERT_TRUE(testing::run(runtime, SessionManager::start(manager, bad_url_params("S1"))));
  // Waiting for Error first means that the stop below meets a finished session, not one still
  // connecting.
  testing::run(runtime, settled_status(manager));
  testing::run(runtime, stop_session(manager));
  EXPECT_FALSE(testing::run(runtime, in_wss(manager)));
}

TEST_F(SessionManagerTest, CommandsAnswerWithTheirJson) {
  EXPECT_EQ(testing::run(runtime, get_session_status(manager)).json, R"({"kind":"idle"})");

  // In the raw string, S\"1 is the JSON form of the id S"1. The answer must escape it again in
  // both places, under sessionId outside and session_id inside the state.
  const shell::Answer started = testing::run(
      runtime, start_command(manager, R"({"sessionId":"S\"1","signalingUrl":"/x","deviceJwt":"","iceServers":[],)"
                                      R"("bitrateKbps":2000,"fps":30,"width":1280,"height":720})"));
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.json, R"({"sessionId":"S\"1","state":{"kind":"connecting","session_id":"S\"1"}})");

  testing::run(runtime, settled_status(manager));
  const shell::Answer status = testing::run(runtime, get_session_status(manager));
  EXPECT_EQ(status.json.rfind(R"({"kind":"error","message":"internal: invalid signaling url: /x ()", 0), 0u)
      << status.json;
}

TEST_F(SessionManagerTest, UnreadableParamsAreTheBridgesArgumentErrorAndTouchNothing) {
  const shell::Answer missing = testing::run(
      runtime, start_command(manager, R"({"sessionId":"S","signalingUrl":"/x","deviceJwt":"","iceServers":[],)"
                                      R"("bitrateKbps":2000,"fps":30,"width":1280})"));
  EXPECT_FALSE(missing.ok);
  // The error answer is itself a JSON string, hence the quotes inside the raw literal.
  EXPECT_EQ(missing.json,
            R"("invalid args `params` for command `start_session`: missing field `height` at line 1 column 1")");

  // Many fields are missing here as well, yet the repeated fps is what gets reported.
  const shell::Answer twice = testing::run(runtime, start_command(manager, R"({"fps":1,"fps":2})"));
  EXPECT_FALSE(twice.ok);
  EXPECT_NE(twice.json.find("duplicate field `fps`"), std::string::npos) << twice.json;
  // Still idle after both refusals, so neither call got as far as starting a session.
  EXPECT_TRUE(testing::run(runtime, status_of(manager)).is_idle());
}

}  // namespace
}  // namespace pelmor
