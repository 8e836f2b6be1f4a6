// The heartbeat's pieces that need no network: the /proc snapshot, the back-off, the body's number
// forms, and the loop's waits and log lines when nothing can be sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "heartbeat.hpp"
#include "support/log_capture.hpp"
#include "support/memory_store.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"

namespace pelmor {
namespace {

using testing::MemoryStore;
using testing::ScratchDir;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The stream is a temporary, so the file is flushed and closed before this returns and can be read
// at once.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scratch folder laid out like /proc. Files that a test does not write are missing, and their
// figures come out as zero.
struct ProcFixture {
  ScratchDir dir{"pelmor-proc"};
  // The comma expression writes first and then yields the fixture, so calls can be chained.
  ProcFixture& stat(const std::string& t) { return write_file(dir / "stat", t), *this; }
  ProcFixture& meminfo(const std::string& t) { return write_file(dir / "meminfo", t), *this; }
  ProcFixture& uptime(const std::string& t) { return write_file(dir / "uptime", t), *this; }
  HeartbeatMetrics collect() const { return collect_metrics(dir.path()); }
};

// The share comes from a single reading of the counters, not from the difference between two.
// Guest time is taken out of user and nice and then added to the total: 15 - 10 and 10 - 5 leave 5
// + 5, with system 10 that is 20 busy, and 20 + 60 + 10 + 5 = 95 in total. Text that cannot be
// read and an all-zero line both give 0, so nothing is divided by zero.
TEST(HeartbeatMetrics, CpuShareFromTheAggregateLine) {
  struct Case {
    const char* name;
    std::string stat;
    float expected;
  } cases[] = {
      // busy = user + nice + system + irq + softirq = 10+0+10+0+0; total = busy + idle 80.
      {"plain", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n", 20.0f},
      // guest is inside user, guest_nice inside nice: busy 5 + 5 + 10, total 20 + 60 + 10 + 5.
      {"guest counted once", "cpu  15 10 10 60 0 0 0 0 10 5\n", 100.0f * 20.0f / 95.0f},
      // guest larger than user (counters read backwards): user - guest counts as 0.
      {"counters backwards", "cpu  5 3 10 80 0 0 0 0 20 10\n", 100.0f * 10.0f / 120.0f},
      {"all zero", "cpu  0 0 0 0 0 0 0 0 0 0\n", 0.0f},
      // an older kernel with fewer columns
      {"short line", "cpu  50 0 0 50\n", 50.0f},
      {"per-CPU lines only", "cpu0 50 0 0 50 0 0 0 0 0 0\n", 0.0f},
      {"not a number", "cpu  x 1 2 3\n", 0.0f},
      {"saturating sums", "cpu  18446744073709551615 18446744073709551615 5 0 0 0 0 0 0 0\n", 100.0f},
  };
  for (const auto& c : cases) {
    ProcFixture proc;
    proc.stat(c.stat);
    EXPECT_FLOAT_EQ(proc.collect().cpu_usage, c.expected) << c.name;
  }
}

// Used memory is the total minus the available part: (1000 - 250) / 1000 is 75 %. A negative
// estimate counts as 0 available, which gives 100 %, and more available than total counts as 0 %
// used. A total of 0 or a missing one gives 0 instead of a division by zero.
TEST(HeartbeatMetrics, MemoryShare) {
  struct Case {
    const char* name;
    std::string meminfo;
    float expected;
  } cases[] = {
      {"available", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n", 75.0f},
      // MemFree + Buffers + Cached + SReclaimable - Shmem = 100 + 50 + 200 + 50 - 100 = 300
      {"MemAvailable missing",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 50 kB\nShmem: 100 kB\n",
       70.0f},
      {"estimate below zero", "MemTotal: 1000 kB\nMemFree: 10 kB\nShmem: 500 kB\n", 100.0f},
      {"total 0", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", 0.0f},
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 0.0f},
      {"nothing known", "Foo: 12 kB\n", 0.0f},
  };
  for (const auto& c : cases) {
    ProcFixture proc;
    proc.meminfo(c.meminfo);
    EXPECT_FLOAT_EQ(proc.collect().ram_usage, c.expected) << c.name;
  }
}

// The whole seconds before the point are kept and the fraction is dropped. No digits, other
// characters or a number beyond 64 bits give 0, not a clamped maximum.
TEST(HeartbeatMetrics, Uptime) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  } cases[] = {
      {"12345.67 54321.00\n", 12345}, {"7 1.0\n", 7}, {".5 1\n", 0}, {"abc.5\n", 0}, {"", 0},
      {"18446744073709551616.0 0\n", 0},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    ProcFixture proc;
    proc.uptime(c.text);
    EXPECT_EQ(proc.collect().uptime_seconds, c.expected) << c.text;
  }
}

TEST(HeartbeatMetrics, MissingOrUnreadableFilesGiveZeros) {
  ProcFixture missing;  // nothing written
  const HeartbeatMetrics none = missing.collect();
  EXPECT_EQ(none.cpu_usage, 0.0f);
  EXPECT_EQ(none.ram_usage, 0.0f);
  EXPECT_EQ(none.uptime_seconds, 0u);

  // Folders where files are expected: opening succeeds, reading does not.
  ProcFixture unreadable;
  for (const char* name : {"stat", "meminfo", "uptime"}) ::mkdir((unreadable.dir / name).c_str(), 0700);
  const HeartbeatMetrics dirs = unreadable.collect();
  EXPECT_EQ(dirs.cpu_usage, 0.0f);
  EXPECT_EQ(dirs.ram_usage, 0.0f);
  EXPECT_EQ(dirs.uptime_seconds, 0u);
}

// Reads the real system, so only bounds can be checked. Memory and uptime must be above zero,
// which also catches a default path that finds nothing.
TEST(HeartbeatMetrics, TheMachinesOwnFiguresAreInRange) {
  const HeartbeatMetrics m = collect_metrics();
  EXPECT_GE(m.cpu_usage, 0.0f);
  EXPECT_LE(m.cpu_usage, 100.0f);
  EXPECT_GT(m.ram_usage, 0.0f);
  EXPECT_LE(m.ram_usage, 100.0f);
  EXPECT_GT(m.uptime_seconds, 0u);
}

// `status` is not set here, so "online" is the request's own default. A float keeps its ".0" even
// when whole, while the uptime is written as an integer.
TEST(HeartbeatBody, FieldOrderAndNumberForms) {
  HeartbeatRequest body;
  body.device_id = "dev-1";
  body.agent_version = "0.2.8";
  body.metrics = {12.3f, 0.0f, 42};
  EXPECT_EQ(json::write(body),
            R"({"deviceId":"dev-1","agentVersion":"0.2.8","status":"online",)"
            R"("metrics":{"cpuUsage":12.3,"ramUsage":0.0,"uptimeSeconds":42}})");
  // Floats get the shortest text that reads back to the same float: 0.1f is "0.1", not the longer
  // digits it would have as a double.
  struct Case {
    float value;
    const char* text;
  } forms[] = {{0.0f, "0.0"}, {100.0f, "100.0"}, {33.333332f, "33.333332"}, {1e-7f, "1e-07"}, {0.1f, "0.1"}};
  for (const auto& f : forms) {
    HeartbeatMetrics m{f.value, 0, 0};
    EXPECT_EQ(json::write(m), std::string(R"({"cpuUsage":)") + f.text + R"(,"ramUsage":0.0,"uptimeSeconds":0})");
  }
}

// Unknown keys are ignored, but both known ones are required. A string in place of the boolean and
// a repeated key are refused as well.
TEST(HeartbeatBody, ReplyReading) {
  auto ok = json::read<HeartbeatResponse>(R"({"serverTime":"t","requireRepair":true,"extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->server_time, "t");
  EXPECT_TRUE(ok->require_repair);
  for (const char* bad : {R"({"requireRepair":false})", R"({"serverTime":"t"})",
                          R"({"serverTime":"t","requireRepair":"true"})",
                          R"({"serverTime":"t","requireRepair":false,"requireRepair":true})"}) {
    auto r = json::read<HeartbeatResponse>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Json) << bad;
  }
}

// The waits after a run of outcomes, from the period.
std::vector<std::uint64_t> waits(std::uint64_t period, const std::vector<bool>& outcomes) {
  std::vector<std::uint64_t> out;
  std::uint64_t delay = period;
  // Each delay is stored and fed into the next call, as the loop would do it.
  for (const bool ok : outcomes) out.push_back(delay = next_heartbeat_delay(delay, period, ok));
  return out;
}

// A failure doubles the last delay up to 300, and a success returns to the period: 30 gives 60,
// 120, 240, then 480 is capped. The cap holds even when the period is longer, so 200 and the
// largest period both go to 300.
TEST(HeartbeatBackoff, Sequences) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(waits(30, {false, false, false, false, false, true}), (V{60, 120, 240, 300, 300, 30}));
  EXPECT_EQ(waits(30, {true, false, true}), (V{30, 60, 30}));
  EXPECT_EQ(waits(200, {false, false, true}), (V{300, 300, 200}));
  // A period of 0 must not beat without pause.
  EXPECT_EQ(waits(0, {false, false, false, true, true}), (V{1, 2, 4, 1, 1}));
  // Doubling starts from the period itself, so a period of 1 waits 2 after its first failure,
  // where a period of 0 waits 1.
  EXPECT_EQ(waits(1, {false, false, true}), (V{2, 4, 1}));
  EXPECT_EQ(waits(kU64Max, {true, false, true}), (V{kU64Max, 300, kU64Max}));
}

