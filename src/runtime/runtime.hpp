#pragma once
// Asynchronous runtime over Boost.Asio with C++20 coroutines.
//
//   namespace pelmor::rt
//   using boost::asio::awaitable; using Executor = boost::asio::any_io_executor;
//
//   class Runtime                       worker pool + blocking pool
//     Runtime(std::size_t workers = 0)  0: hardware concurrency
//     Executor executor()
//     TaskHandle spawn(awaitable<void>, std::string_view name)   spawn(executor(), ...)
//     void shutdown()                   stop and join both pools (also done by the destructor)
//   Runtime& shell_runtime()            the process-wide runtime, created on first use, never destroyed
//   T block_on(awaitable<T>)            runs a coroutine on the calling thread until it completes
//
//   awaitable<R> spawn_blocking(F f)    runs f() on the blocking pool, resumes on the caller's executor
//                                       (exceptions thrown by f are rethrown in the awaiting coroutine)
//   TaskHandle spawn(Executor, awaitable<void>, std::string_view name)
//                                       detached; starts via post (never inline); an exception escaping
//                                       the task is logged at ERROR with the task name, never rethrown
//                                       each task runs on a strand of its own
//   class TaskHandle                    copyable; dropping it never cancels
//     bool is_finished() const; awaitable<void> join(); void abort()  (abort: best effort, via cancellation slot)
//
//   awaitable<void> sleep_for(std::chrono::steady_clock::duration)
//   class Interval                      first tick at once; a late tick fires once, next one period later
//     Interval(Executor, std::chrono::steady_clock::duration period); awaitable<void> tick()
//
//   awaitable<std::variant<A, B>> first_of(awaitable<A>, awaitable<B>)
//                                       whichever finishes first; the other is cancelled and awaited
//                                       (void results appear as std::monostate)
//
//   Bounded queues (multi-producer, single consumer):
//   template<class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity)
//     Sender<T>:   copyable; awaitable<bool> send(T) (waits for room; false when the receiver is gone)
//                  bool try_send(T) (false when full or receiver gone); bool is_closed() const
//                  the last Sender destroyed ends the queue *after* every buffered item
//     Receiver<T>: move-only; awaitable<std::optional<T>> recv() (nullopt once all senders are gone and
//                  the buffer is drained); std::optional<T> try_recv(); void close() (senders see "gone";
//                  items already buffered stay receivable)
//
//   One-shot:
//   template<class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot()
//     OneShotSender<T>::send(T) -> bool (false when the receiver is gone)
//     OneShotReceiver<T>: awaitable<std::optional<T>> wait() (nullopt when the sender was dropped);
//                         std::optional<T> try_recv()
//
//   template<class T> class AsyncMutex  fair (FIFO), may be held across co_await
//     awaitable<Guard> lock(); std::optional<Guard> try_lock()
//     Guard: move-only, T& operator*, T* operator->; unlocks on destruction
//   AsyncMutex<void>-like plain form: class AsyncLock { awaitable<Guard> lock(); }
//   template<class T> class AsyncRwLock
//     awaitable<ReadGuard> read(); awaitable<WriteGuard> write()  (writers are not starved)
//     try_read(), try_write()
//
//   class CancellationToken             shared state; copies refer to the same token
//     void cancel(); bool is_cancelled() const; awaitable<void> cancelled()  (returns once cancelled)
//
// Every wait above honours Asio's per-operation cancellation (a cancelled wait throws
// boost::system::system_error with operation_aborted) and never consumes anything once cancelled, so
// it can race in first_of or a parallel group. A woken coroutine always resumes through a post to its
// own executor, never inside the waker's call. spawn_blocking cannot be interrupted once running.
//
// Lifetimes: a coroutine parked on a primitive keeps work on its executor; destroy a Runtime only once
// nothing that outlives it (a handle, a queue, a lock) still has a coroutine of it parked. block_on
// ends its private context, and whatever else was still running there, when its coroutine completes.
//
// Rules: never hold a std::mutex across co_await; coroutine lambdas take no captures; never put
// co_await inside the condition of an if, while or switch (g++ 12 miscompiles it: the coroutine
// crashes on resumption). Bind the result first: `const bool ok = co_await tx.send(v); if (ok) ...`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pelmor::rt {

using boost::asio::awaitable;
using Executor = boost::asio::any_io_executor;

class TaskHandle;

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

// Evaluates `try_now` under the state's mutex; if it does not succeed, parks the coroutine in
// `queues[queue]` until it is woken. Returns true when `try_now` succeeded, false when woken (a lock
// handed over, or something to look at again). Throws operation_aborted when cancelled, before
// evaluating `try_now` if cancellation is already requested.
awaitable<bool> park(std::shared_ptr<WaitState> st, int queue, int tag, TryNow try_now);
// Parks as often as needed until `try_now` succeeds.
awaitable<void> wait_until(std::shared_ptr<WaitState> st, int queue, TryNow try_now);

// Work run on the blocking pool on behalf of one awaiting coroutine.
class BlockingWork {
 public:
  virtual void run() noexcept = 0;

 protected:
  ~BlockingWork() = default;
};
awaitable<void> run_blocking(BlockingWork& work);

template <class F, class R>
class BlockingCall final : public BlockingWork {
 public:
  explicit BlockingCall(F f) : f_(std::move(f)) {}
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        result_.emplace();
      } else {
        result_.emplace(f_());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  F f_;
  std::optional<Stored> result_;
  std::exception_ptr error_;
};

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
awaitable<void> store_into(awaitable<T> a, std::optional<Value<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    out.emplace();
  } else {
    out.emplace(co_await std::move(a));
  }
}

// Runs both on one strand; returns the index of the first to finish once the other has ended too.
// Rethrows the winner's exception.
awaitable<std::size_t> race(awaitable<void> a, awaitable<void> b);

