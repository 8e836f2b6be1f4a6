#include "session/control_grant.hpp"

namespace pelmor {

rt::awaitable<GrantDecision> ControlGrantTracker::accept(std::string screen_share_id, std::uint64_t sequence_no) {
  if (screen_share_id.size() > kMaxGrantIdBytes) co_return GrantDecision::IdTooLong;
  auto watermarks = co_await watermarks_.write();
  auto it = watermarks->find(screen_share_id);
  if (it == watermarks->end()) {
    if (watermarks->size() >= kMaxGrantWatermarks) co_return GrantDecision::TableFull;
    watermarks->emplace(std::move(screen_share_id), sequence_no);
    co_return GrantDecision::Fresh;
  }
  // A stored 0 counts as no watermark at all.
  if (it->second != 0 && sequence_no <= it->second) co_return GrantDecision::Stale;
  it->second = sequence_no;
  co_return GrantDecision::Fresh;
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

rt::awaitable<std::size_t> ControlGrantTracker::size() const {
  auto watermarks = co_await watermarks_.read();
  co_return watermarks->size();
}

}  // namespace pelmor
