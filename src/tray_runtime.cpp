/*
 * Builds the tray menu from fixed tables and turns a chosen row back into an effect on the app. A
 * row's key gives its label through tray_label and its id through tray_menu_id; install_tray hands
 * both to the shell, and the id comes back to on_tray_menu_event, which looks it up in kActions.
 * The id strings are thus the link between the two tables: a row that should raise the window
 * needs the same id in both. The label map is shared state, built once and not changed afterwards.
 */
#include "tray_runtime.hpp"

#include <mutex>

#include "logging/log.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::tray_runtime";

struct KeyId {
  TrayMenuKey key;
  std::string_view id;
};
// Holds one row for each TrayMenuKey. A key added to the enum but not here would get an empty id,
// and its label would end up empty too if neither language names it.
constexpr KeyId kIds[] = {
    {TrayMenuKey::DeviceStatus, "device_status"},
    {TrayMenuKey::QuickSupport, "quick_support"},
    {TrayMenuKey::PairingRequests, "pairing_requests"},
    {TrayMenuKey::Permissions, "permissions"},
    {TrayMenuKey::ActiveConnection, "active_connection"},
    {TrayMenuKey::Participants, "participants"},
    {TrayMenuKey::ScreenShare, "screen_share"},
    {TrayMenuKey::Settings, "settings"},
    {TrayMenuKey::SecurityLog, "security_log"},
    {TrayMenuKey::Quit, "quit"},
    {TrayMenuKey::ReportConnection, "report_connection"},
};

struct IdAction {
  std::string_view id;
  TrayAction action;
};
// "device_status" and "quit" are left out: the first belongs to a disabled row, the second is
// handled before this table is searched.
constexpr IdAction kActions[] = {
    {"quick_support", TrayAction::OpenQuickSupportWindow},
    {"pairing_requests", TrayAction::OpenPairingRequestsWindow},
    {"permissions", TrayAction::OpenPermissionsWindow},
    {"active_connection", TrayAction::OpenActiveConnectionBar},
    {"participants", TrayAction::OpenParticipantsWindow},
    {"screen_share", TrayAction::ToggleScreenShare},
    {"settings", TrayAction::OpenSettingsWindow},
    {"security_log", TrayAction::OpenSecurityLogWindow},
    {"report_connection", TrayAction::ReportConnection},
};

}  // namespace

std::string_view tray_menu_id(TrayMenuKey key) noexcept {
  for (const auto& k : kIds) {
    if (k.key == key) return k.id;
  }
  return {};
}