void block_on_void(awaitable<void> main);

struct TaskState;
struct LockState;
struct RwState;
struct TokenState;
struct IntervalState;

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Tasks and pools

class TaskHandle {
 public:
  TaskHandle() = default;  // refers to no task: finished, join returns at once
  explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}

  bool is_finished() const;
  // Completes once the task has ended, however it ended. Cancelling the join leaves the task alone.
  awaitable<void> join() const;
  // Requests cancellation: the task's current or next wait fails with operation_aborted.
  void abort() const;

 private:
  std::shared_ptr<detail::TaskState> st_;
};

TaskHandle spawn(Executor ex, awaitable<void> task, std::string_view name);

class Runtime {
 public:
  explicit Runtime(std::size_t workers = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  Executor executor();
  TaskHandle spawn(awaitable<void> task, std::string_view name);
  // Stops both pools and joins their threads; tasks still queued are dropped. Idempotent. Must not
  // outlive-wait on itself: when called from one of its own threads, that thread is left to end alone.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Runtime& shell_runtime();

template <class F>
awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  detail::BlockingCall<F, R> call(std::move(f));
  co_await detail::run_blocking(call);
  co_return call.take();
}

template <class T>
T block_on(awaitable<T> main) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(main));
  } else {
    std::optional<T> out;
    detail::block_on_void(detail::store_into(std::move(main), out));
    return std::move(*out);
  }
}

// ---------------------------------------------------------------------------------------------
// Time

awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

class Interval {
 public:
  Interval(Executor ex, std::chrono::steady_clock::duration period);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // The first call completes at once. A cancelled tick leaves the schedule as it was.
  awaitable<void> tick();

 private:
  std::unique_ptr<detail::IntervalState> st_;
};

template <class A, class B>
awaitable<std::variant<detail::Value<A>, detail::Value<B>>> first_of(awaitable<A> a, awaitable<B> b) {
  std::optional<detail::Value<A>> ra;
  std::optional<detail::Value<B>> rb;
  const std::size_t winner = co_await detail::race(detail::store_into(std::move(a), ra),
                                                   detail::store_into(std::move(b), rb));
  using Out = std::variant<detail::Value<A>, detail::Value<B>>;
  if (winner == 0) co_return Out(std::in_place_index<0>, std::move(*ra));
  co_return Out(std::in_place_index<1>, std::move(*rb));
}

// ---------------------------------------------------------------------------------------------
// Cancellation

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const noexcept;
  awaitable<void> cancelled() const;

 private:
  std::shared_ptr<detail::TokenState> st_;
};

// ---------------------------------------------------------------------------------------------
// Locks

class AsyncLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<detail::LockState> st) noexcept : st_(std::move(st)) {}
    std::shared_ptr<detail::LockState> st_;
  };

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
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncMutex;
    Guard(AsyncLock::Guard g, T* value) noexcept : g_(std::move(g)), value_(value) {}
    AsyncLock::Guard g_;
    T* value_;
  };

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
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : st_(std::move(o.st_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard();

   private:
    friend class RwLockCore;
    explicit ReadGuard(std::shared_ptr<detail::RwState> st) noexcept : st_(std::move(st)) {}
    std::shared_ptr<detail::RwState> st_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : st_(std::move(o.st_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard();

   private:
    friend class RwLockCore;
    explicit WriteGuard(std::shared_ptr<detail::RwState> st) noexcept : st_(std::move(st)) {}
    std::shared_ptr<detail::RwState> st_;
  };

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
  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    ReadGuard(RwLockCore::ReadGuard g, const T* value) noexcept : g_(std::move(g)), value_(value) {}
    RwLockCore::ReadGuard g_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class AsyncRwLock;
    WriteGuard(RwLockCore::WriteGuard g, T* value) noexcept : g_(std::move(g)), value_(value) {}
    RwLockCore::WriteGuard g_;
    T* value_;
  };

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

// ---------------------------------------------------------------------------------------------
// Bounded queue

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
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once every sender is gone (or close() was called) and the buffer is empty.
  awaitable<std::optional<T>> recv() { return recv_on(st_); }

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

  void release() noexcept {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      detail::Wakeups w;
      std::lock_guard lock(st_->mutex);
      st_->close(w);
      dropped.swap(st_->buffer);
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// One-shot

namespace detail {

template <class T>
struct OneShotState final : WaitState {
  std::optional<T> value;
  bool sender_done = false;  // sent, or the sender is gone
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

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
    st_.reset();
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

  void release() noexcept {
    if (!st_) return;
    {
      detail::Wakeups w;
      std::lock_guard lock(st_->mutex);
      if (!st_->sender_done) {
        st_->sender_done = true;
        st_->queues[0].wake_all(w);
      }
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or it was taken already).
  awaitable<std::optional<T>> wait() { return wait_on(st_); }

  std::optional<T> try_recv() {
    std::optional<T> out;
    if (!st_) return out;
    std::lock_guard lock(st_->mutex);
    if (st_->value) {
      out.emplace(std::move(*st_->value));
      st_->value.reset();
    }
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) noexcept : st_(std::move(st)) {}

  static awaitable<std::optional<T>> wait_on(std::shared_ptr<detail::OneShotState<T>> st) {
    std::optional<T> out;
    if (!st) co_return std::move(out);
    auto try_now = [&](detail::Wakeups&) {
      if (st->value) {
        out.emplace(std::move(*st->value));
        st->value.reset();
        return true;
      }
      return st->sender_done;
    };
    co_await detail::wait_until(st, 0, detail::TryNow(try_now));
    co_return std::move(out);
  }

  void release() noexcept {
    if (!st_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_gone = true;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace pelmor::rt
