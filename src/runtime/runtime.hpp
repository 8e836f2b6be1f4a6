#pragma once
// Asynchronous runtime over Boost.Asio with C++20 coroutines.
//
// THIS FILE IS THE AGREED SURFACE. The runtime owner fills in the implementation (here or in
// sibling headers included from here); other modules code against these names now.
//
//   namespace pelmor::rt
//   using boost::asio::awaitable; using Executor = boost::asio::any_io_executor;
//
//   class Runtime                       worker pool + blocking pool
//     Runtime(std::size_t workers = 0)  0: hardware concurrency
//     Executor executor()
//     void shutdown()                   stop and join both pools
//   Runtime& shell_runtime()            the process-wide runtime, created on first use
//
//   awaitable<R> spawn_blocking(F f)    runs f() on the blocking pool, resumes on the caller's executor
//                                       (exceptions thrown by f are rethrown in the awaiting coroutine)
//   TaskHandle spawn(Executor, awaitable<void>, std::string_view name)
//                                       detached; starts via post (never inline); an exception escaping
//                                       the task is logged at ERROR with the task name, never rethrown
//   class TaskHandle                    dropping it never cancels
//     bool is_finished() const; awaitable<void> join(); void abort()  (abort: best effort, via cancellation slot)
//
//   awaitable<void> sleep_for(std::chrono::steady_clock::duration)
//   class Interval                      first tick at once; a late tick fires once, next one period later
//     Interval(Executor, std::chrono::steady_clock::duration period); awaitable<void> tick()
//
//   Bounded queues (multi-producer, single consumer):
//   template<class T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity)
//     Sender<T>:   copyable; awaitable<bool> send(T) (waits for room; false when the receiver is gone)
//                  bool try_send(T) (false when full or receiver gone); bool is_closed() const
//                  the last Sender destroyed ends the queue *after* every buffered item
//     Receiver<T>: move-only; awaitable<std::optional<T>> recv() (nullopt once all senders are gone and
//                  the buffer is drained); std::optional<T> try_recv(); void close() (senders see "gone")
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
//
//   class CancellationToken             shared state; copies refer to the same token
//     void cancel(); bool is_cancelled() const; awaitable<void> cancelled()  (returns once cancelled)
//
// Rules: never hold a std::mutex across co_await; coroutine lambdas take no captures.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
