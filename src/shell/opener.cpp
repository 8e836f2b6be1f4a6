#include "shell/opener.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <string>

extern char** environ;

namespace pelmor::shell {

namespace {

constexpr std::string_view kMemoryMonitorSwitch = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
std::atomic<bool> set_by_us{false};

}  // namespace

void quiet_webkit_memory_monitor() {
  if (std::getenv(kMemoryMonitorSwitch.data()) != nullptr) return;
  if (::setenv(kMemoryMonitorSwitch.data(), "1", 0) == 0) set_by_us.store(true);
}

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  const bool drop = set_by_us.load();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (drop && text.starts_with(kMemoryMonitorSwitch) && text.substr(kMemoryMonitorSwitch.size()).starts_with('=')) continue;
    out.emplace_back(text);
  }
  return out;
}

Result<void> open_with_default_opener(std::string_view target) {
  std::string program = "xdg-open";
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not read the agent's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int err = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return AgentError::io(IoError::from_errno(err));
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return ok();
}

}  // namespace pelmor::shell
