// The grace window over the peer connection's failures, and the switch to WSS fallback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "support/log_capture.hpp"
#include "session/ice_grace.hpp"
#include "session/manager.hpp"
#include "session/peer_events.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = IceFailureGrace::Clock;

// Feeds failures to a counter at hand-picked times and checks when it asks for the switch to WSS,
// then checks what the switch and the stop reset clear. The last test drives the same rule through
// a manager's locked state, where the handler takes no time argument, so its calls must all fall
// within one window. The times count from t0, which lies an hour past the clock's epoch and so
// differs from a default time point.
const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(IceFailureGrace, FailuresBelowTheThresholdAreAbsorbedAndTheThirdInTheWindowSwitches) {
  IceFailureGrace g;
  EXPECT_FALSE(g.record_failure(t0));
  EXPECT_EQ(g.failures, 1u);
  EXPECT_EQ(g.window_start, t0);
  EXPECT_FALSE(g.record_failure(t0 + 10s));
  EXPECT_EQ(g.failures, 2u);
  EXPECT_EQ(g.last_failure, t0 + 10s);
  EXPECT_TRUE(g.record_failure(t0 + 30s));  // the window's last instant still counts
  EXPECT_EQ(g.failures, 3u);
  // The window stays anchored at its first failure. It does not slide with later ones, so the
  // failure at 30 s is measured from t0 and not from the one at 10 s.
  EXPECT_EQ(g.window_start, t0);
}

TEST(IceFailureGrace, AWindowThatRanOutStartsAgain) {
  IceFailureGrace g;
  EXPECT_FALSE(g.record_failure(t0));
  EXPECT_FALSE(g.record_failure(t0 + 20s));
  EXPECT_FALSE(g.record_failure(t0 + 31s));  // a new window: one failure
  EXPECT_EQ(g.failures, 1u);
  EXPECT_EQ(g.window_start, t0 + 31s);
  EXPECT_FALSE(g.record_failure(t0 + 40s));
  // The restarted window began at 31 s, so 61 s is exactly 30 s into it. This is its third
  // failure, after those at 31 s and 40 s.
  EXPECT_TRUE(g.record_failure(t0 + 61s));
}

TEST(IceFailureGrace, TheCountStopsAtTheLargestValue) {
  IceFailureGrace g;
  g.window_start = t0;
  // One more increment of this 32-bit count would wrap to 0, which is below the threshold of 3,
  // and the call would return false.
  g.failures = 0xFFFFFFFFu;
  EXPECT_TRUE(g.record_failure(t0 + 1s));
  EXPECT_EQ(g.failures, 0xFFFFFFFFu);
}

class SwitchToWss : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The no-op line is logged at DEBUG, so the manager's log target has to be enabled at that
    // level before the captures.
    testing::install_test_logging("pelmor_agent::session::manager=debug");
  }
};

TEST_F(SwitchToWss, SwitchesOnceAndClearsTheGrace) {
  IceFailureGrace grace;
  bool in_wss = false;
  // Two failures stay one short of the threshold but leave all three recorded fields set, so the
  // checks after the switch have something to see cleared.
  grace.record_failure(t0);
  grace.record_failure(t0 + 1s);
  ::testing::internal::CaptureStdout();
  switch_to_wss(grace, in_wss);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(in_wss);
  EXPECT_FALSE(grace.window_start);
  EXPECT_FALSE(grace.last_failure);
  EXPECT_EQ(grace.failures, 0u);
  EXPECT_EQ(grace.window, 30s);
  EXPECT_EQ(grace.threshold, 3u);
  EXPECT_THAT(out, HasSubstr("INFO session transport switched to WSS fallback (ICE failed) previous=\"P2p\""));

  // Already in WSS: the no-op line, and the grace recorded since stays as it is.
  grace.record_failure(t0 + 5s);
  ::testing::internal::CaptureStdout();
  switch_to_wss(grace, in_wss);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(in_wss);
  // A count of 1 shows two things: the earlier two failures were dropped by the switch, and the
  // no-op call did not clear the new one.
  EXPECT_EQ(grace.failures, 1u);
  EXPECT_EQ(grace.window_start, t0 + 5s);
  EXPECT_THAT(out, HasSubstr("DEBUG switch_to_wss called while already in WSS mode; no-op"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("switched to WSS")));
}

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

TEST(ResetAfterStop, ClearsTheModeAndTheGraceButNotItsSettings) {
  SessionManagerState state;
  // The mode is set by hand beside a half-filled window, so the reset must clear both parts
  // independently.
  state.ice_grace.record_failure(t0);
  state.ice_grace.record_failure(t0 + 1s);
  state.in_wss = true;
  reset_after_stop(state);
  EXPECT_FALSE(state.in_wss);
  EXPECT_FALSE(state.ice_grace.window_start);
  EXPECT_FALSE(state.ice_grace.last_failure);
  EXPECT_EQ(state.ice_grace.failures, 0u);
  EXPECT_EQ(state.ice_grace.window, 30s);
  EXPECT_EQ(state.ice_grace.threshold, 3u);
}

}  // namespace
}  // namespace pelmor

namespace pelmor {
namespace {

// Copies of the manager reach the same state through its pointer, which is why successive calls
// add up. Taking it by value keeps that pointer in the coroutine's frame.
rt::awaitable<bool> fail_once(SessionManager manager) {
  co_await handle_connection_failure(manager);
  auto state = co_await manager.state->lock();
  co_return state->in_wss;
}

TEST_F(SwitchToWss, ConnectionFailuresThroughTheSessionState) {
  rt::Runtime runtime(1);
  SessionManager manager;
  // Failures 1 and 2 are absorbed and the third switches. The mode then stays on, so later entries
  // are true even where the failure itself is absorbed.
  const std::vector<bool> expected = {false, false, true, true, true, true};
  std::vector<std::string> logs;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(testing::run(runtime, fail_once(manager)), expected[i]) << i;
    logs.push_back(::testing::internal::GetCapturedStdout());
  }
  EXPECT_THAT(logs[0], HasSubstr("DEBUG ICE failed event absorbed by 30s grace window"));
  EXPECT_THAT(logs[1], HasSubstr("DEBUG ICE failed event absorbed by 30s grace window"));
  EXPECT_THAT(logs[2], HasSubstr("INFO session transport switched to WSS fallback (ICE failed) previous=\"P2p\""));
  // The switch cleared the window: two more are absorbed, the third finds WSS already on.
  EXPECT_THAT(logs[3], HasSubstr("absorbed"));
  EXPECT_THAT(logs[4], HasSubstr("absorbed"));
  EXPECT_THAT(logs[5], HasSubstr("DEBUG switch_to_wss called while already in WSS mode; no-op"));
}

}  // namespace
}  // namespace pelmor
