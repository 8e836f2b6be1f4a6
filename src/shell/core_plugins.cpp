/*
 * Answers page calls about windows, monitors, the pointer, web views and the application, with
 * values read from GTK, GDK, the Window objects and the Context. Each plugin function compares the
 * command name, answers through the call's reply and returns true; false means that it does not
 * handle the command and the reply is still unanswered. Commands about a particular window first
 * find it with target_window. Values go out as JSON through the json_shape descriptions, with
 * monitor and view sizes scaled from logical to device pixels.
 */
#include "shell/core_plugins.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <cmath>

#include "json/json.hpp"
#include "pelmor/build_config.hpp"
#include "shell/app.hpp"

namespace pelmor::shell {

namespace {

struct WorkArea {
  Position position;
  Size size;
};

// Sizes and positions are in device pixels, already multiplied by scale_factor.
struct MonitorEntry {
  std::optional<std::string> name;
  Size size;
  Position position;
  int scale_factor = 1;
  WorkArea work_area;
};

struct WebviewEntry {
  std::string label;
  std::string window_label;
};

}  // namespace

// The return type is deduced, so this definition has to come before the code that writes a Size.
auto json_shape(json::Tag<Size>) {
  return json::record<Size>("PhysicalSize", json::field("width", &Size::width), json::field("height", &Size::height));
}
auto json_shape(json::Tag<Position>) {
  return json::record<Position>("PhysicalPosition", json::field("x", &Position::x), json::field("y", &Position::y));
}

namespace {

auto json_shape(json::Tag<WorkArea>) {
  return json::record<WorkArea>("WorkArea", json::field("position", &WorkArea::position),
                                json::field("size", &WorkArea::size));
}
// The page sees camel-case keys where the members use underscores; changing a key here changes
// what page code has to read.
auto json_shape(json::Tag<MonitorEntry>) {
  using T = MonitorEntry;
  return json::record<T>("Monitor", json::field("name", &T::name), json::field("size", &T::size),
                         json::field("position", &T::position), json::field("scaleFactor", &T::scale_factor),
                         json::field("workArea", &T::work_area));
}
auto json_shape(json::Tag<WebviewEntry>) {
  return json::record<WebviewEntry>("Webview", json::field("label", &WebviewEntry::label),
                                    json::field("windowLabel", &WebviewEntry::window_label));
}

// The monitor in the page's form; none (null) without a monitor.
std::optional<MonitorEntry> monitor_entry(GdkMonitor* monitor) {
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const int s = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  MonitorEntry entry;
  // GDK may have no model name to give, and a null pointer must not be assigned to a std::string;
  // the name then stays unset.
  if (model) entry.name = model;
  // GDK reports logical pixels: a monitor of 1920 by 1080 at x 1920 with scale 2 becomes 3840 by
  // 2160 at x 3840. Leaving the factor out of one value would mix units within the answer.
  entry.size = {geometry.width * s, geometry.height * s};
  entry.position = {geometry.x * s, geometry.y * s};
  entry.scale_factor = s;
  entry.work_area = {{work.x * s, work.y * s}, {work.width * s, work.height * s}};
  return entry;
}

// The window a query is about: the one named by the optional "label" argument, else the caller's.
Window* target_window(PluginCall& call) {
  const json::Value* label = call.args.value.find("label");
  if (label == nullptr || label->is_null()) return &call.window;
  // A label of the wrong type gives no window, so the callers reject the call instead of quietly
  // answering for the caller's own window.
  if (!label->is_string()) return nullptr;
  return call.app.get_window(label->as_string());
}

// Display-wide commands come first and ignore any label; the rest need a window. A command unknown
// here therefore returns false only if its window is found, and is otherwise rejected with "window
// not found".
bool window_plugin(PluginCall& call) {
  const std::string& c = call.command;
  if (c == "get_all_windows") {
    std::vector<std::string> labels;
    for (Window* w : call.app.windows()) labels.push_back(w->label());
    call.reply.resolve(labels);
    return true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (c == "available_monitors") {
    std::vector<std::optional<MonitorEntry>> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_entry(gdk_display_get_monitor(display, i)));
    call.reply.resolve(list);
    return true;
  }
  if (c == "primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    // GDK can report no primary monitor; the first one then stands in, and with no monitors at all
    // the page gets null.
    if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
    call.reply.resolve(monitor_entry(primary));
    return true;
  }
  if (c == "monitor_from_point") {
    const json::Value* x = call.args.value.find("x");
    const json::Value* y = call.args.value.find("y");
    // A missing coordinate becomes an error value so that it takes the same path as one of the
    // wrong type; the page sees only the rejection text below.
    const auto px = x ? json::read_value<double>(*x) : Result<double>(AgentError::internal("x"));
    const auto py = y ? json::read_value<double>(*y) : Result<double>(AgentError::internal("y"));
    if (!px || !py) {
      call.reply.reject("invalid args for command `monitor_from_point`: x and y must be numbers");
      return true;
    }
    // A page number can be anything a double holds (1e400 reads as infinity); GDK takes ints.
    const auto in_int_range = [](double v) {
      // Converting a double outside the range of int is undefined behaviour, so this test has to
      // come before the casts. 2147483648 is refused; within the range a fraction is cut off, 10.9
      // becoming 10.
      return std::isfinite(v) && v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX);
    };
    if (!in_int_range(*px) || !in_int_range(*py)) {
      call.reply.reject("invalid args for command `monitor_from_point`: x and y must be finite screen coordinates");
      return true;
    }
    call.reply.resolve(
        monitor_entry(gdk_display_get_monitor_at_point(display, static_cast<int>(*px), static_cast<int>(*py))));
    return true;
  }
  if (c == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Without a seat or pointer device x and y keep their zeros, and the page gets 0, 0.
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    call.reply.resolve(Position{x, y});
    return true;
  }
  // Rejected ahead of the window lookup, so the answer is the same whatever label is passed.
  if (c == "activity_name" || c == "scene_identifier") {
    call.reply.reject("plugin:window|" + c + " is not supported on this platform");
    return true;
  }

