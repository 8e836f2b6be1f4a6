#pragma once
// Runs one coroutine to its end on a private io_context, for tests of asynchronous surfaces.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace pelmor::testing {

template <class T>
T await(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  // Kept busy until the coroutine ends: work handed to another pool may hold no work of io's.
  auto busy = boost::asio::make_work_guard(io);
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> inner, std::optional<T>* slot) -> boost::asio::awaitable<void> {
        slot->emplace(co_await std::move(inner));
      }(std::move(task), &out),
      [&](std::exception_ptr e) {
        failure = e;
        busy.reset();
      });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace pelmor::testing
