/*
 * Puts an icon with a menu into the desktop's tray through a library found at run time.
 * TrayIcon::build loads the library, makes the menu and writes the icon file, then request_bus
 * asks for the session bus, and its callback either calls show or sets a timer that asks again.
 * Callbacks that may outlive the tray hold weak pointers, while menu items hold a raw owner
 * pointer and depend on the destructor destroying the menu. At most one of the pending request and
 * the retry timer is active at a time.
 */
#include "shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "logging/log.hpp"
#include "shell/app.hpp"

namespace pelmor::shell {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::shell::tray";
// The wait doubles up to this limit: 1, 2, 4, 8, 16, then 30 seconds for each further try.
constexpr unsigned kMaxRetrySeconds = 30;

// The few entry points we use, declared by hand (the library is optional at run time).
using IndicatorNew = void* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(void* indicator, int status);
using IndicatorSetMenu = void (*)(void* indicator, GtkMenu* menu);
using IndicatorSetIconFull = void (*)(void* indicator, const char* icon_name, const char* icon_desc);
using IndicatorSetTitle = void (*)(void* indicator, const char* title);
// The library's header is not included, so its enum values are repeated here as plain integers.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator {
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
  IndicatorSetTitle set_title = nullptr;
  std::string library;
};

// Tries the names in order and returns the first library that has all five entry points, so
// callers need no null checks on them. The reason for each failure is collected for the final
// error.
Result<Indicator> load_indicator(const std::vector<std::string>& libraries) {
  std::string tried;
  for (const auto& name : libraries) {
    // Kept loaded for the life of the process: the library registers GObject types.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror clears the message when read, so it is called once and kept.
      const char* why = dlerror();
      tried += (tried.empty() ? "" : "; ") + std::string(why ? why : name);
      continue;
    }
    Indicator ind;
    ind.create = reinterpret_cast<IndicatorNew>(dlsym(handle, "app_indicator_new"));
    ind.set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(handle, "app_indicator_set_status"));
    ind.set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(handle, "app_indicator_set_menu"));
    ind.set_icon_full = reinterpret_cast<IndicatorSetIconFull>(dlsym(handle, "app_indicator_set_icon_full"));
    ind.set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(handle, "app_indicator_set_title"));
    if (!ind.create || !ind.set_status || !ind.set_menu || !ind.set_icon_full || !ind.set_title) {
      tried += (tried.empty() ? "" : "; ") + name + ": missing entry points";
      continue;
    }
    ind.library = name;
    return ind;
  }
  return AgentError::internal("no indicator library could be loaded (" + tried + ")");
}

// Writes the icon where the indicator service can read it; one file per user, rewritten each start.
Result<std::string> write_icon(const Icon& icon, std::string_view id) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Four bytes per pixel, rows without padding: a 32 by 32 icon has rows of 128 bytes and needs
  // 4096 in all. The pixbuf keeps its own reference to the bytes.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gchar* dir = g_build_filename(g_get_user_runtime_dir(), "pelmor-agent", nullptr);
  g_mkdir_with_parents(dir, 0700);
  const std::string file = std::string(id) + ".png";
  gchar* path = g_build_filename(dir, file.c_str(), nullptr);
  g_free(dir);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The && stops at the first failure, so the second call never sees an error that is already set.
  // g_file_set_contents replaces the file by renaming, so a reader never finds it half written.
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr) &&
            g_file_set_contents(path, png, static_cast<gssize>(size), &error);
  g_object_unref(pixbuf);
  g_free(png);
  std::string result = path;
  g_free(path);
  if (!ok) {
    std::string text = "cannot write the tray icon: " + std::string(error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return AgentError::internal(text);
  }
  return result;
}

}  // namespace

struct TrayIcon::Library {
  Indicator entry;
};

// One request for the session bus; the tray may be gone when it completes.
struct TrayIcon::BusRequest {
  std::weak_ptr<TrayIcon> tray;
  GCancellable* cancellable;  // a reference of its own
};

