#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "session/control_grant.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using testing::run;

// Gives a task without a result a bool to return, so that it can go through `run` like the others.
rt::awaitable<bool> finished(rt::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// For Forget the sequence number is ignored and `accepted` has to be true, because `play` records
// true for it.
struct Step {
  enum Op { Grant, Forget } op;
  std::string screen_share;
  std::uint64_t sequence_no;
  bool accepted;  // for Grant
};

rt::awaitable<std::vector<bool>> play(ControlGrantTracker* tracker, std::vector<Step> steps) {
  std::vector<bool> out;
  for (const Step& s : steps) {
    if (s.op == Step::Forget) {
      co_await tracker->forget(s.screen_share);
      out.push_back(true);
      continue;
    }
    const GrantDecision decision = co_await tracker->accept(s.screen_share, s.sequence_no);
    out.push_back(decision == GrantDecision::Fresh);
  }
  co_return out;
}

// A number is accepted when it is above the stored one, or when nothing or 0 is stored. In the
// first case 5 is stored, 5 again is refused, 6 replaces it and 4 is refused. Forgetting removes
// the mark, so 1 is accepted after 9.
TEST(ControlGrantTracker, DecidesEachGrantAgainstTheScreenSharesWatermark) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"higher, equal, higher, lower",
       {{Step::Grant, "s1", 5, true}, {Step::Grant, "s1", 5, false}, {Step::Grant, "s1", 6, true},
        {Step::Grant, "s1", 4, false}}},
      {"a stored 0 is no watermark until a non-zero one is stored",
       {{Step::Grant, "s1", 0, true}, {Step::Grant, "s1", 0, true}, {Step::Grant, "s1", 3, true},
        {Step::Grant, "s1", 0, false}, {Step::Grant, "s1", 3, false}}},
      {"forget lets the screen share start again",
       {{Step::Grant, "s1", 9, true}, {Step::Forget, "s1", 0, true}, {Step::Grant, "s1", 1, true},
        {Step::Grant, "s1", 1, false}}},
      {"forgetting an unknown screen share does nothing",
       {{Step::Forget, "nobody", 0, true}, {Step::Grant, "nobody", 1, true}}},
      {"the largest sequence number is accepted once",
       {{Step::Grant, "s1", kMax, true}, {Step::Grant, "s1", kMax, false}, {Step::Grant, "s1", 0, false},
        {Step::Forget, "s1", 0, true}, {Step::Grant, "s1", 2, true}}},
      {"screen shares are independent and ids are case-sensitive",
       {{Step::Grant, "s1", 10, true}, {Step::Grant, "S1", 1, true}, {Step::Grant, "s2", 1, true},
        {Step::Grant, "s1", 10, false}, {Step::Forget, "S1", 0, true}, {Step::Grant, "s1", 10, false}}},
  };
  rt::Runtime runtime(2);
  for (const Case& c : cases) {
    // A new tracker for each case, since the cases reuse the id "s1".
    ControlGrantTracker tracker;
    const std::vector<bool> got = run(runtime, play(&tracker, c.steps));
    ASSERT_EQ(got.size(), c.steps.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.steps[i].accepted) << c.name << ", step " << i;
    }
  }
}

// Applies the grants in order, ignoring the verdicts, then returns the stored number; nullopt
// means nothing is stored, which differs from a stored 0.
rt::awaitable<std::optional<std::uint64_t>> mark_after(ControlGrantTracker* tracker, std::string id,
                                                       std::vector<std::uint64_t> grants) {
  for (std::uint64_t g : grants) (void)co_await tracker->accept(id, g);
  co_return co_await tracker->watermark(id);
}

// The three calls share one tracker and build on each other: nothing stored, then 0, then 7 is
// accepted over 0 and the stale 3 leaves it at 7.
TEST(ControlGrantTracker, StoresTheAcceptedNumberAndLeavesTheMapAloneOnAStaleOne) {
  rt::Runtime runtime(2);
  ControlGrantTracker tracker;
  EXPECT_EQ(run(runtime, mark_after(&tracker, "s1", {})), std::nullopt);
  EXPECT_EQ(run(runtime, mark_after(&tracker, "s1", {0})), std::optional<std::uint64_t>(0));
  EXPECT_EQ(run(runtime, mark_after(&tracker, "s1", {7, 3})), std::optional<std::uint64_t>(7));
}

