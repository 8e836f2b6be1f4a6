#pragma once
// The bounded multi-producer, single-consumer queue.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait.hpp"

namespace pelmor::rt {

namespace detail {

inline constexpr int kRecvQueue = 0;
inline constexpr int kSendQueue = 1;

// Room for `capacity` items counts those buffered and those set aside for woken senders, so a woken
// sender finds its place still free and senders are served in arrival order.
template <class T>
struct ChannelState final : WaitState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  bool has_room() const noexcept { return buffer.size() + reserved < capacity; }
  void push(T&& v, Wakeups& w) {
    buffer.push_back(std::move(v));
    queues[kRecvQueue].wake_all(w);
  }
  // Hands freed room to waiting senders, oldest first.
  void pass_room(Wakeups& w) {
    while (!closed && !queues[kSendQueue].empty() && has_room()) {
      ++reserved;
      queues[kSendQueue].wake_one(w);
    }
  }
  // True when `out` holds the next item or the queue has ended (out empty).
  bool take(std::optional<T>& out, Wakeups& w) {
    if (!buffer.empty()) {
      out.emplace(std::move(buffer.front()));
      buffer.pop_front();
      pass_room(w);
      return true;
    }
    return senders == 0 || closed;
  }
  void close(Wakeups& w) {
    closed = true;
    reserved = 0;
    queues[kSendQueue].wake_all(w);
    queues[kRecvQueue].wake_all(w);
  }
  // The receiver is gone: senders see "gone", buffered items are dropped.
  static void drop_receiver(ChannelState& st) noexcept {
    std::deque<T> dropped;  // destroyed after the lock is released
    Wakeups w;
    std::lock_guard lock(st.mutex);
    st.close(w);
    dropped.swap(st.buffer);
  }

  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t reserved = 0;
  std::atomic<std::size_t> senders{1};  // lowered under `mutex` only
  bool closed = false;                   // the receiver is closed or gone
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;  // detached: is_closed() and every send fails
  Sender(const Sender& o) noexcept : st_(o.st_) {
    // The source keeps the count above zero, so no lock is needed to raise it.
    if (st_) st_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room. False when the receiver is closed or gone (the value is then dropped). A send
  // still waiting counts as a sender: the queue does not end under it.
  awaitable<bool> send(T value) const { return send_on(*this, std::move(value)); }

  bool try_send(T value) const {
    if (!st_) return false;
    detail::Wakeups w;
    std::lock_guard lock(st_->mutex);
    if (st_->closed || !st_->has_room() || !st_->queues[detail::kSendQueue].empty()) return false;
    st_->push(std::move(value), w);
    return true;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) noexcept : st_(std::move(st)) {}

  static awaitable<bool> send_on(Sender self, T value) {
    const auto& st = self.st_;
    if (!st) co_return false;
    bool accepted = false;
    auto try_now = [&](detail::Wakeups& w) {
      if (st->closed) return true;
      if (!st->has_room() || !st->queues[detail::kSendQueue].empty()) return false;
      st->push(std::move(value), w);
      accepted = true;
      return true;
    };
    const bool ready = co_await detail::park(st, detail::kSendQueue, 0, detail::TryNow(try_now));
    if (ready) co_return accepted;
    // Woken: room was set aside for this sender, or the receiver went away.
    {
      detail::Wakeups w;
      std::lock_guard lock(st->mutex);
      if (!st->closed) {
        --st->reserved;
        st->push(std::move(value), w);
        accepted = true;
      }
    }
    co_return accepted;
  }

  void release() noexcept {
    if (!st_) return;
    {
      detail::Wakeups w;
      std::lock_guard lock(st_->mutex);
      if (st_->senders.fetch_sub(1, std::memory_order_relaxed) == 1) st_->queues[detail::kRecvQueue].wake_all(w);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;

  // The next item; nullopt once every sender is gone (or close() was called) and the buffer is empty.
  awaitable<std::optional<T>> recv() { return recv_on(st_.shared()); }

  std::optional<T> try_recv() {
    std::optional<T> out;
    if (!st_) return out;
    detail::Wakeups w;
    std::lock_guard lock(st_->mutex);
    st_->take(out, w);
    return out;
  }

  // Senders see "gone" from now on (waiting ones are woken); items already buffered stay receivable.
  void close() {
    if (!st_) return;
    detail::Wakeups w;
    std::lock_guard lock(st_->mutex);
    st_->close(w);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) noexcept : st_(std::move(st)) {}

  static awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> st) {
    std::optional<T> out;
    if (!st) co_return std::move(out);
    auto try_now = [&](detail::Wakeups& w) { return st->take(out, w); };
    co_await detail::wait_until(st, detail::kRecvQueue, detail::TryNow(try_now));
    co_return std::move(out);
  }

  detail::Handle<detail::ChannelState<T>, detail::ChannelState<T>::drop_receiver> st_;
};

// A capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace pelmor::rt