// Each early return drops the only shared pointer, and the destructor then releases what was made
// so far. The options are moved in before the menu is built, because the item callbacks read the
// handler from there.
Result<std::shared_ptr<TrayIcon>> TrayIcon::build(App& app, TrayIconOptions options) {
  auto indicator = load_indicator(app.settings().tray_libraries);
  if (!indicator) return std::move(indicator).error();

  std::shared_ptr<TrayIcon> tray(new TrayIcon());
  tray->app_ = &app;
  tray->options_ = std::move(options);
  // Copied before the next line moves the indicator away.
  tray->library_ = indicator->library;
  tray->entry_points_ = std::make_shared<Library>(Library{std::move(indicator).value()});

  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference; sinking it makes the tray an owner, matched by the unref
  // in the destructor.
  g_object_ref_sink(menu);
  tray->menu_ = menu;
  for (const auto& item : tray->options_.menu) {
    GtkWidget* widget = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return AgentError::internal("cannot create the menu item " + item.id);
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      // Each Item is allocated on its own, so the pointer given to the signal stays valid when the
      // vector grows.
      auto& data = tray->item_data_.emplace_back(std::make_unique<Item>(Item{tray.get(), item.id}));
      g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                         auto* it = static_cast<Item*>(p);
                         if (it->owner->options_.on_menu_event) it->owner->options_.on_menu_event(*it->owner->app_, it->id);
                       }),
                       data.get());
      // With duplicate ids the first widget stays in the map; a later one is still shown and
      // clickable, but activate() reaches the first.
      tray->items_.emplace(item.id, widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  if (tray->options_.icon) {
    auto written = write_icon(*tray->options_.icon, tray->options_.id);
    if (!written) return std::move(written).error();
    tray->icon_path_ = std::move(written).value();
  }
  // Must be set before request_bus, which copies it into the request; an empty weak pointer would
  // make the callback drop the bus.
  tray->self_ = tray;
  tray->request_bus();
  return tray;
}

void TrayIcon::request_bus() {
  // The timer that led here ends when its callback returns, so its id must be forgotten or the
  // destructor would remove a source that no longer exists.
  retry_source_ = 0;
  pending_ = g_cancellable_new();
  // The destructor drops pending_ while the request may still be running, so the request needs its
  // own reference to read the cancelled state.
  auto* request = new BusRequest{self_, G_CANCELLABLE(g_object_ref(pending_))};
  g_bus_get(
      G_BUS_TYPE_SESSION, pending_,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BusRequest> request(static_cast<BusRequest*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        const bool cancelled = g_cancellable_is_cancelled(request->cancellable);
        g_object_unref(request->cancellable);
        auto tray = request->tray.lock();
        // Even an abandoned request can deliver a connection, and that reference has to be
        // released here.
        if (!tray || cancelled) {
          if (bus != nullptr) g_object_unref(bus);
          g_clear_error(&error);
          return;
        }
        // The request is complete, so the destructor has nothing left to cancel.
        g_clear_object(&tray->pending_);
        if (bus != nullptr) {
          tray->show(bus);
          return;
        }
        // Not up yet (a slow login, say): ask again, less and less often.
        const std::string why = error && error->message ? error->message : "unknown error";
        g_clear_error(&error);
        const bool first = tray->retry_seconds_ == 0;
        tray->retry_seconds_ = first ? 1 : std::min(tray->retry_seconds_ * 2, kMaxRetrySeconds);
        // Only the first failure is a warning; the repeats go to debug so a long wait does not
        // fill the log.
        if (first) {
          log::warn(kTarget, "session bus not reachable; the tray waits for it", {log::display("error", why)});
        } else {
          log::debug(kTarget, "session bus still not reachable", {log::display("error", why)});
        }
        tray->retry_source_ = g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, tray->retry_seconds_,
            [](gpointer weak) -> gboolean {
              if (auto t = static_cast<std::weak_ptr<TrayIcon>*>(weak)->lock()) t->request_bus();
              return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<TrayIcon>(tray), [](gpointer weak) { delete static_cast<std::weak_ptr<TrayIcon>*>(weak); });
      },
      request);
}

// Takes over the caller's reference to the bus, which the destructor releases. The status turns
// active last, once icon, title and menu are set.
void TrayIcon::show(GDBusConnection* bus) {
  bus_ = bus;
  retry_seconds_ = 0;
  const Indicator& ind = entry_points_->entry;
  indicator_ = ind.create(options_.id.c_str(), icon_path_.c_str(), kCategoryApplicationStatus);
  if (indicator_ == nullptr) {
    log::warn(kTarget, "the indicator could not be created");
    return;
  }
  if (!icon_path_.empty()) ind.set_icon_full(indicator_, icon_path_.c_str(), options_.tooltip.c_str());
  ind.set_title(indicator_, options_.tooltip.c_str());
  ind.set_menu(indicator_, GTK_MENU(menu_));
  ind.set_status(indicator_, kStatusActive);
}

// Cancelling does not free the request; its callback still runs later, finds the tray gone and
// cleans up. The timer is removed and the menu destroyed before the members go, as the menu's
// callbacks point into item_data_.
TrayIcon::~TrayIcon() {
  if (pending_ != nullptr) {
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  if (retry_source_ != 0) g_source_remove(retry_source_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

// Also false for a disabled item. Activating emits the same signal as a click, so the handler
// connected in build() runs.
bool TrayIcon::activate(std::string_view id) {
  const auto it = items_.find(id);
  if (it == items_.end() || !gtk_widget_is_sensitive(it->second)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

}  // namespace pelmor::shell
