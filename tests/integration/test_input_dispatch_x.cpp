// The "input" channel's dispatcher against a real Xvfb: what reaches a probe window, what is logged,
// and that the X calls leave the runtime's worker free.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "integration/input_cases.hpp"
#include "support/x_server.hpp"
#include "logging/log.hpp"
#include "session/input_dispatch.hpp"
#include "support/log_capture.hpp"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProbeWindow;
using testing::XvfbScreens;
using Lines = std::vector<std::string>;

// Copies the text into a shared buffer without a terminating zero, so the byte count equals the
// text's length.
SharedBytes bytes(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

// The X server is shared by the whole suite, while each test gets its own runtime, probe window
// and sink.
class InputDispatchX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::install_test_logging("pelmor_agent::session::manager=debug");
    server_ = new XvfbScreens({{testing::kInputScreenWidth, testing::kInputScreenHeight}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // InputSink::create() is given no display name, so this server has to be made the default
    // beforehand.
    server_->make_default();
    probe_ = std::make_unique<ProbeWindow>(server_->name());
    auto sink = InputSink::create();
    ASSERT_TRUE(sink.ok()) << sink.error().display();
    // Starts each test from a known pointer position; the events caused by the set-up are drained
    // below, before the test looks at any.
    ASSERT_TRUE(sink->move_pointer(7, 7).ok());
    sink_ = std::make_shared<rt::AsyncMutex<InputSink>>(std::move(sink).value());
    probe_->take_events();
  }

  // Dispatches the messages one after another; returns what was logged.
  std::string dispatch(const std::vector<std::string>& messages) {
    ::testing::internal::CaptureStdout();
    for (const auto& m : messages) {
      // Blocking on the future keeps the messages in order and ends each dispatch before the
      // captured output is collected. This must run on the test's thread: waiting on the only
      // worker would deadlock.
      boost::asio::co_spawn(runtime_.executor(), dispatch_input(bytes(m), sink_), boost::asio::use_future).get();
    }
    return ::testing::internal::GetCapturedStdout();
  }

  static XvfbScreens* server_;
  // A single worker, so that a blocking call inside a dispatch would hold up every other task; the
  // wheel test depends on this.
  rt::Runtime runtime_{1};
  std::unique_ptr<ProbeWindow> probe_;
  SharedInputSink sink_;
};
XvfbScreens* InputDispatchX::server_ = nullptr;

TEST_F(InputDispatchX, MessagesReachTheScreenAndFailuresAreLogged) {
  std::string all;
  for (const auto& c : testing::input_cases()) {
    SCOPED_TRACE(c.name);
    const std::string out = dispatch(c.messages);
    EXPECT_EQ(probe_->take_event_lines(), c.events);
    // Only cases that produce events must be free of warnings. The output of the others is kept in
    // the running total, where the expected warnings are looked up after the loop.
    if (!c.events.empty()) {
      EXPECT_THAT(out, Not(HasSubstr("WARN"))) << out;
    }
    all += out;
  }
  EXPECT_THAT(all, HasSubstr(testing::kUnsupportedKeyWarning));
  EXPECT_THAT(all, HasSubstr(testing::kInvalidJsonWarning));
  EXPECT_THAT(all, HasSubstr(testing::kInvalidJsonLength));
  // Not JSON at all.
  const std::string out = dispatch({"not json"});
  EXPECT_TRUE(probe_->take_event_lines().empty());
  EXPECT_THAT(out, HasSubstr("payload_len=8"));
}

TEST_F(InputDispatchX, AHugeWheelIsCutTo64ClicksAndLeavesTheWorkerFree) {  std::atomic<bool> done{false};
  std::atomic<int> ticks{0};
  // A task on the runtime's only worker keeps running while the clicks go out.
  auto ticker = runtime_.spawn(
      [](std::atomic<bool>* done, std::atomic<int>* ticks) -> rt::awaitable<void> {
        // The flags come in as pointer parameters, which are copied into the coroutine's frame.
        // Captures would dangle, because the lambda object is gone once the spawn statement ends.
        while (!done->load()) {
          co_await rt::sleep_for(std::chrono::milliseconds(5));
          ticks->fetch_add(1);
        }
      }(&done, &ticks),
      "ticker");
  const auto t0 = std::chrono::steady_clock::now();
  dispatch({R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":2147483647})"});
  const auto took = std::chrono::steady_clock::now() - t0;
  // The flag must be set before the join, or the ticker would loop forever. The join in turn keeps
  // the two atomics alive until the ticker has stopped using them.
  done = true;
  boost::asio::co_spawn(runtime_.executor(), ticker.join(), boost::asio::use_future).get();

  const Lines events = probe_->take_event_lines();
  // Each click is a press and a release, so 64 clicks give 128 events. The assertion also guards
  // front() and back() against an empty list.
  ASSERT_EQ(events.size(), 128u);
  EXPECT_EQ(events.front(), "button 5 down");
  EXPECT_EQ(events.back(), "button 5 up");
  EXPECT_LT(took, std::chrono::seconds(10));
  // 64 clicks take the server's delays (about 1.5 s); the worker ticked all along.
  EXPECT_GT(ticks.load(), 20) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The smallest 32-bit value has no positive counterpart in that type, so a plain negation would
  // overflow; the cut to 64 clicks must hold here too.
  dispatch({R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":-2147483648})"});
  EXPECT_EQ(probe_->take_event_lines().size(), 128u);
}

}  // namespace
}  // namespace pelmor
