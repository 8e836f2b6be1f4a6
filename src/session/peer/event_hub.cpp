#include "session/peer/event_hub.hpp"

namespace pelmor::peer {

rt::awaitable<void> EventHub::drain(std::shared_ptr<EventHub> self) {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(self->mutex_);
      if (self->items_.empty()) {
        self->draining_ = false;
        if (self->release_when_drained_) self->sender_.reset();
        co_return;
      }
      item.emplace(std::move(self->items_.front()));
      self->items_.pop_front();
    }
    if (auto* store = std::get_if<SlotStore>(&*item)) {
      auto guard = co_await store->slot->lock();
      *guard = std::move(store->channel);
    } else if (self->sender_ && !self->receiver_gone_) {
      bool delivered = co_await self->sender_->send(std::move(std::get<PeerEvent>(*item)));
      if (!delivered) self->receiver_gone_ = true;
    }
  }
}

}  // namespace pelmor::peer
