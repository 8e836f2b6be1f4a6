#pragma once
// Work for the thread that runs the desktop event loop (the owner of GLib's default main context).
// GTK and WebKit objects are touched there only; tasks on the runtime hop over with `on_main`.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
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

// Awaits `f()` run on the main thread; the coroutine resumes on its own executor. Pass a named
// callable: g++ 12 destroys some temporaries of a co_await expression twice, so none of the callable's
// type is made there; it travels on the heap.
template <class F>
auto on_main(F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto job = std::make_shared<Fn>(std::forward<F>(f));
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [job](auto handler) {
          post_to_main([job, h = std::move(handler)]() mutable {
            (*job)();
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, std::move(h));
          });
        },
        boost::asio::use_awaitable);
  } else {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
        [job](auto handler) {
          post_to_main([job, h = std::move(handler)]() mutable {
            auto result = std::make_shared<R>((*job)());
            auto ex = boost::asio::get_associated_executor(h);
            boost::asio::post(ex, [h = std::move(h), result]() mutable { std::move(h)(std::move(*result)); });
          });
        },
        boost::asio::use_awaitable);
  }
}

}  // namespace pelmor::shell