// Grants for one screen share from many tasks at once: each number is accepted at most once.
rt::awaitable<void> grant_all(ControlGrantTracker* tracker, std::atomic<int>* accepted, std::uint64_t from) {
  for (std::uint64_t n = from; n < from + 200; ++n) {
    const GrantDecision decision = co_await tracker->accept("shared", n % 50 + 1);
    if (decision == GrantDecision::Fresh) accepted->fetch_add(1);
  }
}

// Joins all tasks before returning, because they hold pointers to the caller's tracker and
// counter.
rt::awaitable<void> race_grants(ControlGrantTracker* tracker, std::atomic<int>* accepted) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::TaskHandle> tasks;
  for (std::uint64_t t = 0; t < 4; ++t) tasks.push_back(rt::spawn(ex, grant_all(tracker, accepted, t * 7), "grants"));
  for (auto& task : tasks) co_await task.join();
}

TEST(ControlGrantTracker, ConcurrentGrantsAreDecidedOneAfterTheOther) {
  rt::Runtime runtime(4);
  ControlGrantTracker tracker;
  std::atomic<int> accepted{0};
  run(runtime, finished(race_grants(&tracker, &accepted)));
  // Numbers 1..50: a strictly rising chain of accepted grants can hold each number once at most.
  EXPECT_LE(accepted.load(), 50);
  // How many are accepted depends on how the tasks interleave. The final mark does not: 50 is
  // above every other number offered, so its first offer is accepted and nothing replaces it.
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(run(runtime, tracker.watermark("shared")), std::optional<std::uint64_t>(50));
}

rt::awaitable<std::vector<GrantDecision>> decide(ControlGrantTracker* tracker, std::size_t fill,
                                                 std::vector<std::pair<std::string, std::uint64_t>> grants) {
  for (std::size_t i = 0; i < fill; ++i) {
    const GrantDecision filled = co_await tracker->accept("fill-" + std::to_string(i), 1);
    EXPECT_EQ(filled, GrantDecision::Fresh) << i;
  }
  std::vector<GrantDecision> out;
  for (auto& [id, seq] : grants) out.push_back(co_await tracker->accept(id, seq));
  co_return out;
}

// Every id comes from the server: the table stays bounded in count and in id length, and what is
// already in it is decided as always.
TEST(ControlGrantTracker, TheWatermarkTableIsBoundedInCountAndIdLength) {
  using D = GrantDecision;
  const std::string longest(kMaxGrantIdBytes, 'i');
  const std::string too_long(kMaxGrantIdBytes + 1, 'i');
  const std::string huge(1024 * 1024, 'i');
  struct Case {
    const char* name;
    std::size_t fill;  // screen shares already held
    std::vector<std::pair<std::string, std::uint64_t>> grants;
    std::vector<D> decided;
    std::size_t held;  // screen shares held afterwards
  };
  const std::vector<Case> cases = {
      {"an id of the longest length is kept", 0, {{longest, 1}, {longest, 1}}, {D::Fresh, D::Stale}, 1},
      {"one byte longer is refused, every time, and not kept", 0, {{too_long, 1}, {too_long, 2}, {huge, 1}},
       {D::IdTooLong, D::IdTooLong, D::IdTooLong}, 0},
      {"a full table refuses a new screen share", kMaxGrantWatermarks, {{"new", 1}, {"new", 2}},
       {D::TableFull, D::TableFull}, kMaxGrantWatermarks},
      {"a full table still decides the screen shares it holds", kMaxGrantWatermarks,
       {{"fill-0", 1}, {"fill-0", 2}, {"fill-7", 0}}, {D::Stale, D::Fresh, D::Stale}, kMaxGrantWatermarks},
      {"one below full takes one more", kMaxGrantWatermarks - 1, {{"new", 1}, {"newer", 1}}, {D::Fresh, D::TableFull},
       kMaxGrantWatermarks},
  };
  rt::Runtime runtime(2);
  for (const Case& c : cases) {
    ControlGrantTracker tracker;
    EXPECT_EQ(run(runtime, decide(&tracker, c.fill, c.grants)), c.decided) << c.name;
    EXPECT_EQ(run(runtime, tracker.size()), c.held) << c.name;
  }

  // Forgetting makes room again.
  ControlGrantTracker tracker;
  EXPECT_EQ(run(runtime, decide(&tracker, kMaxGrantWatermarks, {{"new", 1}})), std::vector<D>{D::TableFull});
  run(runtime, finished(tracker.forget("fill-3")));
  EXPECT_EQ(run(runtime, decide(&tracker, 0, {{"new", 1}})), std::vector<D>{D::Fresh});
}

}  // namespace
}  // namespace pelmor
