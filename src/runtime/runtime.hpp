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
//   awaitable<T> abandonable(awaitable<T>, std::string_view name)
//                                       runs it as a task of its own and waits for its result; a
//                                       cancelled wait returns at once and leaves the task to finish
//                                       alone (its result dropped): for waits that may never end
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
// The parts live in runtime/{wait,task,cancellation,locks,channel,oneshot}.hpp; include this header.
//
// Rules for every coroutine in the agent (stated here once):
// - never hold a std::mutex across co_await (the coroutine may resume on another thread);
// - coroutine lambdas take no captures; pass parameters by value or shared_ptr;
// - never put co_await inside the condition of an if, while, for or switch, nor as an operand of
//   &&, || or ?: (g++ 12 miscompiles it: the coroutine crashes on resumption or destroys a temporary
//   twice). Bind the result to a local first:
//       const bool ok = co_await tx.send(v);
//       if (ok) ...
//   scripts/check-co-await enforces this over src/ and runs with the tests.

#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/locks.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/wait.hpp"
