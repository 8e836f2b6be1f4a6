#pragma once
// Tasks, the worker and blocking pools, time, and racing two waits (see runtime.hpp for the overview).

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/wait.hpp"

namespace pelmor::rt {

namespace detail {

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

namespace detail {

template <class T>
struct DetachedOutcome {
  std::optional<Value<T>> value;
  std::exception_ptr error;
};

template <class T>
awaitable<void> run_into(awaitable<T> task, std::shared_ptr<DetachedOutcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
}

}  // namespace detail

// Runs `task` as a task of its own and waits for its result (its failure is rethrown here). Cancelling
// the wait, as first_of does with the side that lost, returns at once and leaves the task to finish
// alone, its result dropped: for work that may never end, such as a blocking call into a server that
// stopped answering, which must not hold the caller and what the caller would let go of.
template <class T>
awaitable<T> abandonable(awaitable<T> task, std::string_view name) {
  auto out = std::make_shared<detail::DetachedOutcome<T>>();
  const Executor ex = co_await boost::asio::this_coro::executor;
  const TaskHandle handle = spawn(ex, detail::run_into(std::move(task), out), name);
  co_await handle.join();
  if (out->error) std::rethrow_exception(out->error);
  // Never started (the runtime is stopping): like a cancelled wait.
  if (!out->value) throw boost::system::system_error(boost::asio::error::operation_aborted, "abandonable");
  if constexpr (!std::is_void_v<T>) co_return std::move(*out->value);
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

}  // namespace pelmor::rt
