#pragma once
// Runs one coroutine on a runtime from a test's own thread and hands back its value.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

#include "runtime/runtime.hpp"

namespace pelmor::testing {

// Result has no empty state, which co_spawn wants of a task's value: carry it in an optional.
template <class T>
rt::awaitable<std::optional<T>> optional_of(rt::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(rt::Runtime& runtime, rt::awaitable<T> task) {
  return *boost::asio::co_spawn(runtime.executor(), optional_of(std::move(task)), boost::asio::use_future).get();
}

inline void run_void(rt::Runtime& runtime, rt::awaitable<void> task) {
  boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace pelmor::testing
