#include "session/peer/frame_watch.hpp"

namespace pelmor::peer {
namespace {
std::atomic<FrameWatcher*> watcher{nullptr};
}  // namespace

void set_frame_watcher(FrameWatcher* w) noexcept { watcher.store(w, std::memory_order_release); }
FrameWatcher* frame_watcher() noexcept { return watcher.load(std::memory_order_acquire); }

}  // namespace pelmor::peer
