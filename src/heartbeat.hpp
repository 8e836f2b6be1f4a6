#pragma once
// The heartbeat loop with certificate renewal.

#include "result.hpp"
#include "runtime/runtime.hpp"

namespace pelmor {

// Returns at once with the error when no device identifier can be read; otherwise runs for the
// life of the process.
rt::awaitable<Result<void>> run_heartbeat_loop();

}  // namespace pelmor
