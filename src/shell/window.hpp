#pragma once
// A top-level window holding one web view. Main thread only.

#include <string>
#include <string_view>

#include "shell/context.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace pelmor::shell {

class App;

enum class WindowEventKind { CloseRequested, Focused, Resized, Moved, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  bool focused = false;       // Focused
  int width = 0, height = 0;  // Resized
  int x = 0, y = 0;           // Moved

  // For a close request: keep the window (the hook then decides what to do with it).
  void prevent_close() const {
    if (prevented_ != nullptr) *prevented_ = true;
  }
  bool* prevented_ = nullptr;
};

struct Size {
  int width = 0, height = 0;
};
struct Position {
  int x = 0, y = 0;
};

class Window {
 public:
  Window(App& app, WindowConfig config, GtkWindow* window, WebKitWebView* view);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  App& app() const { return app_; }
  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Whether the window shows the application's own pages (and so carries the bridge).
  bool app_content() const { return !config_.external; }
  // The address the web view shows now.
  std::string uri() const;

  void show();
  void hide();
  void set_focus();
  void load(const std::string& uri);

  // Read-only state, in physical pixels where a size or position is given.
  double scale_factor() const;
  Size inner_size() const;
  Size outer_size() const;
  Position inner_position() const;
  Position outer_position() const;
  std::string title() const;
  bool is_visible() const;
  bool is_focused() const;
  bool is_enabled() const;
  bool is_decorated() const;
  bool is_resizable() const;
  bool is_maximizable() const { return config_.maximizable; }
  bool is_minimizable() const { return config_.minimizable; }
  bool is_closable() const;
  bool is_maximized() const;
  bool is_minimized() const;
  bool is_fullscreen() const;
  bool is_always_on_top() const;
  void toggle_maximize();

  // GTK destroys the widgets itself: forget them.
  void detach();

 private:
  App& app_;
  WindowConfig config_;
  GtkWindow* window_;
  WebKitWebView* view_;
};

}  // namespace pelmor::shell
