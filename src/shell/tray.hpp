#pragma once
// The shell's tray facility: an indicator icon with a menu, through libayatana-appindicator3
// (or libappindicator3) loaded at run time. Main thread only.
//
// The indicator library asks for the session bus once, when the indicator is made, and never
// again: made before the bus answers, the icon never reaches the desktop's host (the library then
// hands a null connection to g_dbus_proxy_new). So the tray first has the session bus itself,
// retrying until the bus answers, and only then makes the indicator; the library finds the bus
// already open, and follows the host's coming and going on its own from there.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/context.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace pelmor::shell {

class App;

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// The shell's predefined separator.
inline TrayMenuItem tray_separator() { return TrayMenuItem{"", "", false, true}; }

using TrayMenuHandler = std::function<void(App&, std::string_view id)>;

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  std::optional<Icon> icon;
  std::vector<TrayMenuItem> menu;
  TrayMenuHandler on_menu_event;
};

class TrayIcon {
 public:
  // Loads the indicator library (the app's settings name the candidates), builds the menu and
  // shows the icon once the session bus answers (at once when it is up). Errors: the library, the
  // menu and the icon file; a bus that is not up yet is no error.
  static Result<std::shared_ptr<TrayIcon>> build(App& app, TrayIconOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Activates the menu item `id` the way a click on it does; false when there is no such item.
  bool activate(std::string_view id);
  const std::string& library() const { return library_; }
  const std::string& id() const { return options_.id; }
  // Whether the indicator has been made (the session bus answered).
  bool shown() const { return indicator_ != nullptr; }

 private:
  TrayIcon() = default;
  struct Item {
    TrayIcon* owner;
    std::string id;
  };

  struct Library;
  struct BusRequest;
  void request_bus();
  void show(GDBusConnection* bus);

  App* app_ = nullptr;
  TrayIconOptions options_;
  std::string library_;
  std::shared_ptr<Library> entry_points_;
  std::string icon_path_;
  std::weak_ptr<TrayIcon> self_;
  GDBusConnection* bus_ = nullptr;        // held so that the library finds the same open connection
  GCancellable* pending_ = nullptr;        // the bus request in flight
  unsigned retry_source_ = 0;              // the timer of the next request
  unsigned retry_seconds_ = 0;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::vector<std::unique_ptr<Item>> item_data_;
};

}  // namespace pelmor::shell
