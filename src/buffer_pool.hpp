#pragma once
// Recycled byte buffers for the per-frame path: a frame's pixels or bitstream go out as a shared,
// immutable buffer, and once every consumer has let go the buffer is written again for a later
// frame instead of allocating megabytes per frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace pelmor {

// A shared, immutable byte buffer: copies share the bytes.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A shared, immutable run of bytes that lives in memory something else owns: a buffer of the pool
// or a shared-memory segment the X server writes into. Copies share the bytes; the owner stays alive
// while any copy does, and its use count tells whether anybody still reads them.
class SharedByteView {
 public:
  SharedByteView() = default;
  SharedByteView(std::nullptr_t) {}
  // A whole byte vector.
  template <class Vec, class = std::enable_if_t<std::is_same_v<std::remove_const_t<Vec>, std::vector<std::uint8_t>>>>
  SharedByteView(std::shared_ptr<Vec> bytes)
      : data_(bytes ? bytes->data() : nullptr), size_(bytes ? bytes->size() : 0), owner_(std::move(bytes)) {}
  SharedByteView(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  explicit operator bool() const noexcept { return owner_ != nullptr; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> owner_;
};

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
