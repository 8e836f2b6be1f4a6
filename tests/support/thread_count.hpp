#pragma once
// This process's threads, counted as the kernel lists them, for tests that a session gives its
// threads back.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace pelmor::testing {

inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it has come down to `limit`, or after `patience` (threads of a closed peer
// connection, and idle ones of the blocking pool, go a moment later).
inline std::size_t threads_settled(std::size_t limit, std::chrono::seconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t n = thread_count();
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = thread_count();
  }
  return n;
}

}  // namespace pelmor::testing
