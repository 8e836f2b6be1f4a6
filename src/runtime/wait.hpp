#pragma once
// The parking machinery every primitive of the runtime is built on: a coroutine parks in a wait
// list under its primitive's mutex and is woken by a post to its own executor, never inline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pelmor::rt {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

namespace detail {

// A parked coroutine. post() resumes it on its own executor, never inline.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void post(boost::system::error_code ec) = 0;
};

// Completions gathered under a primitive's lock; they are posted when this object is destroyed,
// which callers arrange to happen after the lock is released.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  void add(std::unique_ptr<Completion> c, boost::system::error_code ec = {});

 private:
  std::vector<std::pair<std::unique_ptr<Completion>, boost::system::error_code>> items_;
};

// FIFO of parked coroutines; the id lets a cancellation find its own entry.
class WaitList {
 public:
  bool empty() const noexcept { return entries_.empty(); }
  int front_tag() const noexcept { return entries_.front().tag; }
  void push(std::uint64_t id, int tag, std::unique_ptr<Completion> c);
  void wake_one(Wakeups& w);
  void wake_all(Wakeups& w);
  // Removes the entry and hands it to `w` as aborted; false when it is no longer here.
  bool abort(std::uint64_t id, Wakeups& w);

 private:
  struct Entry {
    std::uint64_t id;
    int tag;
    std::unique_ptr<Completion> completion;
  };
  std::deque<Entry> entries_;
};

// State shared by a primitive and the coroutines parked on it. Derived states add their own fields,
// all guarded by `mutex`.
class WaitState {
 public:
  WaitState() = default;
  WaitState(const WaitState&) = delete;
  WaitState& operator=(const WaitState&) = delete;
  virtual ~WaitState() = default;

  std::mutex mutex;
  WaitList queues[2];

  std::uint64_t next_id() noexcept { return ids_.fetch_add(1, std::memory_order_relaxed); }
  // Called by a cancellation: drops the waiter if it is still parked.
  void cancel(std::uint64_t id);

 protected:
  // Runs under `mutex` after a cancelled waiter left a queue (a lock may now pass itself on).
  virtual void after_cancel(Wakeups&) {}

 private:
  std::atomic<std::uint64_t> ids_{1};
};

// A non-owning reference to `bool(Wakeups&)`, evaluated under the state's mutex.
class TryNow {
 public:
  template <class F>
  explicit TryNow(F& f) noexcept
      : obj_(&f), call_([](void* o, Wakeups& w) { return (*static_cast<F*>(o))(w); }) {}
  bool operator()(Wakeups& w) const { return call_(obj_, w); }

 private:
  void* obj_;
  bool (*call_)(void*, Wakeups&);
};

// The one owner of a primitive's shared state on one side (a held lock, a receiver, a one-shot end):
// move-only; `Release` runs once, when the handle is destroyed or assigned over, or by release().
template <class State, void (*Release)(State&) noexcept>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Handle() { release(); }

  explicit operator bool() const noexcept { return st_ != nullptr; }
  State* operator->() const noexcept { return st_.get(); }
  const std::shared_ptr<State>& shared() const noexcept { return st_; }

  void release() noexcept {
    if (!st_) return;
    Release(*st_);
    st_.reset();
  }

 private:
  std::shared_ptr<State> st_;
};

// Evaluates `try_now` under the state's mutex; if it does not succeed, parks the coroutine in
// `queues[queue]` until it is woken. Returns true when `try_now` succeeded, false when woken (a lock
// handed over, or something to look at again). Throws operation_aborted when cancelled, before
// evaluating `try_now` if cancellation is already requested.
awaitable<bool> park(std::shared_ptr<WaitState> st, int queue, int tag, TryNow try_now);
// Parks as often as needed until `try_now` succeeds.
awaitable<void> wait_until(std::shared_ptr<WaitState> st, int queue, TryNow try_now);

}  // namespace detail

}  // namespace pelmor::rt
