#pragma once
// The agent's application: `run`, the start-up hook, the window-close policy and the command
// registry that answers the page's calls.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "result.hpp"
#include "shell/app.hpp"

namespace pelmor {

// Builds the session manager and the shell, then runs the desktop event loop. Never returns: the
// process ends from inside the loop with its exit code.
[[noreturn]] void run();

// The start-up hook: background tasks, autostart entry, tray. Never fails.
Result<void> app_setup(shell::App& app);

// Every close request hides the window instead.
void hide_on_close(shell::Window& window, const shell::WindowEvent& event);

// The dispatcher of the page's commands: true when the name is registered (the call is then
// answered, at once or by its task), false otherwise.
bool invoke_handler(shell::Invoke& call);
// The entry the shell stores.
bool invoke_handler_shim(shell::Invoke& call);

enum class CommandRuns { MainThread, Task };

struct CommandInfo {
  std::string_view name;
  CommandRuns runs;
};

// The registered command of exactly this name (byte for byte), or null.
const CommandInfo* find_command(std::string_view name) noexcept;

// Reads a call's arguments by key with the strict JSON reader. The first failure is kept and ends
// further reading; its text is the command's answer.
class ArgReader {
 public:
  ArgReader(std::string_view command, const shell::InvokeArgs& args);

  std::optional<std::string> text(std::string_view key);
  // Absent or null: a present but empty optional (no value given).
  std::optional<std::optional<std::string>> optional_text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  // Absent or null: a present but empty optional.
  std::optional<std::optional<bool>> optional_boolean(std::string_view key);
  // A required value handed on, positions kept, for the body's own record reading.
  std::optional<json::Value> value(std::string_view key);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const json::Value* find(std::string_view key, bool required);
  template <class T>
  std::optional<T> read(std::string_view key, bool required);
  template <class T>
  std::optional<std::optional<T>> read_optional(std::string_view key);

  std::string command_;
  const shell::InvokeArgs& args_;
  std::string error_;
};

}  // namespace pelmor
