#pragma once
// The shell's own plugins: read-only window, web-view and application queries. Commands of these
// plugins that the shell does not carry out answer that they are not supported.

#include <vector>

namespace pelmor::shell {

struct Plugin;

std::vector<Plugin> core_plugins();

}  // namespace pelmor::shell