std::string_view tray_action_name(TrayAction action) noexcept {
  // With no default case, compilers that check enum switches can warn when a new action has no
  // name here.
  switch (action) {
    case TrayAction::OpenQuickSupportWindow: return "OpenQuickSupportWindow";
    case TrayAction::OpenPairingRequestsWindow: return "OpenPairingRequestsWindow";
    case TrayAction::OpenPermissionsWindow: return "OpenPermissionsWindow";
    case TrayAction::OpenActiveConnectionBar: return "OpenActiveConnectionBar";
    case TrayAction::OpenParticipantsWindow: return "OpenParticipantsWindow";
    case TrayAction::ToggleScreenShare: return "ToggleScreenShare";
    case TrayAction::OpenSettingsWindow: return "OpenSettingsWindow";
    case TrayAction::OpenSecurityLogWindow: return "OpenSecurityLogWindow";
    case TrayAction::ReportConnection: return "ReportConnection";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return {};
}

const std::map<std::string, std::map<TrayMenuKey, std::string>, std::less<>>& tray_labels() {
  // call_once makes threads that arrive during the first build wait for it, so none sees a null or
  // half-filled map. The map is allocated and never deleted, which keeps the returned reference
  // valid even while static objects are being destroyed at exit.
  static std::once_flag once;
  static std::map<std::string, std::map<TrayMenuKey, std::string>, std::less<>>* labels = nullptr;
  std::call_once(once, [] {
    using K = TrayMenuKey;
    // DeviceStatus has no label in either language, because tray_menu_entries writes that row's
    // text itself.
    labels = new std::map<std::string, std::map<TrayMenuKey, std::string>, std::less<>>{
        {"tr",
         {{K::QuickSupport, "Hızlı Destek Kodu"},
          {K::PairingRequests, "Bağlantı İstekleri"},
          {K::Permissions, "İzinler"},
          {K::ActiveConnection, "Aktif Bağlantı"},
          {K::Participants, "Katılımcılar"},
          {K::ScreenShare, "Ekran Paylaşımı"},
          {K::Settings, "Ayarlar"},
          {K::SecurityLog, "Güvenlik Bildirimleri"},
          {K::Quit, "Çıkış"},
          {K::ReportConnection, "Bağlantıyı bildir"}}},
        {"en",
         {{K::QuickSupport, "Quick Support Code"},
          {K::PairingRequests, "Pairing Requests"},
          {K::Permissions, "Permissions"},
          {K::ActiveConnection, "Active Connection"},
          {K::Participants, "Participants"},
          {K::ScreenShare, "Screen Sharing"},
          {K::Settings, "Settings"},
          {K::SecurityLog, "Security Notifications"},
          {K::Quit, "Quit"},
          {K::ReportConnection, "Report Connection"}}},
    };
  });
  return *labels;
}

std::string tray_label(TrayMenuKey key) {
  const auto& labels = tray_labels();
  // The fallback works per key, not per language: a key missing from "tr" is still looked up in
  // "en". DeviceStatus is in neither, so it gives its id, "device_status".
  for (const std::string_view language : {"tr", "en"}) {
    if (const auto lang = labels.find(language); lang != labels.end()) {
      if (const auto it = lang->second.find(key); it != lang->second.end()) return it->second;
    }
  }
  return std::string(tray_menu_id(key));
}

std::vector<TrayMenuEntry> tray_menu_entries() {
  using K = TrayMenuKey;
  using Kind = TrayMenuEntry::Kind;
  const auto item = [](K key) { return TrayMenuEntry{tray_label(key), Kind::Item, key}; };
  const auto disabled = [](K key) { return TrayMenuEntry{tray_label(key), Kind::DisabledItem, key}; };
  // The key of a separator is only a filler; install_tray tests the kind first and never reads it.
  const TrayMenuEntry separator{"", Kind::Separator, K::DeviceStatus};
  return {
      TrayMenuEntry{"Service ile bağlantı yok", Kind::DisabledItem, K::DeviceStatus},
      separator,
      item(K::QuickSupport),
      item(K::PairingRequests),
      item(K::Permissions),
      separator,
      disabled(K::ActiveConnection),
      disabled(K::Participants),
      item(K::ScreenShare),
      disabled(K::ReportConnection),
      separator,
      item(K::Settings),
      item(K::SecurityLog),
      separator,
      item(K::Quit),
  };
}

Result<void> install_tray(shell::App& app) {
  shell::TrayIconOptions options;
  options.id = "pelmor-tray";
  options.tooltip = "Pelmor Agent";
  // With no pixels in the app's default icon, options.icon keeps the value it was constructed
  // with.
  if (!app.context().default_icon.rgba.empty()) options.icon = app.context().default_icon;
  for (const auto& entry : tray_menu_entries()) {
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      options.menu.push_back(shell::tray_separator());
    } else {
      // Only Kind::Item yields true for the third value; a DisabledItem row yields false.
      options.menu.push_back(shell::TrayMenuItem{std::string(tray_menu_id(entry.key)), entry.text,
                                              entry.kind == TrayMenuEntry::Kind::Item, false});
    }
  }
  // The lambda captures nothing and gets the app as an argument, so the stored callback holds no
  // reference that could dangle.
  options.on_menu_event = [](shell::App& a, std::string_view id) { on_tray_menu_event(a, id); };
  auto tray = shell::TrayIcon::build(app, std::move(options));
  if (!tray) return std::move(tray).error();
  app.manage(std::move(tray).value());
  return ok();
}

void on_tray_menu_event(shell::App& app, std::string_view id) {
  // Must come before the table search: quit has no entry in kActions, and it should not bring a
  // window up.
  if (id == "quit") {
    // If the orderly exit is refused, the process is ended directly, so that choosing quit still
    // ends the program with code 0.
    if (auto r = app.exit(0); !r) {
      log::error(kTarget, "failed to exit: " + r.error().text());
      shell::exit_process(0);
    }
    return;
  }
  // An id that matches no entry, "device_status" for example, runs through the loop and has no
  // effect.
  for (const auto& [action_id, action] : kActions) {
    if (action_id != id) continue;
    // Without a main window nothing is raised, but the action is still logged.
    if (shell::Window* main = app.get_window("main")) {
      main->show();
      main->set_focus();
    }
    log::debug(kTarget, "tray menu action routed to main window",
               {log::display("other", std::string(tray_action_name(action)))});
    return;
  }
}

}  // namespace pelmor
