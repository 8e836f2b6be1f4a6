#pragma once
// The XDG autostart entry that starts the agent with the desktop session.

#include <string>

#include "result.hpp"

namespace pelmor {

// Writes "<autostart folder>/pelmor-agent.desktop" pointing at the running executable. Reports only
// in the log: INFO on success, WARN with the I/O error otherwise; never fails the caller.
void register_autostart();

// The entry's exact content for an executable path (already text).
std::string autostart_entry_content(const std::string& exe_path);

}  // namespace pelmor