  Window* w = target_window(call);
  if (w == nullptr) {
    call.reply.reject("window not found");
    return true;
  }
  // Each query answers with the JSON text of its value.
  using Query = std::string (*)(Window&);
  // Lambdas without captures convert to plain function pointers, so one static table serves all
  // calls. A name must equal the command exactly, and a page can be granted the command only if
  // the manifest lists it too.
  static const std::pair<std::string_view, Query> kQueries[] = {
      {"scale_factor", [](Window& w) { return json::write(w.scale_factor()); }},
      {"inner_position", [](Window& w) { return json::write(w.inner_position()); }},
      {"outer_position", [](Window& w) { return json::write(w.outer_position()); }},
      {"inner_size", [](Window& w) { return json::write(w.inner_size()); }},
      {"outer_size", [](Window& w) { return json::write(w.outer_size()); }},
      {"is_fullscreen", [](Window& w) { return json::write(w.is_fullscreen()); }},
      {"is_minimized", [](Window& w) { return json::write(w.is_minimized()); }},
      {"is_maximized", [](Window& w) { return json::write(w.is_maximized()); }},
      {"is_focused", [](Window& w) { return json::write(w.is_focused()); }},
      {"is_decorated", [](Window& w) { return json::write(w.is_decorated()); }},
      {"is_resizable", [](Window& w) { return json::write(w.is_resizable()); }},
      {"is_maximizable", [](Window& w) { return json::write(w.is_maximizable()); }},
      {"is_minimizable", [](Window& w) { return json::write(w.is_minimizable()); }},
      {"is_closable", [](Window& w) { return json::write(w.is_closable()); }},
      {"is_visible", [](Window& w) { return json::write(w.is_visible()); }},
      {"is_enabled", [](Window& w) { return json::write(w.is_enabled()); }},
      {"is_always_on_top", [](Window& w) { return json::write(w.is_always_on_top()); }},
      {"title", [](Window& w) { return json::write(w.title()); }},
      {"current_monitor",
       [](Window& w) {
         // A GTK widget has no GDK window until it is realized; the answer is then null.
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
         return json::write(monitor_entry(gdk ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk) : nullptr));
       }},
      {"theme",
       [](Window&) {
         gboolean dark = FALSE;
         gchar* theme = nullptr;
         // g_object_get hands over a copy of the theme name, which is why it is freed below; the
         // null pointer ends the argument list. Either the preference flag or a name such as
         // "Adwaita-dark" counts as dark.
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                      nullptr);
         const bool is_dark = dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
         g_free(theme);
         return json::write(is_dark ? "dark" : "light");
       }},
  };
  for (const auto& [name, query] : kQueries) {
    if (c == name) {
      // The query has already produced JSON text; resolve would encode it a second time, as a
      // string.
      call.reply.resolve_json(query(*w));
      return true;
    }
  }
  // Unlike the queries above, this changes the window.
  if (c == "internal_toggle_maximize") {
    w->toggle_maximize();
    call.reply.resolve_null();
    return true;
  }
  return false;
}

bool webview_plugin(PluginCall& call) {
  const std::string& c = call.command;
  if (c == "get_all_webviews") {
    std::vector<WebviewEntry> list;
    // A window's web view goes by the window's own label, hence the same label twice.
    for (Window* w : call.app.windows()) list.push_back({w->label(), w->label()});
    call.reply.resolve(list);
    return true;
  }
  Window* w = target_window(call);
  if (w == nullptr) {
    call.reply.reject("webview not found");
    return true;
  }
  if (c == "webview_position") {
    call.reply.resolve(Position{0, 0});  // the view fills its window
    return true;
  }
  if (c == "webview_size") {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w->web_view()), &a);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w->web_view()));
    // The allocation is in logical pixels: 460 by 640 at scale 2 is answered as 920 by 1280.
    call.reply.resolve(Size{a.width * s, a.height * s});
    return true;
  }
  // Counts as handled, so the page's call succeeds although nothing happens.
  if (c == "internal_toggle_devtools") {
    call.reply.resolve_null();  // developer tools are off in this build
    return true;
  }
  return false;
}

// The branches that answer run on to the final true, while the else leaves the reply untouched. No
// window is looked up, so a label argument has no effect.
bool app_plugin(PluginCall& call) {
  const Context& ctx = call.app.context();
  const std::string& c = call.command;
  if (c == "name") {
    call.reply.resolve(ctx.package.name);
  } else if (c == "version") {
    call.reply.resolve(ctx.package.version.text());
  } else if (c == "shell_version") {
    // Comes straight from the build constant, whereas the version command rebuilds its text from
    // the parsed package version.
    call.reply.resolve(std::string_view(build::kVersion));
  } else if (c == "identifier") {
    call.reply.resolve(ctx.identifier);
  } else if (c == "bundle_type") {
    call.reply.resolve_null();  // not known at run time
  } else if (c == "supports_multiple_windows") {
    call.reply.resolve(true);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The names equal the ids in shell_manifests, from which the capability keys are made. The
// manifests also list plugins, such as path and menu, that have no handler among these.
std::vector<Plugin> core_plugins() {
  return {Plugin{"window", window_plugin}, Plugin{"webview", webview_plugin}, Plugin{"app", app_plugin}};
}

}  // namespace pelmor::shell
