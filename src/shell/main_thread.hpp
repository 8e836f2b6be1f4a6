#pragma once
// Work for the thread that runs the desktop event loop (the owner of GLib's default main context).
// GTK and WebKit objects are touched there only; tasks on the runtime hop over with `on_main`.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace pelmor::shell {

namespace detail {
void post_raw(void (*run)(void*), void (*destroy)(void*), void* data);
}

// Whether the calling thread owns the default main context.
bool on_main_thread();

// Runs `f` on the main thread: at once when called there, else from the event loop.
template <class F>
void post_to_main(F&& f) {
  using Fn = std::decay_t<F>;
  auto* held = new Fn(std::forward<F>(f));
  detail::post_raw([](void* p) { (*static_cast<Fn*>(p))(); }, [](void* p) { delete static_cast<Fn*>(p); }, held);
}

// Awaits `f()` run on the main thread; the coroutine resumes on its own executor.
template <class F>
auto on_main(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [ex](auto handler, F fn) {
          post_to_main([ex, h = std::move(handler), fn = std::move(fn)]() mutable {
            fn();
            boost::asio::post(ex, std::move(h));
          });
        },
        boost::asio::use_awaitable, std::move(f));
  } else {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [ex](auto handler, F fn) {
          post_to_main([ex, h = std::move(handler), fn = std::move(fn)]() mutable {
            boost::asio::post(ex, [h = std::move(h), r = fn()]() mutable { std::move(h)(std::move(r)); });
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }
}

}  // namespace pelmor::shell
