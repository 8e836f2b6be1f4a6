#pragma once
// A single value handed from one sender to one receiver.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait.hpp"

namespace pelmor::rt {

// ---------------------------------------------------------------------------------------------
// One-shot

namespace detail {

template <class T>
struct OneShotState final : WaitState {
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;

  // The value, if one is here; it is taken.
  std::optional<T> take() {
    std::optional<T> out;
    out.swap(value);
    return out;
  }
  static void drop_sender(OneShotState& st) noexcept {
    Wakeups w;
    std::lock_guard lock(st.mutex);
    if (!st.sender_done) {
      st.sender_done = true;
      st.queues[0].wake_all(w);
    }
  }
  static void drop_receiver(OneShotState& st) noexcept {
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(st.mutex);
    st.receiver_gone = true;
    dropped.swap(st.value);
  }
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;

  // Delivers the value; false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!st_) return false;
    bool delivered = false;
    {
      detail::Wakeups w;
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_gone && !st_->sender_done) {
        st_->value.emplace(std::move(value));
        st_->sender_done = true;
        st_->queues[0].wake_all(w);
        delivered = true;
      }
    }
    st_.release();
    return delivered;
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) noexcept : st_(std::move(st)) {}

  detail::Handle<detail::OneShotState<T>, detail::OneShotState<T>::drop_sender> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;

  // The value, or nullopt when the sender was dropped without sending (or it was taken already).
  awaitable<std::optional<T>> wait() { return wait_on(st_.shared()); }

  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mutex);
    return st_->take();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) noexcept : st_(std::move(st)) {}

  static awaitable<std::optional<T>> wait_on(std::shared_ptr<detail::OneShotState<T>> st) {
    std::optional<T> out;
    if (!st) co_return std::move(out);
    auto try_now = [&](detail::Wakeups&) {
      out = st->take();
      return out.has_value() || st->sender_done;
    };
    co_await detail::wait_until(st, 0, detail::TryNow(try_now));
    co_return std::move(out);
  }

  detail::Handle<detail::OneShotState<T>, detail::OneShotState<T>::drop_receiver> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace pelmor::rt
