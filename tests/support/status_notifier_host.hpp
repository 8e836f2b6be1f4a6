/*
 * Plays the desktop side of the tray protocol inside the test process and lets the test act as the
 * user. Constructing the host exports the watcher object, requests the name and pumps the main
 * loop until ownership arrives. Registrations then land in a list of (bus name, object path)
 * pairs, but only while the test pumps that loop. The helpers address the first pair, so an item
 * must have registered before a property is read, a menu listed or an entry clicked.
 */
#pragma once
// The desktop's StatusNotifier host, played by a test on the session bus: owns
// org.kde.StatusNotifierWatcher, records the tray items that register, reads their properties and
// their exported menu, and clicks its entries. The calling thread's GLib main context serves it:
// wait with wait_for_with_main_loop.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmor::testing {

using namespace std::chrono_literals;

// The condition is tested before the clock, so one that came true during the last pump still
// counts. A null context means GLib's global default one; each pass dispatches what is pending
// without blocking, then sleeps 20 ms. False means the time ran out.
inline bool wait_for_with_main_loop(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Owns org.kde.StatusNotifierWatcher and records the items that register.
class StatusNotifierHost {
 public:
  // On `bus` (a reference is taken), or on the session bus.
  explicit StatusNotifierHost(GDBusConnection* bus = nullptr) {
    // Either branch leaves one reference owned by this object, which the destructor gives back.
    bus_ = bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      </interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          // The handlers are lambdas without captures, as GDBus takes plain function pointers; the
          // object travels as user data.
          auto* w = static_cast<StatusNotifierHost*>(self);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::string s = service;
            // An item may register with an object path or with a bus name. From sender ":1.42",
            // "/Tray" is stored as (":1.42", "/Tray"), while "org.example.Item" is stored as
            // ("org.example.Item", "/StatusNotifierItem"). Registering twice adds two entries.
            w->items_.push_back(s.starts_with("/") ? std::make_pair(std::string(sender), s)
                                                   : std::make_pair(s, std::string("/StatusNotifierItem")));
          }
          // Other methods, such as RegisterStatusNotifierHost, get the same empty reply and change
          // nothing.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) -> GVariant* {
          auto* w = static_cast<StatusNotifierHost*>(self);
          const std::string p = name;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          // The remaining declared property is the item list. Each entry joins name and path
          // without a separator, for example ":1.42/Tray", because the path brings its own slash.
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          for (const auto& [bus, path] : w->items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
          return g_variant_builder_end(&b);
        },
        nullptr,
        {}};
    // The object is exported before the name is requested, so a client that reacts to the name's
    // appearance finds the watcher already there.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierHost*>(self)->owned_ = true; },
        nullptr, this, nullptr);
    // Name acquisition is reported through the main loop, so it has to be pumped here. After 5 s
    // the constructor returns anyway; owned() tells the test which way it went.
    wait_for_with_main_loop([&] { return owned_; }, 5s);
  }
  ~StatusNotifierHost() {
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  bool owned() const { return owned_; }
  // Drops the recorded items (their process has ended), so the next one to register is items()[0].
  void forget_items() { items_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  GDBusConnection* bus() const { return bus_; }

  // Blocks for up to 5 s without dispatching the main context, so the watcher answers nobody
  // meanwhile. A floating `args` is consumed. An error, including a reply that does not match
  // `reply_type`, is recorded as a test failure and gives null; otherwise the caller must unref
  // the result.
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* args, const char* reply_type) const {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return r;
  }

  // Reads from the first recorded item and throws std::out_of_range when there is none. A failed
  // call and a value that is neither a string nor an object path both come back as "".
  std::string item_property(const char* property) const {
    const auto& [bus, path] = items_.at(0);
    GVariant* r = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)");
    if (r == nullptr) return {};
    GVariant* v = nullptr;
    // The reply wraps the value in a variant; unpacking it yields a second reference, so both are
    // released below.
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

// The initial values are what a row keeps when the menu leaves the matching property out.
struct MenuRow {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// Lists the visible top-level entries of the first item's menu in menu order. The result is empty
// when the call fails, and that failure is already recorded by call().
inline std::vector<MenuRow> menu_rows(const StatusNotifierHost& watcher, const std::string& menu_path) {
  const std::string bus = watcher.items().at(0).first;
  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // every property. Only the root's direct children are read below.
  GVariant* r = watcher.call(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  std::vector<MenuRow> rows;
  if (r == nullptr) return rows;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children arrive as an array of variants, so each one is unboxed before its (id,
    // properties, children) tuple can be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuRow row;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &row.id, &props, nullptr);
    const gchar* text = nullptr;
    // "&s" borrows the text from `props`, so it is copied into the row before `props` is released.
    if (g_variant_lookup(props, "label", "&s", &text)) row.label = text;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) row.enabled = enabled;
    if (g_variant_lookup(props, "type", "&s", &text)) row.separator = std::string(text) == "separator";
    // A missing "visible" leaves the TRUE set here, so only entries explicitly hidden are dropped.
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) rows.push_back(row);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return rows;
}

// `id` is a MenuRow id, not a position in the list. The null reply type accepts whatever the menu
// returns, and errors become test failures through call().
inline void click(const StatusNotifierHost& watcher, const std::string& menu_path, int id) {
  GVariant* r = watcher.call(watcher.items().at(0).first, menu_path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
}

// The quit entry ends the process, which may happen before the menu's reply leaves: no reply is fine.
inline void click_quit(const StatusNotifierHost& watcher, const std::string& menu_path, int id) {
  // Calls the bus directly because call() would record the expected missing reply as a failure.
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(watcher.bus(), watcher.items().at(0).first.c_str(), menu_path.c_str(),
                                            "com.canonical.dbusmenu", "Event",
                                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) {
    // The bus answers NO_REPLY when the process leaves with the call outstanding. Other errors
    // still fail the test, among them GLib's own 5 s timeout, which is an I/O error.
    EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) << error->message;
    g_error_free(error);
  }
  if (r) g_variant_unref(r);
}

}  // namespace pelmor::testing
