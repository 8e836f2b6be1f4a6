/*
 * Builds coroutine tasks, locks, timers, cancellation and a blocking thread pool on Boost.Asio.
 * Waiting goes through park(): it tries a condition under the state's mutex and, if that fails,
 * queues the suspended coroutine's handler in a WaitList. Whoever changes the state moves handlers
 * into a Wakeups, which posts them when it is destroyed. Wakeups is therefore declared before the
 * lock guard, so that the mutex is released before anything is posted. Tasks run on strands over
 * the io_context that the Runtime's workers serve, while blocking work goes to pool threads and
 * posts its handler back.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>

#include "logging/log.hpp"

namespace pelmor::rt {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "pelmor_agent";

// Linux allows 15 characters plus the terminator and refuses longer names. "pelmor-blocking" is
// exactly 15, and the result is not checked.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Logging must never throw out of a pool thread.
void log_failure(std::string_view message, std::string_view subject_field, std::string_view subject,
                 std::string_view what) noexcept {
  try {
    if (subject_field.empty()) {
      log::error(kTarget, message, {log::display("error", std::string(what))});
    } else {
      log::error(kTarget, message, {log::text(subject_field, std::string(subject)), log::display("error", std::string(what))});
    }
  } catch (...) {
  }
}

// Rethrows to learn the type, so e must not be null.
std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The executor under a strand, so a strand is never stacked on another.
Executor base_of(const Executor& ex) {
  // target() matches the exact type only, so both strand forms are tried: one over the type-erased
  // Executor, as spawn() and race() make, and one over a plain io_context executor.
  if (const auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// ---------------------------------------------------------------------------------------------
// Blocking pool: one per execution context, threads made on demand and ended after idling.

class BlockingTask {
 public:
  virtual ~BlockingTask() = default;
  // noexcept because the pool thread calls it with no try block around it.
  virtual void run() noexcept = 0;
};

// Runs blocking work for one execution context, which creates it on first use. A thread takes
// tasks until the queue is empty, then sleeps for up to ten seconds and leaves. On leaving it
// moves its own std::thread to exited_, for a later submit() or stop() to join. mutex_ guards all
// the counters and containers.
class BlockingPool final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  ~BlockingPool() override { stop(); }

  void submit(std::unique_ptr<BlockingTask> task) {
    std::vector<std::thread> reap;
    std::unique_ptr<BlockingTask> dropped;  // a task refused after stop, destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        // The handler inside goes with the task, so the coroutine waiting on it is not resumed.
        dropped = std::move(task);
      } else {
        queue_.push_back(std::move(task));
        reap.swap(exited_);
        // The sleeper is claimed here, not when it wakes. With idle_ at 1, a first submit makes it
        // 0 and notified_ 1; a second one right after sees no idle thread and starts another
        // instead of counting on the same sleeper. At the thread limit the task just stays queued
        // until a busy thread returns for it.
        if (idle_ > 0) {
          --idle_;
          ++notified_;
          wake_.notify_one();
        } else if (threads_.size() < kMaxThreads) {
          start_thread();
        }
      }
    }
    // These threads have already left the lists, so the join waits only for their last few steps.
    for (auto& t : reap) t.join();
  }

  // Drops queued tasks, waits for running ones and joins every thread. Not for a blocking task itself.
  void stop() {
    std::deque<std::unique_ptr<BlockingTask>> dropped;
    std::vector<std::thread> reap;
    {
      std::unique_lock lock(mutex_);
      // From here submit() refuses tasks and no thread is started, so threads_ can only shrink.
      // The wait below gives up mutex_, which the workers need to remove themselves. A repeated
      // call finds nothing left and returns at once.
      stopping_ = true;
      dropped.swap(queue_);
      wake_.notify_all();
      gone_.wait(lock, [&] { return threads_.empty(); });
      reap.swap(exited_);
    }
    for (auto& t : reap) t.join();
  }

 private:
  static constexpr std::size_t kMaxThreads = 64;
  static constexpr auto kKeepAlive = std::chrono::seconds(10);

  void shutdown() override { stop(); }

  // Under mutex_. The new thread takes the lock first, so it sees its own list entry filled in.
  void start_thread() {
    threads_.emplace_back();
    // List iterators stay valid while other entries come and go, so the thread can keep this one
    // for its whole life.
    const auto self = std::prev(threads_.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (...) {
      // If other threads exist the failure is swallowed, and one of them takes the task from the
      // queue.
      threads_.erase(self);
      if (threads_.empty()) throw;  // nothing could ever run the task
    }
  }

  void work(std::list<std::thread>::iterator self) {
    name_thread("pelmor-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // The task is run and also destroyed without the lock, so other threads can submit and
        // take work meanwhile.
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      wake_.wait_for(lock, kKeepAlive, [&] { return notified_ > 0 || stopping_; });
      // Tested before the timeout and stop cases because submit() has already lowered idle_ for
      // this thread; lowering it again would make the count wrong.
      if (notified_ > 0) {
        --notified_;  // a submitter counted this thread out of idle_
        continue;
      }
      --idle_;
      if (stopping_ || queue_.empty()) break;
    }
    // A thread cannot join itself, so it leaves its handle for someone else. The lock is held
    // until return, so stop() cannot see an empty list before the handle is in exited_.
    exited_.push_back(std::move(*self));
    threads_.erase(self);
    gone_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::unique_ptr<BlockingTask>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> exited_;  // ended threads still to be joined
  std::size_t idle_ = 0;
  std::size_t notified_ = 0;
  bool stopping_ = false;
};

asio::execution_context::id BlockingPool::id;

template <class Handler>
class ResumeAfterWork final : public BlockingTask {
 public:
  // Tracked work keeps the io_context's run() from returning while the task is away on a pool
  // thread. The executor is read from h before h is moved, which relies on the order of the
  // members.
  ResumeAfterWork(detail::BlockingWork& work, Handler&& h)
      : work_(work),
        resume_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  void run() noexcept override {
    work_.run();
    // The work belongs to the awaiting frame: not touched once the handler is posted.
    asio::post(resume_, std::move(handler_));
  }

 private:
  detail::BlockingWork& work_;
  Executor resume_;
  Handler handler_;
};

// ---------------------------------------------------------------------------------------------
// Parking

template <class Handler>
class HandlerCompletion final : public detail::Completion {
 public:
  explicit HandlerCompletion(Handler&& h)
      : work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  // Moves the handler out, so it may be called once only. Posting means the resumed coroutine
  // never runs inside the code that woke it.
  void post(error_code ec) override {
    asio::post(work_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Executor work_;
  Handler handler_;
};

// Installed in a parked coroutine's cancellation slot.
struct CancelWaiter {
  CancelWaiter(std::weak_ptr<detail::WaitState> s, std::uint64_t i) : state(std::move(s)), id(i) {}

  // Weak, so a handler left in the slot does not keep the state alive.
  std::weak_ptr<detail::WaitState> state;
  // An id rather than a pointer to the entry: if the waiter was already woken, the search finds
  // nothing and the cancellation has no effect.
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto st = state.lock()) st->cancel(id);
  }
};

// Throws the same error as a cancelled Asio operation, which TaskDone recognises after an abort.
[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "co_await");
}

}  // namespace

namespace detail {

// Must run with the state's mutex released. Locals are destroyed in reverse order, so declaring
// the Wakeups before the lock guard ensures it.
Wakeups::~Wakeups() {
  for (auto& [c, ec] : items_) c->post(ec);
}

void Wakeups::add(std::unique_ptr<Completion> c, error_code ec) { items_.emplace_back(std::move(c), ec); }

void WaitList::push(std::uint64_t id, int tag, std::unique_ptr<Completion> c) {
  entries_.push_back(Entry{id, tag, std::move(c)});
}

// Needs a non-empty list; callers test empty() first. Taking from the front while push() adds at
// the back gives first-in, first-out order.
void WaitList::wake_one(Wakeups& w) {
  w.add(std::move(entries_.front().completion));
  entries_.pop_front();
}

void WaitList::wake_all(Wakeups& w) {
  for (auto& e : entries_) w.add(std::move(e.completion));
  entries_.clear();
}

// False means the entry is no longer queued. A waiter that was already woken keeps what it was
// given, such as a lock.
bool WaitList::abort(std::uint64_t id, Wakeups& w) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  w.add(std::move(it->completion), asio::error::operation_aborted);
  entries_.erase(it);
  return true;
}

void WaitState::cancel(std::uint64_t id) {
  Wakeups w;
  std::lock_guard lock(mutex);
  for (auto& q : queues) {
    if (q.abort(id, w)) {
      // Still under the lock, so a state can pass on whatever the removed waiter was holding back.
      after_cancel(w);
      return;
    }
  }
}

// Returns true when try_now succeeded and false when another party woke this coroutine. The lock
// callers read false as ownership handed over, while wait_until() looks again. Cancellation throws
// operation_aborted.
awaitable<bool> park(std::shared_ptr<WaitState> st, int queue, int tag, TryNow try_now) {
  const auto cs = co_await asio::this_coro::cancellation_state;
  // A signal emitted before the slot handler is installed would not call it, so an earlier
  // cancellation has to be noticed here.
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
  bool done = false;
  {
    Wakeups w;
    std::lock_guard lock(st->mutex);
    done = try_now(w);
  }
  if (done) co_return true;

  std::exception_ptr failure;
  // Runs once this coroutine is suspended. Looks again under the lock, so a wake between the first
  // look and parking is not lost.
  auto initiate = [&](auto handler) {
    // Fetched before the handler is moved into its completion.
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = st->next_id();
    auto c = std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler));
    Wakeups w;
    std::lock_guard lock(st->mutex);
    try {
      done = try_now(w);
    } catch (...) {
      // Kept and rethrown after resumption. The handler is still posted, as the coroutine would
      // otherwise stay suspended.
      failure = std::current_exception();
    }
    if (done || failure) {
      w.add(std::move(c));
      return;
    }
    // Installed before the entry is queued, but under the mutex that CancelWaiter needs, so a
    // cancellation cannot search for the id before it is there.
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(st, id);
    st->queues[queue].push(id, tag, std::move(c));
  };
  // An aborted entry completes with an error code, which use_awaitable turns into a system_error.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiate, asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return done;
}

// A wake is only a hint to look again. When a channel push wakes several waiting receives, one
// takes the item and the others find nothing and park once more.
awaitable<void> wait_until(std::shared_ptr<WaitState> st, int queue, TryNow try_now) {
  for (;;) {
    const bool ready = co_await park(st, queue, 0, try_now);
    if (ready) co_return;
  }
}

// Nothing is put in the cancellation slot, so a cancelled coroutine still waits for the work to
// finish. That keeps the reference to work valid while the pool thread uses it.
awaitable<void> run_blocking(BlockingWork& work) {
  const auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  auto initiate = [&work, &pool](auto handler) {
    pool.submit(std::make_unique<ResumeAfterWork<decltype(handler)>>(work, std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
}

namespace {

awaitable<std::size_t> race_on_strand(awaitable<void> a, awaitable<void> b) {
  const auto ex = co_await asio::this_coro::executor;
  // The deferred sides start only when the group does. Once one completes the other is cancelled,
  // and the group waits for both to end. If b finishes first, order is {1, 0} and the result is 1.
  // Only the first finisher's exception is rethrown; the other side's is dropped.
  auto [order, ea, eb] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                      asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = order[0];
  const std::exception_ptr& failed = first == 0 ? ea : eb;
  if (failed) std::rethrow_exception(failed);
  co_return first;
}

}  // namespace

awaitable<std::size_t> race(awaitable<void> a, awaitable<void> b) {
  // Both sides and the group run on one strand: their cancellations never race each other.
  const auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(base_of(ex)), race_on_strand(std::move(a), std::move(b)),
                                    asio::use_awaitable);
}

void block_on_void(awaitable<void> main) {
  asio::io_context ctx(1);
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ctx, std::move(main), [&](std::exception_ptr e) {
    failure = std::move(e);
    done = true;
    // Ends run() even if the coroutine left other work pending on this context.
    ctx.stop();
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  // run() also returns when no work is left, and done tells that case from a real completion.
  if (!done) throw std::logic_error("block_on: the coroutine can never complete");
}

// ---------------------------------------------------------------------------------------------
// State of the non-template primitives

struct TaskState final : WaitState {
  TaskState(std::string n, Executor ex) : name(std::move(n)), executor(std::move(ex)) {}

  const std::string name;
  const Executor executor;           // the task's own strand
  asio::cancellation_signal signal;  // used on the strand only
  // Set from the thread that calls abort() and read when the task starts and ends, hence atomic.
  std::atomic<bool> abort_requested{false};
  // Guarded by mutex, so a joiner cannot miss the change between looking and parking.
  bool finished = false;
};

struct LockState final : WaitState {
  // While this is false the queue is empty, because unlock() clears it only when nobody waits.
  bool locked = false;

  void unlock() {
    Wakeups w;
    std::lock_guard lock(mutex);
    if (queues[0].empty()) {
      locked = false;
    } else {
      // If B waits when A unlocks, the flag stays true until B is done, so a try_lock() arriving
      // before B resumes fails and cannot overtake it.
      queues[0].wake_one(w);  // handed over: stays locked
    }
  }
};

struct RwState final : WaitState {
  static constexpr int kReader = 0;
  static constexpr int kWriter = 1;

  // Includes readers that were granted the lock but have not resumed yet. It is zero whenever
  // writer is true.
  std::size_t readers = 0;
  bool writer = false;

  // Hands the lock to the head of the queue: one writer, or every reader up to the next writer.
  void grant(Wakeups& w) {
    // With reader, reader, writer, reader queued and the lock free, two readers enter and readers
    // becomes 2. The writer then stops the loop, and the last reader stays behind it.
    auto& q = queues[0];
    while (!q.empty() && !writer) {
      if (q.front_tag() == kWriter) {
        if (readers > 0) return;
        writer = true;
      } else {
        ++readers;
      }
      q.wake_one(w);
    }
  }
  void release_read() {
    Wakeups w;
    std::lock_guard lock(mutex);
    // Earlier releases need no grant: while readers hold the lock, the head of the queue can only
    // be a writer, which needs the count at zero.
    if (--readers == 0) grant(w);
  }
  void release_write() {
    Wakeups w;
    std::lock_guard lock(mutex);
    writer = false;
    grant(w);
  }

 protected:
  // Say one reader holds the lock and a writer and then a reader wait. If the writer is cancelled,
  // the waiting reader can enter at once, but without this call it would sleep until the next
  // release.
  void after_cancel(Wakeups& w) override { grant(w); }
};

struct TokenState final : WaitState {
  std::atomic<bool> cancelled{false};
};

struct IntervalState {
  // next starts at the present, so the first tick is due immediately.
  IntervalState(Executor ex, Clock::duration p) : timer(std::move(ex)), period(p), next(Clock::now()) {}

  asio::steady_timer timer;
  Clock::duration period;
  Clock::time_point next;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

void finish_task(detail::TaskState& st) {
  detail::Wakeups w;
  std::lock_guard lock(st.mutex);
  st.finished = true;
  st.queues[0].wake_all(w);
}

struct TaskDone {
  std::shared_ptr<detail::TaskState> st;

  void operator()(std::exception_ptr e) const {
    if (e) {
      bool quiet = false;
      // Only an operation_aborted that follows an abort request is kept out of the log. Other
      // exceptions after an abort are still logged, and so is an operation_aborted nobody asked
      // for.
      if (st->abort_requested) {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& err) {
          quiet = err.code() == asio::error::operation_aborted;
        } catch (...) {
        }
      }
      if (!quiet) log_failure("task failed", "task", st->name, describe(e));
    }
    // Comes after logging, so the failure is noted before joiners wake. They learn that the task
    // ended, not how.
    finish_task(*st);
  }
};

void start_task(const std::shared_ptr<detail::TaskState>& st, awaitable<void> task) {
  // Aborted before its first step: the coroutine never runs, but joiners must still be released.
  if (st->abort_requested) {
    finish_task(*st);
    return;
  }
  asio::co_spawn(st->executor, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), TaskDone{st}));
}

awaitable<void> join_task(std::shared_ptr<detail::TaskState> st) {
  if (!st) co_return;
  auto try_now = [&](detail::Wakeups&) { return st->finished; };
  co_await detail::wait_until(st, 0, detail::TryNow(try_now));
}

}  // namespace

TaskHandle spawn(Executor ex, awaitable<void> task, std::string_view name) {
  // Each task runs on a strand of its own, so cancelling it never races its own steps.
  Executor strand = asio::make_strand(base_of(ex));
  auto st = std::make_shared<detail::TaskState>(std::string(name), strand);
  // Posted, never started inline: the spawner may hold a lock the task is about to take.
  asio::post(strand, [st, task = std::move(task)]() mutable { start_task(st, std::move(task)); });
  return TaskHandle(std::move(st));
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->mutex);
  return st_->finished;
}

// The state is copied into the coroutine at the call, so waiting does not depend on this handle
// staying alive.
awaitable<void> TaskHandle::join() const { return join_task(st_); }

void TaskHandle::abort() const {
  if (!st_) return;
  // Set before posting, so a task that has not started yet sees it in start_task(). This only
  // requests the end; join() waits for it.
  st_->abort_requested = true;
  asio::post(st_->executor, [st = st_] {
    {
      std::lock_guard lock(st->mutex);
      if (st->finished) return;
    }
    // Emitted without the task's mutex, since CancelWaiter locks the mutex of the state the task
    // is parked on. A co_spawned coroutine responds to terminal cancellation by default.
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

// ---------------------------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  explicit Impl(std::size_t n) : io(static_cast<int>(n)), guard(asio::make_work_guard(io)) {}

  asio::io_context io;
  // Keeps the workers inside io.run() while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::mutex mutex;
  std::vector<std::thread> workers;
  bool stopped = false;
};

namespace {

void run_worker(asio::io_context& io) {
  name_thread("pelmor-worker");
  for (;;) {
    try {
      // After an exception run() may be called again without a restart. It returns normally once
      // shutdown() stops the context.
      io.run();
      return;
    } catch (...) {
      // A handler threw past its own task: note it and keep serving.
      log_failure("runtime handler failed", {}, {}, describe(std::current_exception()));
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers) {
  // hardware_concurrency() may return 0 when the count is unknown; max turns that into one worker.
  const std::size_t n = workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(n);
  try {
    for (std::size_t i = 0; i < n; ++i) impl_->workers.emplace_back([io = &impl_->io] { run_worker(*io); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so workers already started are joined
    // here.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return impl_->io.get_executor(); }

TaskHandle Runtime::spawn(awaitable<void> task, std::string_view name) {
  return rt::spawn(executor(), std::move(task), name);
}

void Runtime::shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // The first caller takes the worker list; later calls return at once, even if that shutdown is
    // still in progress.
    if (impl_->stopped) return;
    impl_->stopped = true;
    workers.swap(impl_->workers);
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : workers) {
    // Shutdown called from a worker cannot join its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Runs after the joins and waits for blocking tasks still in progress. If the pool was never
  // used, it is created here and stops with nothing to do.
  asio::use_service<BlockingPool>(impl_->io).stop();
}

Runtime& shell_runtime() {
  // Never destroyed: the process may end with its threads still running.
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

// ---------------------------------------------------------------------------------------------
// Time

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(Executor ex, Clock::duration period)
    : st_(std::make_unique<detail::IntervalState>(std::move(ex), period)) {}
// Defaulted here, where IntervalState is complete, as unique_ptr needs in order to delete it.
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

awaitable<void> Interval::tick() {
  // A tick counts as late beyond this much; later ticks are then due one period after it.
  constexpr auto kLateBy = std::chrono::milliseconds(5);
  auto& s = *st_;
  const Clock::time_point due = s.next;
  // An overdue tick returns without suspending. If the wait is cancelled it throws before next
  // changes, so the same tick stays due.
  if (Clock::now() < due) {
    s.timer.expires_at(due);
    co_await s.timer.async_wait(asio::use_awaitable);
  }
  const auto now = Clock::now();
  // With a 100 ms period and a tick due at 100, returning at 103 keeps the schedule and the next
  // is due at 200. Returning at 130 is late, so the next is due at 230 and missed ticks do not
  // arrive in a burst.
  s.next = now > due + kLateBy ? now + s.period : due + s.period;
}

// ---------------------------------------------------------------------------------------------
// Cancellation

CancellationToken::CancellationToken() : st_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
  detail::Wakeups w;
  std::lock_guard lock(st_->mutex);
  // Set under the mutex so it cannot fall between a waiter's last look and its parking. It is
  // never cleared, so later waiters return at once.
  st_->cancelled = true;
  st_->queues[0].wake_all(w);
}

bool CancellationToken::is_cancelled() const noexcept { return st_->cancelled.load(); }

namespace {

awaitable<void> wait_cancelled(std::shared_ptr<detail::TokenState> st) {
  auto try_now = [&](detail::Wakeups&) { return st->cancelled.load(); };
  co_await detail::wait_until(st, 0, detail::TryNow(try_now));
}

}  // namespace

awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(st_); }

// ---------------------------------------------------------------------------------------------
// Locks

namespace detail {
void unlock(LockState& st) noexcept { st.unlock(); }
}  // namespace detail

AsyncLock::AsyncLock() : st_(std::make_shared<detail::LockState>()) {}
AsyncLock::~AsyncLock() = default;

awaitable<AsyncLock::Guard> AsyncLock::lock() {
  // Once started, the coroutine holds its own reference, so the state outlives the AsyncLock if
  // need be.
  auto st = st_;
  auto try_now = [&](detail::Wakeups&) {
    // There is no need to look at the queue: the flag stays true as long as anyone waits.
    if (st->locked) return false;
    st->locked = true;
    return true;
  };
  // Woken means handed over: either way this coroutine holds the lock now.
  co_await detail::park(st, 0, 0, detail::TryNow(try_now));
  co_return Guard(std::move(st));
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard lock(st_->mutex);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

namespace detail {
void release_read(RwState& st) noexcept { st.release_read(); }
void release_write(RwState& st) noexcept { st.release_write(); }
}  // namespace detail

RwLockCore::RwLockCore() : st_(std::make_shared<detail::RwState>()) {}
RwLockCore::~RwLockCore() = default;

namespace {

bool try_read_now(detail::RwState& s) {
  // Call with the mutex held. The queue test makes a new reader line up behind a waiting writer
  // even while other readers are inside.
  if (s.writer || !s.queues[0].empty()) return false;
  ++s.readers;
  return true;
}

bool try_write_now(detail::RwState& s) {
  if (s.writer || s.readers > 0 || !s.queues[0].empty()) return false;
  s.writer = true;
  return true;
}

// Parks as `tag` until the lock is handed over; returns holding it.
awaitable<void> acquire_rw(std::shared_ptr<detail::RwState> st, int tag) {
  auto try_now = [&](detail::Wakeups&) { return tag == detail::RwState::kWriter ? try_write_now(*st) : try_read_now(*st); };
  // park()'s result is ignored: either try_now took the lock, or grant() had already counted this
  // waiter before waking it.
  co_await detail::park(st, 0, tag, detail::TryNow(try_now));
}

}  // namespace

awaitable<RwLockCore::ReadGuard> RwLockCore::read() {
  auto st = st_;
  co_await acquire_rw(st, detail::RwState::kReader);
  // Made only after the lock is held, so a cancelled wait leaves no guard that would release it.
  co_return ReadGuard(std::move(st));
}

awaitable<RwLockCore::WriteGuard> RwLockCore::write() {
  auto st = st_;
  co_await acquire_rw(st, detail::RwState::kWriter);
  co_return WriteGuard(std::move(st));
}

std::optional<RwLockCore::ReadGuard> RwLockCore::try_read() {
  std::lock_guard lock(st_->mutex);
  if (!try_read_now(*st_)) return std::nullopt;
  return ReadGuard(st_);
}

std::optional<RwLockCore::WriteGuard> RwLockCore::try_write() {
  std::lock_guard lock(st_->mutex);
  if (!try_write_now(*st_)) return std::nullopt;
  return WriteGuard(st_);
}

}  // namespace pelmor::rt
