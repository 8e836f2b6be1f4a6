/*
 * Holds the outcome of a fallible call as either a value or an AgentError, and converts implicitly
 * from both, so a function can return either one directly. Callers test ok() before reading
 * value() or error(), and PELMOR_TRY moves a failure into the enclosing function's own Result,
 * whatever its value type.
 */
#pragma once
// A value or an AgentError: what every fallible operation returns.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"

namespace pelmor {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(AgentError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // The assert is gone when NDEBUG is defined; std::get then throws std::bad_variant_access if an
  // error is held.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  AgentError& error() & { assert(!ok()); return std::get<1>(v_); }
  const AgentError& error() const& { assert(!ok()); return std::get<1>(v_); }
  AgentError&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, AgentError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(AgentError error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }

  AgentError& error() & { assert(failed_); return error_; }
  const AgentError& error() const& { assert(failed_); return error_; }
  AgentError&& error() && { assert(failed_); return std::move(error_); }

 private:
  // A placeholder that lets a success be built without a real error. Only failed_ tells whether it
  // means anything, so test ok() first.
  AgentError error_ = AgentError::internal("");
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace pelmor

// Early return of an error from a function returning Result<...>.
#define PELMOR_TRY(expr)                                   \
  do {                                                     \
    auto&& pelmor_try_r_ = (expr);                         \
    if (!pelmor_try_r_.ok()) return std::move(pelmor_try_r_).error(); \
  } while (0)
