#pragma once
// Inside the peer only: the one way from GStreamer's threads into the session's PeerEvent queue, and
// what every signal callback of a session holds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "session/peer/data_channel.hpp"
#include "session/peer/events.hpp"
#include "session/peer/rtp_clock.hpp"

namespace pelmor::peer {


// A channel handed to its slot, in order with the events around it.
struct SlotStore {
  DataChannelSlot slot;
  DataChannel channel;
};

// Callbacks post here without waiting; one drain task at a time moves the items, in order, into the
// bounded queue and waits there for room. While the receiver lives nothing is lost but the viewer's
// data messages past the hub's bound (kMaxBufferedData messages or kMaxBufferedBytes of payload
// waiting): a viewer that floods a channel while the session is slow cannot grow the agent's memory
// without limit. Candidates, opens, failures and Closed are always kept. Once the receiver is gone
// events are dropped (slot stores still happen).
class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  using Item = std::variant<PeerEvent, SlotStore>;
  static constexpr std::size_t kMaxBufferedData = 1024;
  static constexpr std::size_t kMaxBufferedBytes = 8 * 1024 * 1024;

  EventHub(rt::Executor executor, rt::Sender<PeerEvent> sender)
      : executor_(std::move(executor)), sender_(std::move(sender)) {}

  void post(Item item);

  // Payload bytes of the data messages waiting in the hub (not yet in the bounded queue).
  std::size_t buffered_bytes() {
    std::lock_guard lock(mutex_);
    return buffered_bytes_;
  }

  // From now on callbacks are ignored (the pipeline is being torn down).
  void seal() {
    std::lock_guard lock(mutex_);
    sealed_ = true;
  }

  // Seals, queues `last` (if any) and ends the queue once everything before it has been delivered.
  void finish(std::optional<PeerEvent> last) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      sealed_ = true;
      release_when_drained_ = true;
      if (last) {
        start = push_locked(std::move(*last));
      } else if (!draining_) {
        sender_.reset();
      }
    }
    if (start) start_drain();
  }

 private:
  // Whether a drain task has to be started (outside the lock: the task takes it).
  bool push_locked(Item item) {
    items_.push_back(std::move(item));
    if (draining_) return false;
    draining_ = true;
    return true;
  }

  void start_drain() { rt::spawn(executor_, drain(shared_from_this()), "peer events"); }

  static rt::awaitable<void> drain(std::shared_ptr<EventHub> self);
  // Under the mutex: whether a data message fits, counting it in when it does.
  bool admit_locked(const Item& item);
  void release_locked(const Item& item);

  rt::Executor executor_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool draining_ = false;
  bool sealed_ = false;
  bool release_when_drained_ = false;
  std::size_t buffered_data_ = 0;
  std::size_t buffered_bytes_ = 0;
  // Drops since the last warning, by channel (input, control, clipboard), and when it was given.
  std::array<std::uint64_t, 3> dropped_{};
  std::chrono::steady_clock::time_point last_drop_warning_{};
  // Used only by the running drain task (or under the mutex while none runs).
  std::optional<rt::Sender<PeerEvent>> sender_;
  bool receiver_gone_ = false;
};

// The local candidates gathered so far (attribute values, without "candidate:"), for the answers to
// later offers on the same connection. Written on the stack's threads, read by the session.
struct GatheredCandidates {
  std::mutex lock;
  std::vector<std::string> values;
  bool complete = false;
};

// What the session's signal callbacks hold: the hub, the channel slots and the keyframe signal.
struct SessionBinding {
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<GatheredCandidates> gathered;
  DataChannelSlot control_channel;
  DataChannelSlot clipboard_channel;
  std::shared_ptr<peer::KeyframeRequests> keyframes;
};

}  // namespace pelmor::peer
