#pragma once
// The desktop shell: an application builder, the running application with its managed state,
// windows looked up by label, the bridge dispatch, plugins, the event loop and the exit request.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "result.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace pelmor::shell {

class App;

// A plugin command call that passed the capability check.
struct PluginCall {
  App& app;
  Window& window;
  std::string command;  // without the "plugin:<id>|" prefix
  InvokeArgs args;
  Reply reply;
};

struct Plugin {
  std::string id;
  // Answers the call and returns true, or returns false for a command it does not have.
  std::function<bool(PluginCall&)> handle;
};

using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<Result<void>(App&)>;
using WindowEventHook = std::function<void(Window&, const WindowEvent&)>;

struct ShellSettings {
  // Keep no website data on disk (tests).
  bool ephemeral_web_data = false;
  // The indicator libraries the tray tries, in order.
  std::vector<std::string> tray_libraries = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
};

// Ends the process at once with a message on standard error (no static destructors run).
[[noreturn]] void fatal(std::string_view message, int code = 101);

// Flushes standard output and error, then ends the process without running static destructors,
// which would tear down objects that worker threads still use.
[[noreturn]] void exit_process(int code);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const { return ctx_; }
  const ShellSettings& settings() const { return settings_; }

  // Managed state, one value per type; the first value managed for a type stays.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return state_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    const auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Windows (main thread only).
  Window* get_window(std::string_view label) const;
  std::vector<Window*> windows() const;
  Result<Window*> create_window(WindowConfig config);

  // The shell's asynchronous runtime, where every task of the agent runs.
  boost::asio::any_io_executor executor() const;

  // Asks the event loop to end; run_loop() then returns `code`. Any thread; fails when called on
  // the main thread while no event loop runs.
  Result<void> exit(int code);

  // A page's call as its bridge script posted it, from window `label` showing `page_uri`.
  void dispatch(std::string_view label, std::string_view page_uri, std::string_view message_json, Reply reply);

  // Creates the configured windows, runs the setup hook, then serves events until exit().
  int run_loop();

  // Window events from GTK.
  void on_window_event(Window& window, const WindowEvent& event);
  void on_window_destroyed(const std::string& label);
  WebKitWebContext* web_context() const { return web_context_; }

 private:
  friend class AppBuilder;
  App() = default;
  void dispatch_plugin(Window& window, std::string_view key, InvokeArgs args, Reply reply, bool local);

  Context ctx_;
  ShellSettings settings_;
  std::string invoke_key_;
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  WindowEventHook window_hook_;
  WebKitWebContext* web_context_ = nullptr;

  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;

  bool loop_running_ = false;
  int exit_code_ = 0;
};

class AppBuilder {
 public:
  // Makes the per-run invoke key; a failing random source is fatal.
  AppBuilder();

  AppBuilder& plugin(Plugin plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    managed_.push_back([value](App& app) { app.manage<T>(value); });
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& settings(ShellSettings settings);

  // Initialises the windowing toolkit and builds the application (no window exists yet).
  Result<std::unique_ptr<App>> build(Context ctx);

  // Builds, runs the event loop and ends the process with its exit code. Never returns.
  [[noreturn]] void run(Context ctx);

 private:
  std::string invoke_key_;
  std::vector<Plugin> plugins_;
  std::vector<std::function<void(App&)>> managed_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  WindowEventHook window_hook_;
  ShellSettings settings_;
};

}  // namespace pelmor::shell
