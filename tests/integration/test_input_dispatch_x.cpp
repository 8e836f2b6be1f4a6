// The "input" channel's dispatcher against a real Xvfb: what reaches a probe window, what is logged,
// and that the X calls leave the runtime's worker free.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>
#include <string>

#include "integration/input_cases.hpp"
#include "support/x_server.hpp"
#include "logging/log.hpp"
#include "session/input_dispatch.hpp"
#include "session/peer_events.hpp"
#include "session/signaling.hpp"
#include "support/run_task.hpp"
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

rt::awaitable<void> feed(rt::Sender<PeerEvent>* events, std::vector<PeerEvent> items) {
  for (auto& e : items) (void)co_await events->send(std::move(e));
}

rt::awaitable<std::optional<SignalingOutbound>> outbound_within(rt::Receiver<SignalingOutbound>* out,
                                                                std::chrono::milliseconds limit) {
  auto r = co_await rt::first_of(out->recv(), rt::sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

PeerEvent input_event(std::string_view text) { return PeerEvent{PeerEvent::InputData{bytes(text)}}; }

// A wheel flood in the peer-event loop: 300 wheel messages of 64 steps (about 8 minutes of clicking
// at the server's delays), kept apart by moves so that none merge. The candidate queued behind them
// goes out at once, and the whole backlog ends within a few wheel windows.
TEST_F(InputDispatchX, AWheelBacklogEndsWithinABoundAndACandidateBehindItGoesOut) {
  auto [events_tx, events_rx] = rt::channel<PeerEvent>(64);
  auto [out_tx, out_rx] = rt::channel<SignalingOutbound>(kSignalingQueueCapacity);
  PeerEventLoopInputs in{"S1",
                         std::move(events_rx),
                         std::make_shared<SignalingClient>(std::move(out_tx)),
                         std::make_shared<MonitorCell>(0),
                         nullptr,
                         SessionManager{},
                         sink_};
  auto loop = runtime_.spawn(peer_event_loop(std::move(in)), "peer events");

  std::vector<PeerEvent> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(input_event(R"({"kind":"mouse","x":0.5,"y":0.5,"action":"wheel","wheel_dy":64})"));
    flood.push_back(input_event(R"({"kind":"mouse","x":0.25,"y":0.25,"action":"move"})"));
  }
  flood.push_back(PeerEvent{PeerEvent::LocalCandidate{IceCandidatePayload{"candidate:1 1 udp 1 10.0.0.1 9 typ host",
                                                                            std::string("0"), std::uint16_t{0},
                                                                            std::nullopt}}});
  // The end of the backlog shows as a right-button press.
  flood.push_back(input_event(R"({"kind":"mouse","x":0.5,"y":0.5,"button":2,"action":"down"})"));
  flood.push_back(input_event(R"({"kind":"mouse","x":0.5,"y":0.5,"button":2,"action":"up"})"));

  const auto t0 = std::chrono::steady_clock::now();
  testing::run(runtime_, [](rt::Sender<PeerEvent>* tx, std::vector<PeerEvent> items) -> rt::awaitable<bool> {
    co_await feed(tx, std::move(items));
    co_return true;
  }(&events_tx, std::move(flood)));
  auto sent = testing::run(runtime_, outbound_within(&out_rx, std::chrono::milliseconds(2000)));
  ASSERT_TRUE(sent.has_value()) << "the candidate waited behind the wheel";
  EXPECT_TRUE(std::holds_alternative<SignalingOutbound::IceCandidate>(sent->value));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  Lines seen;
  const auto deadline = t0 + std::chrono::seconds(8);
  while (std::find(seen.begin(), seen.end(), "button 3 up") == seen.end() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& line : probe_->take_event_lines()) seen.push_back(std::move(line));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_NE(std::find(seen.begin(), seen.end(), "button 3 up"), seen.end()) << "the backlog did not end in 8 s";
  const auto clicks = std::count(seen.begin(), seen.end(), "button 5 down");
  // One whole message at once, then 30 steps a second at most: a few windows' worth, not 19,200.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count() + 1;
  EXPECT_LE(clicks, kMaxWheelSteps + 30 * seconds) << clicks << " clicks in " << seconds << " s";
  EXPECT_GE(clicks, kMaxWheelSteps);

  testing::run(runtime_, [](rt::Sender<PeerEvent>* tx) -> rt::awaitable<bool> {
    (void)co_await tx->send(PeerEvent{PeerEvent::Closed{}});
    co_return true;
  }(&events_tx));
  boost::asio::co_spawn(runtime_.executor(), loop.join(), boost::asio::use_future).get();
}

}  // namespace
}  // namespace pelmor
