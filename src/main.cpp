// Program entry: a runtime that carries only async_main, which installs logging, writes the two
// start-up lines and hands the main thread to the shell for good.

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>

#include "lib.hpp"
#include "logging/log.hpp"
#include "pelmor/build_config.hpp"
#include "runtime/runtime.hpp"
#include "shell/opener.hpp"

namespace {

boost::asio::awaitable<void> async_main() {
  pelmor::log::install();
  const std::string version = pelmor::build::kVersion;
  pelmor::log::info("pelmor_agent", "pelmor-agent v" + version, {pelmor::log::text("version", version)});
  pelmor::log::info("pelmor_agent", "Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.");
  pelmor::run();
  co_return;
}

}  // namespace

int main() {
  // Every session allocates its frame buffers afresh, megabytes each. glibc raises its mmap threshold
  // to the size of the first such block freed, so from the second session on they came from the
  // heap of whichever thread's arena served them, and what a session freed stayed there: about 20 MB
  // more resident memory a session. With a fixed threshold large blocks keep their own mappings and
  // go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  pelmor::shell::quiet_webkit_memory_monitor();
  try {
    pelmor::rt::block_on(async_main());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  return 0;
}