// The clock counts in much finer ticks than seconds, so a plain conversion of a huge count would
// overflow. 2^63 is the first count beyond a signed 64-bit number, while 9'000'000'000 s still has
// to come out positive.
TEST(HeartbeatBackoff, WaitsSaturateInsteadOfWrapping) {
  using namespace std::chrono;
  EXPECT_EQ(wait_duration(30), seconds(30));
  EXPECT_EQ(wait_duration(kU64Max), steady_clock::duration::max());
  EXPECT_EQ(wait_duration(std::uint64_t{1} << 63), steady_clock::duration::max());
  EXPECT_GT(wait_duration(9'000'000'000ull), seconds(0));

  // The timer really waits: a huge wait loses against a short one.
  rt::Runtime runtime(1);
  auto race = []() -> rt::awaitable<std::size_t> {
    // The index names the winner: 1 is the 50 ms sleep. A huge wait that had wrapped to a negative
    // time would finish at once and give 0.
    auto winner = co_await rt::first_of(sleep_seconds(kU64Max), rt::sleep_for(milliseconds(50)));
    co_return winner.index();
  };
  EXPECT_EQ(testing::run(runtime, race()), 1u);
}

// Records every wait; ends the loop (by throwing) after `limit` of them.
struct StopLoop : std::runtime_error {
  StopLoop() : std::runtime_error("stop") {}
};
// State shared between a test and the replaced sleep. The loop refers to it for its whole run, so
// it must outlive run_loop.
struct Recorder {
  std::vector<std::uint64_t> waits;
  std::size_t limit = 0;
  std::shared_ptr<MemoryStore> store;
  std::function<void(Recorder&)> on_wait;  // runs at each wait, before the limit check
};

// Replaces the real sleep, so a loop that would wait for minutes finishes at once. The wait is
// recorded before the hook runs, so the hook sees the current one in the count. The exception
// leaves through the loop's co_await, which is what ends it.
rt::awaitable<void> recording_sleep(Recorder* r, std::uint64_t secs) {
  r->waits.push_back(secs);
  if (r->on_wait) r->on_wait(*r);
  if (r->waits.size() >= r->limit) throw StopLoop();
  co_return;
}

// Only the sleep is replaced; everything else keeps its default, so the beats take their normal
// path.
HeartbeatSeams seams_for(Recorder& r) {
  HeartbeatSeams s = default_heartbeat_seams();
  s.sleep = [&r](std::uint64_t secs) { return recording_sleep(&r, secs); };
  return s;
}

// Runs the loop until the recorder stops it. A loop that returned by itself, or threw anything
// else, would fail the expectation.
void run_loop(Recorder& r, std::uint64_t period) {
  rt::Runtime runtime(2);
  AgentConfig config;
  config.api_base_url = "https://127.0.0.1:9";
  config.agent_version = "0.2.8";
  config.heartbeat_secs = period;
  EXPECT_THROW(testing::run_void(runtime, run_heartbeat_loop(config, r.store, seams_for(r))), StopLoop);
}

TEST(HeartbeatLoop, WithoutADeviceIdItWarnsOnceAndLooksAgainEvery30s) {
  testing::LogCapture logs;
  Recorder r;
  r.store = std::make_shared<MemoryStore>();
  r.limit = 6;
  // The device is enrolled during the third wait; its beats then fail (no certificate stored).
  r.on_wait = [](Recorder& rec) {
    if (rec.waits.size() == 3) rec.store->put(SecretSlot::DeviceId, "dev-late");
  };
  run_loop(r, 30);
  EXPECT_EQ(r.waits, (std::vector<std::uint64_t>{30, 30, 30, 60, 120, 240}));
  const auto exited = logs.lines_with("heartbeat task exited (agent likely not paired yet)");
  ASSERT_EQ(exited.size(), 1u) << logs.text();
  EXPECT_NE(exited[0].find(" WARN heartbeat task exited (agent likely not paired yet) error=not paired"),
            std::string::npos)
      << exited[0];
  const auto started = logs.lines_with("heartbeat task started (device id now stored)");
  ASSERT_EQ(started.size(), 1u) << logs.text();
  EXPECT_NE(started[0].find(" INFO heartbeat task started"), std::string::npos) << started[0];
  EXPECT_LT(logs.text().find("heartbeat task exited"), logs.text().find("heartbeat task started")) << logs.text();
  // The beats after enrolment: NotPaired in its debug form (no certificate yet).
  const auto failed = logs.lines_with("heartbeat failed; backing off");
  ASSERT_EQ(failed.size(), 3u) << logs.text();
  EXPECT_NE(failed[0].find(" WARN heartbeat failed; backing off err=NotPaired"), std::string::npos) << failed[0];
}

// The failure stays set, so every look at the store fails. These retries keep to 30 s instead of
// doubling, and only the first one is logged.
TEST(HeartbeatLoop, AStoreFailureAtStartIsReportedOnceAndRetried) {
  testing::LogCapture logs;
  Recorder r;
  r.store = std::make_shared<MemoryStore>();
  r.store->failure = "the keyring is locked";
  r.limit = 3;
  run_loop(r, 30);
  EXPECT_EQ(r.waits, (std::vector<std::uint64_t>{30, 30, 30}));
  const auto exited = logs.lines_with("heartbeat task exited");
  ASSERT_EQ(exited.size(), 1u) << logs.text();
  EXPECT_NE(exited[0].find("error=key store error: the keyring is locked"), std::string::npos) << exited[0];
}

// A beat is tried before the first wait, so each list starts with the delay after one failure: 60
// for a period of 30, and 1 for a period of 0.
TEST(HeartbeatLoop, FailingBeatsBackOffFromTheirPeriodWithoutSpinning) {
  struct Case {
    std::uint64_t period;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {30, {60, 120, 240, 300, 300}},
      {200, {300, 300, 300}},
      {0, {1, 2, 4, 8}},
      {kU64Max, {300, 300}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.store = std::make_shared<MemoryStore>();
    r.store->put(SecretSlot::DeviceId, "dev-1");  // no certificate: every beat fails with NotPaired
    // Stops the loop at the last expected wait, so a match means the whole sequence was seen and
    // nothing beyond it.
    r.limit = c.expected.size();
    run_loop(r, c.period);
    EXPECT_EQ(r.waits, c.expected) << c.period;
  }
}

}  // namespace
}  // namespace pelmor
