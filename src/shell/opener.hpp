#pragma once
// The desktop's default opener for links and files: xdg-open, started without a shell.

#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace pelmor::shell {

// Starts `xdg-open target` (found on PATH) and returns once it runs; the child is reaped in the
// background. Fails with the I/O error when it cannot be started.
Result<void> open_with_default_opener(std::string_view target);

// Keeps WebKit's machine-wide memory-pressure poller out of this process (it reads /proc/zoneinfo
// and /proc/meminfo every few seconds, the largest share of an idle agent's wake-ups after its
// polls); the page's web process still watches its own memory. A value the user set is kept. Call
// first thing in main, before any thread runs: it changes the environment.
void quiet_webkit_memory_monitor();

// The environment for the programs the agent starts: the process's own, without the switch above
// when it was this process that set it.
std::vector<std::string> child_environment();

}  // namespace pelmor::shell
