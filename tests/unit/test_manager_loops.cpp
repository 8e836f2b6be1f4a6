// The background loops as the session manager runs them: started under the outer lock as the
// start-up task does, reading the real state record, ended by stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "logging/log.hpp"
#include "session/manager.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using testing::run;

constexpr BackgroundLoopPeriods kFast{5ms, 5ms};

class FixedSource : public BandwidthStatsSource {
 public:
  explicit FixedSource(BandwidthSample s) : sample_(s) {}
  rt::awaitable<std::optional<BandwidthSample>> sample() override { co_return sample_; }

 private:
  BandwidthSample sample_;
};

// What the start-up task does: the outer lock, then the member (twice here).
rt::awaitable<bool> start_under_outer_lock(SharedSessionManager manager, int times) {
  auto outer = co_await manager->lock();
  for (int i = 0; i < times; ++i) {
    auto start = outer->start_background_loops(kFast);
    co_await std::move(start);
  }
  co_return true;
}

// Pretends a session is running: its profile cell (and a statistics source) in the state record.
rt::awaitable<SharedProfileCell> install_session(SharedSessionManager manager, std::uint8_t profile,
                                                 SharedStatsSource source) {
  auto outer = co_await manager->lock();
  auto inner = co_await outer->state->lock();
  inner->profile_cell = std::make_shared<ProfileCell>(profile);
  inner->stats_source = std::move(source);
  co_return inner->profile_cell;
}

rt::awaitable<std::vector<rt::TaskHandle>> loop_handles(SharedSessionManager manager) {
  auto outer = co_await manager->lock();
  auto inner = co_await outer->state->lock();
  co_return inner->loop_handles;
}

rt::awaitable<bool> stop(SharedSessionManager manager) {
  co_await SessionManager::stop(manager);
  co_return true;
}

rt::awaitable<bool> wait_for_profile(SharedProfileCell cell, std::uint8_t want) {
  for (int i = 0; i < 2000 && cell->load() != want; ++i) co_await rt::sleep_for(2ms);
  co_return cell->load() == want;
}

// Starts the loops and waits for the profile while still holding the outer lock, as a long stop or
// start-up would: the loops must get on with the inner lock alone.
rt::awaitable<bool> profile_reached_under_outer_lock(SharedSessionManager manager, SharedProfileCell cell,
                                                     std::uint8_t want) {
  auto outer = co_await manager->lock();
  auto start = outer->start_background_loops(kFast);
  co_await std::move(start);
  const bool reached = co_await wait_for_profile(cell, want);
  co_return reached;
}

rt::awaitable<bool> pause(std::chrono::milliseconds d) {
  co_await rt::sleep_for(d);
  co_return true;
}

rt::awaitable<bool> change_quality(SharedSessionManager manager, QualityProfile p) {
  SessionManager copy;
  {
    auto outer = co_await manager->lock();
    copy = outer->clone_handles();
  }
  co_await copy.change_quality(p);
  co_return true;
}

class ManagerLoops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("PELMOR_LOG", "pelmor_agent::session::manager=debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    log::install();
  }
  rt::Runtime runtime{2};
  SharedSessionManager manager = make_session_manager();
};

TEST_F(ManagerLoops, StartOnceUnderTheOuterLockAndStopEndsBoth) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(runtime, start_under_outer_lock(manager, 2)));  // returns: no deadlock
  const auto handles = run(runtime, loop_handles(manager));
  EXPECT_EQ(handles.size(), 2u);
  EXPECT_TRUE(run(runtime, pause(30ms)));
  EXPECT_FALSE(handles[0].is_finished());
  EXPECT_FALSE(handles[1].is_finished());

  EXPECT_TRUE(run(runtime, stop(manager)));  // Idle: only the loops are stopped
  const std::string logs = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(handles[0].is_finished());
  EXPECT_TRUE(handles[1].is_finished());
  EXPECT_TRUE(run(runtime, loop_handles(manager)).empty());
  EXPECT_NE(logs.find("INFO session background loops started (AUTO BWE 5s + signaling reconnect)"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("DEBUG background loops already running; start_background_loops is a no-op"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("DEBUG auto-bwe polling loop cancelled"), std::string::npos) << logs;
  EXPECT_NE(logs.find("DEBUG signaling reconnect watchdog cancelled"), std::string::npos) << logs;
  EXPECT_TRUE(run(runtime, stop(manager)));  // a second stop finds nothing and returns
}

TEST_F(ManagerLoops, WithoutASourceTheViewersProfileStands) {
  SharedProfileCell cell = run(runtime, install_session(manager, quality_profile_number(QualityProfile::High), nullptr));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(runtime, start_under_outer_lock(manager, 1)));
  EXPECT_TRUE(run(runtime, pause(100ms)));  // some twenty ticks, well past the two that would reset it
  EXPECT_EQ(cell->load(), quality_profile_number(QualityProfile::High));
  EXPECT_TRUE(run(runtime, stop(manager)));
  const std::string logs = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(logs.find("quality change requested"), std::string::npos) << logs;
}

TEST_F(ManagerLoops, AnInstalledSourceDrivesTheSessionsProfileAndStopClearsIt) {
  SharedProfileCell cell = run(runtime, install_session(manager, quality_profile_number(QualityProfile::Balanced),
                                                        std::make_shared<FixedSource>(BandwidthSample{900'000, 40.0f, 0.5f})));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(runtime, profile_reached_under_outer_lock(manager, cell, quality_profile_number(QualityProfile::Low))));
  EXPECT_TRUE(run(runtime, stop(manager)));
  const std::string logs = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logs.find("INFO AUTO BWE adapter requests profile change target=LOW bwe_bps=900000 rtt_ms=40.0"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("INFO quality change requested profile=LOW"), std::string::npos) << logs;
}

TEST_F(ManagerLoops, ChangeQualityWithoutASession) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(runtime, change_quality(manager, QualityProfile::Low)));
  const std::string logs = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logs.find("DEBUG change_quality with no active session; ignored"), std::string::npos) << logs;
}

}  // namespace
}  // namespace pelmor
