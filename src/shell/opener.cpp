/*
 * Launches xdg-open as a child process with its input detached, and leaves the reaping to the GLib
 * main loop.
 */
#include "shell/opener.hpp"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

extern char** environ;

namespace pelmor::shell {

Result<void> open_with_default_opener(std::string_view target) {
  std::string program = "xdg-open";
  std::string argument(target);
  // argv needs writable, terminated strings, hence the local copies.
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not read the agent's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int err = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (err != 0) return AgentError::io(IoError::from_errno(err));
  // Without this watch the finished child would stay a zombie.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return ok();
}

}  // namespace pelmor::shell
