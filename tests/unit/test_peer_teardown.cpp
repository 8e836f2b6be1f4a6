#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <thread>

#include "session/peer.hpp"
#include "support/run_task.hpp"
#include "support/sdp_offers.hpp"

namespace pelmor {
namespace {

using testing::chromium_offer;
using testing::run;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

struct Usage {
  std::size_t threads;
  std::size_t fds;
};

Usage usage() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }

// GStreamer's threads and sockets of a closed connection go away a moment after it is dropped.
Usage settled_usage(Usage limit) {
  auto now = usage();
  for (int i = 0; i < 50 && (now.threads > limit.threads || now.fds > limit.fds); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = usage();
  }
  return now;
}

// One whole connection: created, the offer answered, host candidates gathered, closed, dropped.
void one_session(rt::Runtime& runtime) {
  auto created = run(runtime, PeerSession::create({}));
  ASSERT_TRUE(created.ok()) << created.error().text();
  auto answer = run(runtime, created->session->handle_offer(chromium_offer()));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  bool gathered = false;
  for (int i = 0; i < 100 && !gathered; ++i) {
    auto next = boost::asio::co_spawn(runtime.executor(), created->events.recv(), boost::asio::use_future);
    if (next.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) break;
    auto event = next.get();
    if (!event) break;
    gathered = std::holds_alternative<PeerEvent::LocalCandidate>(event->value);
  }
  ASSERT_TRUE(run(runtime, created->session->close()).ok());
  for (;;) {
    auto next = boost::asio::co_spawn(runtime.executor(), created->events.recv(), boost::asio::use_future);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the queue did not end";
    if (!next.get()) break;
  }
}

// Every ended connection gives back its threads (webrtcbin's and the ICE agent's) and descriptors.
TEST(PeerSessionTeardown, ClosedSessionsLeaveNoThreadsOrDescriptors) {
  rt::Runtime runtime(2);
  // The first connection starts GStreamer's process-wide threads.
  one_session(runtime);
  const Usage baseline = settled_usage(usage());
  constexpr int kCycles = 20;
  // Slack for GStreamer's shared pools, which may still grow by a few; never one per connection.
  constexpr std::size_t kThreadSlack = 4;
  constexpr std::size_t kFdSlack = 8;
  for (int i = 0; i < kCycles; ++i) {
    one_session(runtime);
    if (HasFatalFailure()) return;
  }
  const Usage after = settled_usage({baseline.threads + kThreadSlack, baseline.fds + kFdSlack});
  EXPECT_LE(after.threads, baseline.threads + kThreadSlack) << "threads " << baseline.threads << " -> " << after.threads;
  EXPECT_LE(after.fds, baseline.fds + kFdSlack) << "descriptors " << baseline.fds << " -> " << after.fds;
}

}  // namespace
}  // namespace pelmor
