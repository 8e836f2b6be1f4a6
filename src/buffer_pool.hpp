#pragma once
// Recycled byte buffers for the per-frame path: a frame's pixels or bitstream go out as a shared,
// immutable buffer, and once every consumer has let go the buffer is written again for a later
// frame instead of allocating megabytes per frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pelmor {

// A shared, immutable byte buffer: copies share the bytes.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Not thread-safe itself: one owner hands buffers out; consumers on any thread just drop them.
class BufferPool {
 public:
  explicit BufferPool(std::size_t max_pooled = 4) : max_pooled_(max_pooled) {}

  // A buffer of exactly `size` bytes that nobody else holds. A recycled buffer keeps its old bytes
  // (the caller overwrites them); only growth beyond a buffer's capacity allocates.
  std::shared_ptr<std::vector<std::uint8_t>> acquire(std::size_t size) {
    for (auto& slot : slots_) {
      if (slot.use_count() == 1) {
        // The count is read relaxed; the fence orders the last holder's reads (its release of the
        // count) before our writes.
        std::atomic_thread_fence(std::memory_order_acquire);
        slot->resize(size);
        return slot;
      }
    }
    auto fresh = std::make_shared<std::vector<std::uint8_t>>(size);
    if (slots_.size() < max_pooled_) slots_.push_back(fresh);
    return fresh;
  }

  std::size_t pooled() const noexcept { return slots_.size(); }

 private:
  std::size_t max_pooled_;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> slots_;
};

}  // namespace pelmor
