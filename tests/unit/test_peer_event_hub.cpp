// The hub between the stack's callbacks and the peer-event queue: callbacks never wait, order is
// kept, and a viewer flooding its data channels cannot pile up more than the hub's bound.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "session/peer/event_hub.hpp"
#include "session/peer/gst.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using peer::EventHub;

struct Received {
  std::size_t input = 0, control = 0, opens = 0, closed = 0;
  bool closed_last = false;
};

rt::awaitable<Received> receive_all(rt::Receiver<PeerEvent> events) {
  Received r;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    r.closed_last = false;
    if (std::holds_alternative<PeerEvent::InputData>(event->value)) ++r.input;
    if (std::holds_alternative<PeerEvent::ControlData>(event->value)) ++r.control;
    if (std::holds_alternative<PeerEvent::ControlOpen>(event->value)) ++r.opens;
    if (std::holds_alternative<PeerEvent::Closed>(event->value)) {
      ++r.closed;
      r.closed_last = true;
    }
  }
  co_return r;
}

TEST(PeerEventHub, AFloodIsBoundedAndOpensAndCloseAreKept) {
  rt::Runtime runtime{2};
  auto queue = rt::channel<PeerEvent>(64);
  auto hub = std::make_shared<EventHub>(runtime.executor(), std::move(queue.first));
  // Nobody reads yet (the event loop is held): the flood piles up in the hub, up to its bound.
  const auto kilobyte = peer::copy_bytes(std::vector<std::uint8_t>(1024, 'x').data(), 1024);
  for (int i = 0; i < 3000; ++i) {
    hub->post(PeerEvent{PeerEvent::InputData{kilobyte}});
    if (i == 1500) hub->post(PeerEvent{PeerEvent::ControlOpen{}});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hub->finish(PeerEvent{PeerEvent::Closed{}});

  // The loop resumes: everything kept arrives in order, the open and the close among it.
  auto got = testing::run(runtime, receive_all(std::move(queue.second)));
  EXPECT_EQ(got.opens, 1u);
  EXPECT_EQ(got.closed, 1u);
  EXPECT_TRUE(got.closed_last);
  // The hub's 1,024, plus what the queue and the one send in flight took.
  EXPECT_GE(got.input, EventHub::kMaxBufferedData);
  EXPECT_LE(got.input, EventHub::kMaxBufferedData + 64 + 1);
}

TEST(PeerEventHub, LargeMessagesMeetTheByteBound) {
  rt::Runtime runtime{2};
  auto queue = rt::channel<PeerEvent>(64);
  auto hub = std::make_shared<EventHub>(runtime.executor(), std::move(queue.first));
  const std::size_t size = 60000;
  const auto big = peer::copy_bytes(std::vector<std::uint8_t>(size, 'y').data(), size);
  for (int i = 0; i < 300; ++i) hub->post(PeerEvent{PeerEvent::ControlData{big}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(hub->buffered_bytes(), EventHub::kMaxBufferedBytes);
  hub->finish(PeerEvent{PeerEvent::Closed{}});
  auto got = testing::run(runtime, receive_all(std::move(queue.second)));
  EXPECT_GE(got.control, EventHub::kMaxBufferedBytes / size);
  EXPECT_LE(got.control, EventHub::kMaxBufferedBytes / size + 64 + 1);
  EXPECT_TRUE(got.closed_last);
}

TEST(PeerEventHub, DataFlowsAgainOnceTheLoopCatchesUp) {
  rt::Runtime runtime{2};
  auto queue = rt::channel<PeerEvent>(64);
  auto hub = std::make_shared<EventHub>(runtime.executor(), std::move(queue.first));
  const auto small = peer::copy_bytes("m", 1);
  for (int i = 0; i < 2000; ++i) hub->post(PeerEvent{PeerEvent::InputData{small}});
  auto receiver = std::move(queue.second);
  // Read until the queue stays empty for a moment; the receive then left waiting takes the next one.
  auto receive = [&] {
    return boost::asio::co_spawn(runtime.executor(), testing::optional_of(receiver.recv()), boost::asio::use_future);
  };
  std::size_t kept = 0;
  auto pending = receive();
  while (pending.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
    ASSERT_TRUE(pending.get().value().has_value());
    ++kept;
    pending = receive();
  }
  EXPECT_LE(kept, EventHub::kMaxBufferedData + 64 + 1);
  EXPECT_EQ(hub->buffered_bytes(), 0u);
  // A drained hub takes messages as before.
  hub->post(PeerEvent{PeerEvent::InputData{small}});
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto next = pending.get();
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE(std::holds_alternative<PeerEvent::InputData>((*next)->value));
  hub->finish(PeerEvent{PeerEvent::Closed{}});
  auto rest = testing::run(runtime, receive_all(std::move(receiver)));
  EXPECT_EQ(rest.input, 0u);
  EXPECT_TRUE(rest.closed_last);
}

}  // namespace
}  // namespace pelmor
