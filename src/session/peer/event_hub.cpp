/*
 * Carries items from callback threads into the session's bounded queue in the order they were
 * posted. post appends under the mutex and starts a drain coroutine when none is running; drain
 * takes items off one by one under the mutex and does its waiting outside it. draining_ ties the
 * two together: it is set with the push and cleared in the same locked step that finds the deque
 * empty, so no item is left behind without a task.
 */
#include "session/peer/event_hub.hpp"

#include "logging/log.hpp"

namespace pelmor::peer {

namespace {

constexpr std::string_view kLogTarget = "pelmor_agent::session::peer";
constexpr auto kDropWarningInterval = std::chrono::seconds(10);
constexpr std::string_view kChannelNames[] = {"input", "control", "clipboard"};

// The channel of a viewer's data message (0 input, 1 control, 2 clipboard) and its payload.
std::optional<std::pair<std::size_t, const SharedBytes*>> data_message(const EventHub::Item& item) {
  const auto* event = std::get_if<PeerEvent>(&item);
  if (event == nullptr) return std::nullopt;
  if (const auto* e = std::get_if<PeerEvent::InputData>(&event->value)) return std::pair{std::size_t{0}, &e->data};
  if (const auto* e = std::get_if<PeerEvent::ControlData>(&event->value)) return std::pair{std::size_t{1}, &e->data};
  if (const auto* e = std::get_if<PeerEvent::ClipboardData>(&event->value)) return std::pair{std::size_t{2}, &e->data};
  return std::nullopt;
}

std::size_t payload_size(const SharedBytes* data) { return *data ? (*data)->size() : 0; }

}  // namespace

void EventHub::post(Item item) {
  bool start = false;
  std::optional<std::pair<std::size_t, std::uint64_t>> warn;  // channel, drops to report
  {
    std::lock_guard lock(mutex_);
    if (sealed_) return;
    if (admit_locked(item)) {
      start = push_locked(std::move(item));
    } else {
      // admit_locked refuses nothing but data messages, so data_message has a value here.
      const std::size_t channel = data_message(item)->first;
      ++dropped_[channel];
      const auto now = std::chrono::steady_clock::now();
      // The interval is shared by the channels while the counts are separate: after a warning
      // about input, clipboard drops add up until one of them finds the interval over.
      if (last_drop_warning_ == std::chrono::steady_clock::time_point{} || now - last_drop_warning_ >= kDropWarningInterval) {
        last_drop_warning_ = now;
        warn.emplace(channel, dropped_[channel]);
        dropped_[channel] = 0;
      }
    }
  }
  if (warn) {
    log::warn(kLogTarget, "viewer data dropped: the peer event buffer is full",
              {log::text("channel", std::string(kChannelNames[warn->first])), log::unum("dropped", warn->second)});
  }
  if (start) start_drain();
}

bool EventHub::admit_locked(const Item& item) {
  const auto data = data_message(item);
  if (!data) return true;
  const std::size_t size = payload_size(data->second);
  // With 8,388,600 bytes waiting, a message of 8 bytes just fits and one of 9 is refused.
  if (buffered_data_ >= kMaxBufferedData || buffered_bytes_ + size > kMaxBufferedBytes) return false;
  ++buffered_data_;
  buffered_bytes_ += size;
  return true;
}

// Takes back what admit_locked counted, so it must run while the payload is still in the item,
// before anything is moved out.
void EventHub::release_locked(const Item& item) {
  const auto data = data_message(item);
  if (!data) return;
  --buffered_data_;
  buffered_bytes_ -= payload_size(data->second);
}

rt::awaitable<void> EventHub::drain(std::shared_ptr<EventHub> self) {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(self->mutex_);
      if (self->items_.empty()) {
        self->draining_ = false;
        // finish has been called: dropping the sender ends the queue, now that the last item has
        // gone out.
        if (self->release_when_drained_) self->sender_.reset();
        co_return;
      }
      item.emplace(std::move(self->items_.front()));
      self->items_.pop_front();
      self->release_locked(*item);
    }
    if (auto* store = std::get_if<SlotStore>(&*item)) {
      auto guard = co_await store->slot->lock();
      *guard = std::move(store->channel);
    } else if (self->sender_ && !self->receiver_gone_) {
      // Waits here for room. Once a send fails, later events are still taken off the deque but
      // discarded.
      bool delivered = co_await self->sender_->send(std::move(std::get<PeerEvent>(*item)));
      if (!delivered) self->receiver_gone_ = true;
    }
  }
}

}  // namespace pelmor::peer
