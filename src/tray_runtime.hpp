#pragma once
// The tray icon and its menu: fixed rows with Turkish labels (English fallback); every entry but
// quit brings the main window to the front, quit ends the program with exit code 0.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace pelmor {

namespace shell {
class App;
}

enum class TrayMenuKey : std::uint8_t {
  DeviceStatus,
  QuickSupport,
  PairingRequests,
  Permissions,
  ActiveConnection,
  Participants,
  ScreenShare,
  Settings,
  SecurityLog,
  Quit,
  ReportConnection,
};

struct TrayMenuEntry {
  enum class Kind : std::uint8_t { Item, DisabledItem, Separator };
  std::string text;
  Kind kind = Kind::Item;
  TrayMenuKey key = TrayMenuKey::DeviceStatus;
};

enum class TrayAction : std::uint8_t {
  OpenQuickSupportWindow,
  OpenPairingRequestsWindow,
  OpenPermissionsWindow,
  OpenActiveConnectionBar,
  OpenParticipantsWindow,
  ToggleScreenShare,
  OpenSettingsWindow,
  OpenSecurityLogWindow,
  ReportConnection,
};

std::string_view tray_menu_id(TrayMenuKey key) noexcept;
std::string_view tray_action_name(TrayAction action) noexcept;

// Language code -> key -> label; built once, on first use.
const std::map<std::string, std::map<TrayMenuKey, std::string>, std::less<>>& tray_labels();

// The "tr" label, else the "en" label, else the key's id.
std::string tray_label(TrayMenuKey key);

// The fifteen rows of the menu, in order.
std::vector<TrayMenuEntry> tray_menu_entries();

// Builds the tray icon and keeps it in the app's managed state.
Result<void> install_tray(shell::App& app);

// A chosen menu item, by its id.
void on_tray_menu_event(shell::App& app, std::string_view id);

}  // namespace pelmor
