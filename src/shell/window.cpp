/*
 * Wraps a GTK window and its web view, and reports geometry and state by asking GTK at each call
 * instead of keeping copies. Sizes and positions are converted from GTK's logical units to device
 * pixels with the integer scale factor. The destructor destroys the GTK window unless detach() has
 * let go of it first.
 */
#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app.hpp"

namespace pelmor::shell {

Window::Window(App& app, WindowConfig config, GtkWindow* window, WebKitWebView* view)
    : app_(app), config_(std::move(config)), window_(window), view_(view) {}

// The handlers go first because they carry this object as their data; destroying the window emits
// signals that would otherwise reach a half-destroyed object.
Window::~Window() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// WebKit returns null before anything is loaded; that becomes an empty string.
std::string Window::uri() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void Window::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void Window::set_focus() { gtk_window_present(window_); }

void Window::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

double Window::scale_factor() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_)); }

// At scale 2 a window of 800 by 600 logical units is reported as 1600 by 1200.
Size Window::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return {w * s, h * s};
}

// Includes the frame. The GDK window exists only once the widget is realized; until then there is
// no frame to measure and the inner size stands in.
Size Window::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return inner_size();
  GdkRectangle r{};
  gdk_window_get_frame_extents(gdk, &r);
  const int s = gdk_window_get_scale_factor(gdk);
  return {r.width * s, r.height * s};
}

// The origin of the window's content in root coordinates, scaled; a default Position before the
// window is realized.
Position Window::inner_position() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return {};
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const int s = gdk_window_get_scale_factor(gdk);
  return {x * s, y * s};
}

// Differs from inner_position() by the frame: this is the corner of the frame extents.
Position Window::outer_position() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return {};
  GdkRectangle r{};
  gdk_window_get_frame_extents(gdk, &r);
  const int s = gdk_window_get_scale_factor(gdk);
  return {r.x * s, r.y * s};
}

std::string Window::title() const {
  const char* t = gtk_window_get_title(window_);
  return t ? t : "";
}

// Tells whether the widget is set to be shown, so a minimized window still counts as visible.
bool Window::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool Window::is_focused() const { return gtk_window_is_active(window_); }
bool Window::is_enabled() const { return gtk_widget_is_sensitive(GTK_WIDGET(window_)); }
bool Window::is_decorated() const { return gtk_window_get_decorated(window_); }
bool Window::is_resizable() const { return gtk_window_get_resizable(window_); }
bool Window::is_closable() const { return gtk_window_get_deletable(window_); }
bool Window::is_maximized() const { return gtk_window_is_maximized(window_); }

namespace {
// Before the window is realized there is no GDK state, and each flag reads as false.
bool has_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}
}  // namespace

bool Window::is_minimized() const { return has_state(window_, GDK_WINDOW_STATE_ICONIFIED); }
bool Window::is_fullscreen() const { return has_state(window_, GDK_WINDOW_STATE_FULLSCREEN); }
bool Window::is_always_on_top() const { return has_state(window_, GDK_WINDOW_STATE_ABOVE); }

// Gives up the window without destroying it, so the destructor then does nothing. The other
// methods use window_ and view_ without a null check and must not be called afterwards.
void Window::detach() {
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
}

void Window::toggle_maximize() {
  // Both conditions also block restoring: a window that is maximized but not resizable stays as it
  // is.
  if (!is_resizable() || !config_.maximizable) return;
  if (is_maximized()) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

}  // namespace pelmor::shell
