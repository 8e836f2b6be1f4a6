#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "session/background_loops.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using testing::run;
using P = QualityProfile;

TEST(BandwidthRules, ProposalBoundaries) {
  const float nan = std::nanf("");
  struct Case {
    std::uint64_t bps;
    float rtt;
    float impairment;
    QualityProfile want;
  };
  const Case cases[] = {
      {3'000'000, 50.0f, 0.0f, P::Balanced},  // the default sample
      {900'000, 40.0f, 0.5f, P::Low},
      {999'999, 0.0f, 0.0f, P::Low},
      {1'000'000, 0.0f, 0.0f, P::Balanced},
      {3'499'999, 50.0f, 0.0f, P::Balanced},
      {3'500'000, 50.0f, 0.0f, P::Balanced},
      {8'000'000, 50.0f, 0.0f, P::Balanced},
      {8'000'001, 50.0f, 0.9f, P::High},
      {8'000'001, 50.0f, 1.0f, P::Balanced},
      {20'000'000, 250.0f, 8.0f, P::Balanced},  // exactly at both limits: not above them
      {20'000'000, 250.1f, 0.0f, P::WssFallback},
      {20'000'000, 50.0f, 8.1f, P::WssFallback},
      {500'000, 250.1f, 0.0f, P::WssFallback},  // the first rule wins
      {20'000'000, nan, nan, P::Balanced},      // NaN compares false everywhere
      {500'000, nan, 0.0f, P::Low},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(propose_profile({c.bps, c.rtt, c.impairment}), c.want)
        << c.bps << " bps, " << c.rtt << " ms, impairment " << c.impairment;
  }
}

BandwidthSample bps(std::uint64_t b) { return BandwidthSample{b, 40.0f, 0.5f}; }

TEST(AutoBweAdapter, AppliesOnlyWhenTwoConsecutiveTicksAgree) {
  struct Case {
    const char* name;
    std::uint8_t cell;  // what the session's cell holds at every tick
    std::vector<BandwidthSample> ticks;
    std::vector<std::optional<QualityProfile>> want;
  };
  const std::vector<Case> cases = {
      {"two LOW ticks apply LOW once", 2, {bps(900'000), bps(900'000), bps(900'000)}, {std::nullopt, P::Low, std::nullopt}},
      {"the session's own profile is never re-applied", 2, {bps(3'000'000), bps(3'000'000)}, {std::nullopt, std::nullopt}},
      {"alternating proposals never change", 2,
       {bps(900'000), bps(3'000'000), bps(900'000), bps(3'000'000), bps(900'000)},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a viewer's HIGH is adopted, then two BALANCED ticks bring BALANCED back", 1,
       {bps(3'000'000), bps(3'000'000)}, {std::nullopt, P::Balanced}},
  };
  for (const Case& c : cases) {
    AutoBweAdapter adapter;
    std::vector<std::optional<QualityProfile>> got;
    std::uint8_t cell = c.cell;
    for (const BandwidthSample& s : c.ticks) {
      adapter.adopt(cell);
      auto applied = adapter.evaluate(s);
      if (applied) cell = quality_profile_number(*applied);  // what change_quality stores
      got.push_back(applied);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AutoBweAdapter, AChangeBySomeoneElseRestartsTheCount) {
  AutoBweAdapter adapter;
  adapter.adopt(2);
  EXPECT_FALSE(adapter.evaluate(bps(900'000)));  // LOW pending
  adapter.adopt(1);                               // the viewer chose HIGH in between
  EXPECT_EQ(adapter.current_profile(), 1);
  EXPECT_EQ(adapter.pending_proposal(), kNoProposal);
  EXPECT_FALSE(adapter.evaluate(bps(900'000)));  // counts as the first LOW again
  EXPECT_EQ(adapter.evaluate(bps(900'000)), std::optional<QualityProfile>(P::Low));
  EXPECT_EQ(adapter.current_profile(), 3);
  EXPECT_EQ(adapter.pending_proposal(), 3);
}

// A session manager stand-in for the loop's logic: a real atomic cell, and a scripted source.
class ScriptedSource : public BandwidthStatsSource {
 public:
  explicit ScriptedSource(std::vector<std::optional<BandwidthSample>> script) : script_(std::move(script)) {}
  rt::awaitable<std::optional<BandwidthSample>> sample() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (script_.empty()) co_return std::nullopt;
    auto next = script_.front();
    if (script_.size() > 1) script_.erase(script_.begin());  // the last entry repeats
    co_return next;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<BandwidthSample>> script_;
  int calls_ = 0;
};

class TestLink : public BandwidthLink {
 public:
  std::shared_ptr<std::atomic<std::uint8_t>> cell;  // null: no session
  SharedStatsSource source;
  std::atomic<int> changes{0};
  std::atomic<int> ticks{0};

  rt::awaitable<std::optional<std::uint8_t>> profile_number() override {
    ticks.fetch_add(1);
    if (!cell) co_return std::nullopt;
    co_return cell->load();
  }
  rt::awaitable<SharedStatsSource> stats_source() override { co_return source; }
  rt::awaitable<void> change_quality(QualityProfile p) override {
    changes.fetch_add(1);
    if (cell) cell->store(quality_profile_number(p));
    co_return;
  }
};

rt::awaitable<bool> until_ticks(std::shared_ptr<TestLink> link, int ticks) {
  while (link->ticks.load() < ticks) co_await rt::sleep_for(2ms);
  co_return true;
}

rt::awaitable<bool> stop_and_join(rt::CancellationToken token, rt::TaskHandle a, rt::TaskHandle b) {
  token.cancel();
  co_await a.join();
  co_await b.join();
  co_return true;
}

struct Loops {
  rt::CancellationToken token;
  rt::TaskHandle bandwidth;
  rt::TaskHandle watchdog;
};

Loops start(rt::Runtime& runtime, std::shared_ptr<TestLink> link, std::chrono::milliseconds period) {
  Loops l;
  l.bandwidth = runtime.spawn(auto_bwe_loop(link, l.token, period), "bandwidth loop");
  l.watchdog = runtime.spawn(reconnect_watchdog(l.token, period), "watchdog");
  return l;
}

class BackgroundLoops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("PELMOR_LOG", "pelmor_agent::session::manager=trace", 1);
    ::setenv("NO_COLOR", "1", 1);
    log::install();
  }
  rt::Runtime runtime{2};
};

TEST_F(BackgroundLoops, WithoutASourceAViewersChoiceSurvives) {
  auto link = std::make_shared<TestLink>();
  link->cell = std::make_shared<std::atomic<std::uint8_t>>(quality_profile_number(P::High));
  ::testing::internal::CaptureStdout();
  Loops loops = start(runtime, link, 5ms);
  // Far more ticks than the 15 s (three periods) in which the rule would have reset it.
  run(runtime, until_ticks(link, 12));
  EXPECT_EQ(link->cell->load(), quality_profile_number(P::High));
  run(runtime, stop_and_join(loops.token, loops.bandwidth, loops.watchdog));
  const std::string logs = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(link->changes.load(), 0);
  EXPECT_EQ(logs.find("auto-bwe stats observed"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("AUTO BWE adapter requests profile change"), std::string::npos);
  EXPECT_NE(logs.find("DEBUG auto-bwe polling loop cancelled"), std::string::npos) << logs;
  EXPECT_NE(logs.find("DEBUG signaling reconnect watchdog cancelled"), std::string::npos) << logs;
  EXPECT_NE(logs.find("TRACE signaling reconnect watchdog tick (no active client)"), std::string::npos);
}

TEST_F(BackgroundLoops, ASourceWithoutSamplesChangesNothing) {
  auto link = std::make_shared<TestLink>();
  link->cell = std::make_shared<std::atomic<std::uint8_t>>(quality_profile_number(P::High));
  auto source = std::make_shared<ScriptedSource>(std::vector<std::optional<BandwidthSample>>{std::nullopt});
  link->source = source;
  Loops loops = start(runtime, link, 5ms);
  run(runtime, until_ticks(link, 8));
  run(runtime, stop_and_join(loops.token, loops.bandwidth, loops.watchdog));
  EXPECT_GE(source->calls(), 4);
  EXPECT_EQ(link->changes.load(), 0);
  EXPECT_EQ(link->cell->load(), quality_profile_number(P::High));
}

TEST_F(BackgroundLoops, WithASourceTwoEqualTicksApplyTheProposal) {
  auto link = std::make_shared<TestLink>();
  link->cell = std::make_shared<std::atomic<std::uint8_t>>(quality_profile_number(P::Balanced));
  link->source = std::make_shared<ScriptedSource>(std::vector<std::optional<BandwidthSample>>{
      BandwidthSample{900'000, 40.0f, 0.5f}, std::nullopt, BandwidthSample{900'000, 40.0f, 0.5f},
      BandwidthSample{9'000'000, 250.1f, 0.0f}});
  ::testing::internal::CaptureStdout();
  Loops loops = start(runtime, link, 5ms);
  run(runtime, until_ticks(link, 10));
  run(runtime, stop_and_join(loops.token, loops.bandwidth, loops.watchdog));
  const std::string logs = ::testing::internal::GetCapturedStdout();
  // LOW (a tick without a sample in between does not break the pair), then WSS_FALLBACK for good.
  EXPECT_EQ(link->changes.load(), 2);
  EXPECT_EQ(link->cell->load(), quality_profile_number(P::WssFallback));
  EXPECT_NE(logs.find("INFO AUTO BWE adapter requests profile change target=LOW bwe_bps=900000 rtt_ms=40.0"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("target=WSS_FALLBACK bwe_bps=9000000 rtt_ms=250.1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("TRACE auto-bwe stats observed (no profile change) proposed=LOW"), std::string::npos);
}

TEST_F(BackgroundLoops, TicksWithoutASessionDoNothingAndStopEndsBothLoopsAtOnce) {
  auto link = std::make_shared<TestLink>();
  auto source = std::make_shared<ScriptedSource>(std::vector<std::optional<BandwidthSample>>{bps(900'000)});
  link->source = source;
  // A long period: the first tick comes at once, and the stop must not wait for the second.
  Loops loops = start(runtime, link, 1h);
  run(runtime, until_ticks(link, 1));
  const auto before = std::chrono::steady_clock::now();
  run(runtime, stop_and_join(loops.token, loops.bandwidth, loops.watchdog));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(source->calls(), 0);
  EXPECT_EQ(link->changes.load(), 0);
}

// A source that never answers: the stop still ends the loop.
class SilentSource : public BandwidthStatsSource {
 public:
  rt::awaitable<std::optional<BandwidthSample>> sample() override {
    co_await rt::sleep_for(1h);
    co_return std::nullopt;
  }
};

TEST_F(BackgroundLoops, StopEndsTheLoopWhileTheSourceIsBeingSampled) {
  auto link = std::make_shared<TestLink>();
  link->cell = std::make_shared<std::atomic<std::uint8_t>>(2);
  link->source = std::make_shared<SilentSource>();
  Loops loops = start(runtime, link, 5ms);
  run(runtime, until_ticks(link, 1));
  run(runtime, stop_and_join(loops.token, loops.bandwidth, loops.watchdog));
  EXPECT_TRUE(loops.bandwidth.is_finished());
}

}  // namespace
}  // namespace pelmor
