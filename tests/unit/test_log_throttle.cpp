// The log's guards against a flooding peer: cutting a peer's text and rate-limiting repeated lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/throttle.hpp"
#include "support/log_capture.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;
using Clock = log::RateLimiter::Clock;

TEST(LogThrottle, CutsAPeersTextOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::string cut;
  };
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "é";  // 600 bytes
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(512, 'a') + "…"},
      {"a" + two_byte, "a" + two_byte.substr(0, 510) + "…"},  // 511 bytes: the next "é" would pass 512
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {std::string(1 << 20, 'x'), std::string(512, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(log::cut(c.text), c.cut) << c.text.substr(0, 40);
}

// Each step: an event (or a look for an overdue count) at a time, and what the limiter says.
TEST(LogThrottle, LetsTheFirstFewOfAnIntervalThroughAndCountsTheRest) {
  struct Step {
    enum Op { Admit, Overdue, End } op;
    Clock::duration at;
    bool write;              // Admit: the event's line is written
    std::uint64_t dropped;   // the count handed out with this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"three through, then counted",
       {{Step::Admit, 0s, true, 0}, {Step::Admit, 1s, true, 0}, {Step::Admit, 2s, true, 0}, {Step::Admit, 3s, false, 0},
        {Step::Admit, 4s, false, 0}, {Step::End, 5s, false, 2}, {Step::End, 6s, false, 0}}},
      {"the next interval's first event carries the count of the last",
       {{Step::Admit, 0s, true, 0}, {Step::Admit, 0s, true, 0}, {Step::Admit, 0s, true, 0},
        {Step::Admit, 9s, false, 0}, {Step::Admit, 9s, false, 0}, {Step::Admit, 10s, true, 2},
        {Step::Admit, 10s, true, 0}}},
      {"an overdue count is given once the interval has run out, and only then",
       {{Step::Admit, 0s, true, 0}, {Step::Admit, 0s, true, 0}, {Step::Admit, 0s, true, 0},
        {Step::Admit, 1s, false, 0}, {Step::Overdue, 5s, false, 0}, {Step::Overdue, 11s, false, 1},
        {Step::Overdue, 12s, false, 0}, {Step::Admit, 12s, true, 0}}},
      {"a quiet limiter never reports",
       {{Step::Admit, 0s, true, 0}, {Step::Overdue, 30s, false, 0}, {Step::Admit, 30s, true, 0},
        {Step::End, 31s, false, 0}}},
  };
  for (const Case& c : cases) {
    log::RateLimiter limiter(3, 10s);
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.op == Step::Admit) {
        const auto verdict = limiter.admit(t0 + s.at);
        EXPECT_EQ(verdict.write, s.write) << c.name << ", step " << i;
        EXPECT_EQ(verdict.dropped, s.dropped) << c.name << ", step " << i;
      } else {
        const std::uint64_t dropped = s.op == Step::Overdue ? limiter.take_overdue(t0 + s.at) : limiter.take_dropped();
        EXPECT_EQ(dropped, s.dropped) << c.name << ", step " << i;
      }
    }
  }

  // A flood of 100,000 in one interval costs three lines and one count.
  log::RateLimiter limiter(3, 10s);
  const Clock::time_point t0 = Clock::now();
  std::size_t written = 0;
  for (int i = 0; i < 100000; ++i) written += limiter.admit(t0).write ? 1 : 0;
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(limiter.admit(t0 + 10s).dropped, 99997u);
}

TEST(LogThrottle, WarnLimitedWritesTheHeldBackCountAsItsOwnLine) {
  testing::install_test_logging("t=warn");
  log::RateLimiter limiter(2, 50ms);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) log::warn_limited(limiter, "t", "refused", {log::unum("n", static_cast<std::uint64_t>(i))});
  std::this_thread::sleep_for(60ms);
  log::warn_limited(limiter, "t", "refused", {log::unum("n", 5)});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARN refused n=0"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN refused n=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("n=2"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN refused not_logged=3"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN refused n=5"), std::string::npos) << out;
  EXPECT_LT(out.find("not_logged=3"), out.find("n=5")) << out;
}

}  // namespace
}  // namespace pelmor
