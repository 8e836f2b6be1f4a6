#pragma once
// The desktop's default opener for links and files: xdg-open, started without a shell.

#include <string_view>

#include "result.hpp"

namespace pelmor::shell {

// Starts `xdg-open target` (found on PATH) and returns once it runs; the child is reaped in the
// background. Fails with the I/O error when it cannot be started.
Result<void> open_with_default_opener(std::string_view target);

}  // namespace pelmor::shell
