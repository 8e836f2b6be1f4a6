#pragma once
// A shared, level-triggered stop signal.

#include <memory>

#include "runtime/wait.hpp"

namespace pelmor::rt {

namespace detail {
struct TokenState;
}  // namespace detail

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const noexcept;
  awaitable<void> cancelled() const;

 private:
  std::shared_ptr<detail::TokenState> st_;
};

}  // namespace pelmor::rt
