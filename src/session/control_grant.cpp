/*
 * Keeps one sequence-number watermark per screen share behind an async read-write lock, and
 * accepts a grant only if it moves that mark forward.
 */
#include "session/control_grant.hpp"

namespace pelmor {

rt::awaitable<bool> ControlGrantTracker::accept(std::string screen_share_id, std::uint64_t sequence_no) {
  // Held across the look-up and the store, so two concurrent copies of one grant cannot both pass.
  auto watermarks = co_await watermarks_.write();
  auto it = watermarks->find(screen_share_id);
  if (it == watermarks->end()) {
    watermarks->emplace(std::move(screen_share_id), sequence_no);
    co_return true;
  }
  // A stored 0 counts as no watermark at all.
  if (it->second != 0 && sequence_no <= it->second) co_return false;
  // With 7 stored, 5 and 7 are refused and 8 becomes the new mark.
  it->second = sequence_no;
  co_return true;
}

rt::awaitable<void> ControlGrantTracker::forget(std::string screen_share_id) {
  auto watermarks = co_await watermarks_.write();
  watermarks->erase(screen_share_id);
}

rt::awaitable<std::optional<std::uint64_t>> ControlGrantTracker::watermark(std::string screen_share_id) const {
  auto watermarks = co_await watermarks_.read();
  auto it = watermarks->find(screen_share_id);
  if (it == watermarks->end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace pelmor
