#pragma once
// The shell's tray facility: an indicator icon with a menu, through libayatana-appindicator3
// (or libappindicator3) loaded at run time. Main thread only.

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
  // Loads the indicator library (the app's settings name the candidates) and shows the icon.
  static Result<std::shared_ptr<TrayIcon>> build(App& app, TrayIconOptions options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Activates the menu item `id` the way a click on it does; false when there is no such item.
  bool activate(std::string_view id);
  const std::string& library() const { return library_; }
  const std::string& id() const { return options_.id; }

 private:
  TrayIcon() = default;
  struct Item {
    TrayIcon* owner;
    std::string id;
  };

  App* app_ = nullptr;
  TrayIconOptions options_;
  std::string library_;
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*, std::less<>> items_;
  std::vector<std::unique_ptr<Item>> item_data_;
};

}  // namespace pelmor::shell
