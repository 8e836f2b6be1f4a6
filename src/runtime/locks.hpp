#pragma once
// Fair (FIFO) locks that may be held across co_await: a plain lock, a mutex around a value, and a
// reader-writer lock whose writers are not starved.

#include <memory>
#include <optional>
#include <utility>

#include "runtime/wait.hpp"

namespace pelmor::rt {

namespace detail {

struct LockState;
struct RwState;
void unlock(LockState& st) noexcept;
void release_read(RwState& st) noexcept;
void release_write(RwState& st) noexcept;

// A held lock and the value it guards; move-only, unlocks on destruction.
template <class Held, class V>
class ValueGuard {
 public:
  ValueGuard(Held held, V* value) noexcept : held_(std::move(held)), value_(value) {}
  V& operator*() const noexcept { return *value_; }
  V* operator->() const noexcept { return value_; }

 private:
  Held held_;
  V* value_;
};

}  // namespace detail

class AsyncLock {
 public:
  using Guard = detail::Handle<detail::LockState, detail::unlock>;

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock();

  // Waiters are served in arrival order.
  awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::LockState> st_;
};

template <class T>
class AsyncMutex {
 public:
  using Guard = detail::ValueGuard<AsyncLock::Guard, T>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock() {
    AsyncLock::Guard g = co_await lock_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    auto g = lock_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncLock lock_;
  T value_;
};

// The lock underneath AsyncRwLock: one FIFO of readers and writers. A reader arriving while a writer
// waits queues behind it, so writers are not starved; consecutive readers at the head enter together.
class RwLockCore {
 public:
  using ReadGuard = detail::Handle<detail::RwState, detail::release_read>;
  using WriteGuard = detail::Handle<detail::RwState, detail::release_write>;

  RwLockCore();
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;
  ~RwLockCore();

  awaitable<ReadGuard> read();
  awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwState> st_;
};

template <class T>
class AsyncRwLock {
 public:
  using ReadGuard = detail::ValueGuard<RwLockCore::ReadGuard, const T>;
  using WriteGuard = detail::ValueGuard<RwLockCore::WriteGuard, T>;

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  awaitable<ReadGuard> read() {
    RwLockCore::ReadGuard g = co_await core_.read();
    co_return ReadGuard(std::move(g), &value_);
  }
  awaitable<WriteGuard> write() {
    RwLockCore::WriteGuard g = co_await core_.write();
    co_return WriteGuard(std::move(g), &value_);
  }
  std::optional<ReadGuard> try_read() {
    auto g = core_.try_read();
    if (!g) return std::nullopt;
    return ReadGuard(std::move(*g), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto g = core_.try_write();
    if (!g) return std::nullopt;
    return WriteGuard(std::move(*g), &value_);
  }

 private:
  RwLockCore core_;
  T value_;
};

}  // namespace pelmor::rt
