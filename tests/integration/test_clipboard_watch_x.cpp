// The clipboard watcher against a real Xvfb, with xclip changing the clipboard.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "clipboard.hpp"
#include "support/clipboard_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/selection_owners.hpp"

namespace pelmor {
namespace {

// The viewer's clipboard channel, recording what the watcher sends.
class RecordingChannel : public ClipboardChannel {
 public:
  explicit RecordingChannel(std::size_t max_size = 256 * 1024, bool fail = false) : max_size_(max_size), fail_(fail) {}
  rt::awaitable<Result<void>> send_clipboard(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(text));
    }
    changed_.notify_all();
    if (fail_) co_return AgentError::internal("clipboard send: channel closed");
    co_return ok();
  }
  std::size_t max_message_size() const override { return max_size_; }

  // Waits until `count` messages were sent (false after 10 s).
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::size_t max_size_;
  bool fail_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
};

// The watcher runs on an executor of its own thread, as on the runtime.
class ClipboardWatcherX : public testing::ClipboardSuite {
 protected:
  void SetUp() override {
    ClipboardSuite::SetUp();
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    runner_.join();
    ClipboardSuite::TearDown();
  }
  // A little over one watcher period: a change made before it has been looked at.
  static void one_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
  static bool wait_until_stopped(const ClipboardWatch& watch) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (watch.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !watch.running();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
};

// Each step that must send nothing is followed by one that must: the first message proves the
// steps before it sent nothing.
TEST_F(ClipboardWatcherX, SendsEachChangeOnceWithTheExactBytes) {
  auto first = xclip_owns("already there");
  auto channel = std::make_shared<RecordingChannel>(128);
  ClipboardWatch watch(io_.get_executor());
  watch.on_channel_open(channel);
  watch.on_channel_open(channel);  // one watcher per session, however often the channel opens
  one_tick();

  auto again = xclip_owns("already there");  // copied again: no change
  one_tick();
  again.reset();  // no owner, then an image only: no change, and the watcher goes on
  first.reset();
  one_tick();
  auto image = xclip_owns("\x89PNG", "image/png");
  one_tick();
  auto large = xclip_owns(std::string(200, 'x'));  // too large for the channel: skipped
  one_tick();
  EXPECT_TRUE(watch.running());

  auto change = xclip_owns("say \"hi\"\nçalışma");
  ASSERT_TRUE(channel->wait_for(1));
  auto small = xclip_owns("small");
  ASSERT_TRUE(channel->wait_for(2));
  EXPECT_EQ(channel->sent(), (std::vector<std::string>{R"({"text":"say \"hi\"\nçalışma","type":"clipboard"})",
                                                       R"({"text":"small","type":"clipboard"})"}));
}

// A selection larger than the channel carries is read only up to the channel's limit, once: the
// watcher neither asks its owner again every second nor logs it again, and sees the next change.
TEST_F(ClipboardWatcherX, ASelectionLargerThanTheChannelIsNotReadWholeNorAgain) {
  testing::LogCapture logs("pelmor_agent::clipboard=debug");
  auto start = xclip_owns("start");
  auto channel = std::make_shared<RecordingChannel>(64 * 1024);
  ClipboardWatch watch(io_.get_executor());
  watch.on_channel_open(channel);
  one_tick();
  {
    testing::CountingIncrOwner owner(server_->name(), 64 * 1024 * 1024, 256 * 1024, 0);
    one_tick();
    one_tick();
    one_tick();
    EXPECT_EQ(owner.requests, 1) << "asked once, not every second";
    EXPECT_LE(owner.served, 64u * 1024 + 2 * 256 * 1024) << "of 64 MiB";
  }
  auto next = xclip_owns("after the large one");
  ASSERT_TRUE(channel->wait_for(1));
  EXPECT_EQ(channel->sent().front(), R"({"text":"after the large one","type":"clipboard"})");
  EXPECT_EQ(logs.count("clipboard text too large for the channel; not sent"), 1u) << logs.text();
}

TEST_F(ClipboardWatcherX, EndsWithTheSessionAndKeepsNoPeerAlive) {
  auto start = xclip_owns("start");
  auto channel = std::make_shared<RecordingChannel>();
  std::weak_ptr<RecordingChannel> weak = channel;
  {
    ClipboardWatch watch(io_.get_executor());
    watch.on_channel_open(channel);
    channel.reset();
    EXPECT_TRUE(weak.expired()) << "the watcher holds no reference to the peer";
    EXPECT_TRUE(wait_until_stopped(watch)) << "a watcher whose peer is gone ends";
  }
  auto channel2 = std::make_shared<RecordingChannel>();
  auto watch = std::make_unique<ClipboardWatch>(io_.get_executor());
  watch->on_channel_open(channel2);
  ASSERT_TRUE(watch->running());
  // The session lets go of its watcher: it ends, even though the peer is still alive.
  watch.reset();
  auto later = xclip_owns("after the session");
  one_tick();
  one_tick();
  EXPECT_TRUE(channel2->sent().empty());
}

TEST_F(ClipboardWatcherX, FailedSendEndsTheWatcherAndTheNextOpeningStartsAnother) {
  auto start = xclip_owns("start");
  auto failing = std::make_shared<RecordingChannel>(1024, true);
  ClipboardWatch watch(io_.get_executor());
  watch.on_channel_open(failing);
  one_tick();
  auto change = xclip_owns("change");
  ASSERT_TRUE(failing->wait_for(1));
  EXPECT_TRUE(wait_until_stopped(watch));

  auto working = std::make_shared<RecordingChannel>();
  watch.on_channel_open(working);
  EXPECT_TRUE(watch.running());
  one_tick();
  auto next = xclip_owns("next");
  ASSERT_TRUE(working->wait_for(1));
  EXPECT_EQ(working->sent().front(), R"({"text":"next","type":"clipboard"})");
}

}  // namespace
}  // namespace pelmor
