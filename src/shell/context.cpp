/*
 * Builds the fixed application description and decides which plugin commands a page may call.
 * generated_context fills one Context from build constants and the embedded assets, then has
 * resolve_capabilities turn the main window's permissions into a CapabilityTable by way of the
 * manifests. The table is keyed by plugin and command, and CapabilityTable::allows looks a call up
 * in it, weighing denials before grants. Errors travel up as Result values: one bad version,
 * window pattern or permission means no context at all.
 */
#include "shell/context.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <set>

#include "pelmor/build_config.hpp"
#include "shell/bridge.hpp"
#include "shell/link_plugin.hpp"
#include "text.hpp"

namespace pelmor::shell {

namespace {

// Commands are spelled with underscores and permissions with hyphens: set_size becomes set-size,
// which resolve_capabilities compares after "allow-" or "deny-".
std::string permission_name(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

// Cuts the text from the back: build part, pre-release part, then the three numbers.
// "1.2.3-rc.1+a-b" gives build "a-b", pre "rc.1" and 1, 2, 3. A '+' or '-' with nothing after it
// is an error.
Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The '+' has to be looked for first, since a build part may itself contain '-'; the other order
  // would split "1.2.3+a-b" inside the build text.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return AgentError::config("bad version: " + std::string(text));
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return AgentError::config("bad version: " + std::string(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const std::string_view digits = i < 2 ? core.substr(0, dot) : core;
    const auto number = parse_decimal<std::uint64_t>(digits, LeadingZeros::Rejected);
    if ((i < 2 && dot == std::string_view::npos) || !number) {
      return AgentError::config("bad version: " + std::string(text));
    }
    *parts[i] = *number;
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

// The pattern is only checked and stored here; matches interprets '*' and '?' at each call. An
// empty pattern is refused, as it could match nothing but an empty label.
Result<WindowPattern> WindowPattern::parse(std::string_view text) {
  if (text.empty()) return AgentError::config("empty window pattern");
  for (const char c : text) {
    // Character classes are not supported; refuse rather than match them literally.
    if (c == '[' || c == ']') return AgentError::config("unsupported window pattern: " + std::string(text));
  }
  WindowPattern p;
  p.text_ = std::string(text);
  return p;
}

// Walks pattern and label together. A '*' first takes nothing; on a later mismatch the walk
// returns to it and lets it take one character more. With "a*bc" and "abbc", 'b' matches at index
// 1 but 'c' fails at index 2, so the star takes the first 'b' and the rest then matches.
bool WindowPattern::matches(std::string_view label) const {
  // Iterative glob with one backtrack point for the last '*'.
  std::size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  const std::string_view pat = text_;
  while (s < label.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == label[s])) {
      ++p;
      ++s;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = s;
    } else if (star != std::string::npos) {
      // Retrying the latest star is enough: an earlier star taking more could not reach a match
      // that the latest one misses. mark rises with each retry, so the loop ends.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // With the label used up, only stars may be left over: "main*" matches "main", but "main?" does
  // not.
  return p == pat.size();
}

// A key absent from allowed is refused. A denial counts only when its context and one of its
// window patterns fit the caller, so a command can be denied to one window and stay allowed to
// another; where both fit, the denial wins.
bool CapabilityTable::allows(std::string_view key, std::string_view label, bool local) const {
  const auto grants_match = [&](const std::vector<CommandGrant>& grants) {
    return std::any_of(grants.begin(), grants.end(), [&](const CommandGrant& g) {
      // Local grants serve just the application's own pages and Remote grants just the others;
      // neither implies the other.
      if ((g.context == ExecutionContext::Local) != local) return false;
      return std::any_of(g.windows.begin(), g.windows.end(), [&](const WindowPattern& w) { return w.matches(label); });
    });
  };
  if (const auto d = denied.find(key); d != denied.end() && grants_match(d->second)) return false;
  const auto a = allowed.find(key);
  return a != allowed.end() && grants_match(a->second);
}

// Returns a pointer into assets, or null when no key is equal. The pointer holds only as long as
// that vector is left unchanged.
const EmbeddedAsset* Context::asset(std::string_view key) const {
  for (const auto& a : assets) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

std::vector<PluginManifest> shell_manifests() {
  std::vector<PluginManifest> m;
  // The defaults go into both lists and the others only into commands, so each default is also a
  // command with its own allow- and deny- permissions. The others stay out of reach until a
  // capability names them.
  const auto add = [&](std::string id, std::vector<std::string> defaults, std::vector<std::string> others) {
    PluginManifest p{std::move(id), defaults, defaults};
    p.commands.insert(p.commands.end(), others.begin(), others.end());
    m.push_back(std::move(p));
  };
  add("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}, {});
  add("event", {"listen", "unlisten", "emit", "emit_to"}, {});
  add("window",
      {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
       "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
       "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
       "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
       "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
      {"create", "close", "destroy", "show", "hide", "center", "set_focus", "set_size", "set_min_size",
       "set_max_size", "set_position", "set_title", "set_resizable", "set_maximizable", "set_minimizable",
       "set_closable", "set_decorations", "set_always_on_top", "set_fullscreen", "set_icon", "set_skip_taskbar",
       "maximize", "unmaximize", "minimize", "unminimize", "toggle_maximize", "start_dragging",
       "request_user_attention", "set_cursor_visible", "set_cursor_position", "set_theme"});
  add("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
      {"create_webview", "create_webview_window", "webview_close", "set_webview_size", "set_webview_position",
       "set_webview_focus", "set_webview_zoom", "reparent", "clear_all_browsing_data"});
  add("app",
      {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
       "register_listener", "remove_listener"},
      {"app_show", "app_hide", "default_window_icon", "set_app_theme", "fetch_data_store_identifiers",
       "remove_data_store"});
  add("image", {"new", "from_bytes", "from_path", "rgba", "size"}, {});
  add("resources", {"close"}, {});
  add("menu",
      {"new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
       "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked",
       "set_icon", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
       "set_as_help_menu_for_nsapp"},
      {});
  add("tray",
      {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
       "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
      {});
  add("shell", {"open"}, {"execute", "spawn", "kill", "stdin_write"});
  return m;
}

namespace {
// The core plugins whose default sets "core:default" groups, in this order.
constexpr std::string_view kCoreDefaultOrder[] = {"path", "event", "window", "webview", "app",
                                                  "image", "resources", "menu", "tray"};
}  // namespace

// Turns each permission into plugin commands and files a copy of the capability's grant under
// every resulting key. The first error ends the work, and the part of the table built so far is
// dropped.
Result<CapabilityTable> resolve_capabilities(const std::vector<PluginManifest>& manifests,
                                             const std::vector<Capability>& capabilities) {
  std::map<std::string, const PluginManifest*, std::less<>> by_id;
  // Pointers into the caller's manifests, used only during this call. If an id occurs twice, the
  // later manifest replaces the earlier.
  for (const auto& m : manifests) by_id[m.id] = &m;
  const std::set<std::string_view> core(std::begin(kCoreDefaultOrder), std::end(kCoreDefaultOrder));

  // Permission identifier -> (plugin, commands, allow?).
  struct Resolved {
    std::string plugin;
    std::vector<std::string> commands;
    bool allow = true;
  };
  const auto resolve = [&](std::string_view permission) -> Result<std::vector<Resolved>> {
    // Handled ahead of the general form: with "core:" taken off, "default" has no colon left and
    // would be refused as malformed.
    if (permission == "core:default") {
      std::vector<Resolved> out;
      for (const auto id : kCoreDefaultOrder) {
        const auto it = by_id.find(id);
        if (it == by_id.end()) return AgentError::config("no manifest for plugin " + std::string(id));
        out.push_back({it->second->id, it->second->default_set, true});
      }
      return out;
    }
    std::string_view rest = permission;
    if (rest.starts_with("core:")) rest.remove_prefix(5);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return AgentError::config("bad permission: " + std::string(permission));
    // For "core:window:default" and "shell:allow-open" the prefix agrees with the kind of plugin,
    // so they pass the next check; "window:default" and "core:shell:default" are refused.
    const std::string_view plugin = rest.substr(0, colon), name = rest.substr(colon + 1);
    // Core plugins are addressed with the "core:" prefix, other plugins without it.
    if (permission.starts_with("core:") != core.contains(plugin)) {
      return AgentError::config("unknown permission: " + std::string(permission));
    }
    const auto it = by_id.find(plugin);
    if (it == by_id.end()) return AgentError::config("unknown permission: " + std::string(permission));
    const PluginManifest& m = *it->second;
    if (name == "default") return std::vector<Resolved>{{m.id, m.default_set, true}};
    // For "core:window:allow-set-size", name is "allow-set-size" and the loop stops at the command
    // set_size, giving that one command as allowed.
    for (const auto& command : m.commands) {
      if (name == "allow-" + permission_name(command)) return std::vector<Resolved>{{m.id, {command}, true}};
      if (name == "deny-" + permission_name(command)) return std::vector<Resolved>{{m.id, {command}, false}};
    }
    return AgentError::config("unknown permission: " + std::string(permission));
  };

  CapabilityTable table;
  for (const auto& cap : capabilities) {
    CommandGrant grant;
    grant.context = cap.context;
    for (const auto& w : cap.windows) {
      auto pattern = WindowPattern::parse(w);
      if (!pattern) return std::move(pattern).error();
      grant.windows.push_back(std::move(pattern).value());
    }
    for (const auto& permission : cap.permissions) {
      auto resolved = resolve(permission);
      if (!resolved) return std::move(resolved).error();
      for (const auto& r : *resolved) {
        for (const auto& command : r.commands) {
          auto& target = r.allow ? table.allowed : table.denied;
          // Several permissions may cover the same command; each then appends its own grant, and
          // allows needs only one that fits. A typical key is "plugin:window|title".
          target["plugin:" + r.plugin + "|" + command].push_back(grant);
        }
      }
    }
  }
  return table;
}

// The API origin is the one address besides the page's own that connect-src permits; trailing
// slashes come off before it is appended.
std::string base_content_security_policy() {
  return "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
         "connect-src 'self' " +
         std::string(strip_trailing_slashes(build::kDefaultApiOrigin));
}

// Two steps depend on order: the version is set before package copies it, and the manifests are in
// place before the capabilities are resolved against them.
Result<Context> generated_context(const EmbeddedAssets& assets) {
  Context ctx;
  ctx.product_name = build::kDisplayName;
  auto version = SemVer::parse(build::kVersion);
  if (!version) return std::move(version).error();
  ctx.version = *version;
  ctx.identifier = "local.pelmor.agent";

  // The label has to fit the window pattern of main_capability below, or the page in this window
  // would be granted no command.
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = build::kDisplayName;
  main.width = 460;
  main.height = 640;
  main.resizable = false;
  ctx.windows.push_back(main);

  ctx.csp = base_content_security_policy();
  ctx.assets.assign(assets.assets.begin(), assets.assets.end());
  for (const auto h : assets.global_hashes) ctx.global_script_hashes.emplace_back(h);
  for (const auto& page : assets.page_hashes) {
    // Indexing creates the entry, so a listed page without hashes still gets an empty list.
    auto& list = ctx.page_script_hashes[std::string(page.key)];
    for (const auto h : page.hashes) list.emplace_back(h);
  }

  const auto icon = embedded_icon_rgba();
  // The size is stated here and not read from the data, so the two must agree: 32 * 32 pixels at 4
  // bytes each make 4096 bytes.
  ctx.default_icon = Icon{32, 32, {icon.begin(), icon.end()}};
  ctx.package = PackageInfo{build::kDisplayName, "Pelmor Agent \u2014 desktop client core", build::kPackageName,
                            ctx.version};
  ctx.page_scripts = {std::string(core_page_api_script()), std::string(link_plugin_page_script())};

  ctx.manifests = shell_manifests();
  Capability main_capability;
  main_capability.identifier = "main-capability";
  main_capability.context = ExecutionContext::Local;
  main_capability.windows = {"main"};
  // "core:default" already takes in the four core defaults named after it; their commands get a
  // second equal grant, which changes nothing in allows. Of the shell plugin only open is granted.
  main_capability.permissions = {"core:default",         "core:app:default",    "core:event:default",
                                 "core:webview:default", "core:window:default", "shell:allow-open"};
  auto table = resolve_capabilities(ctx.manifests, {main_capability});
  if (!table) return std::move(table).error();
  ctx.capabilities = std::move(table).value();

  ctx.dev_url = "http://localhost:1420";
  // Parsed just as a check: the text itself stays in dev_url, and an address that does not parse
  // stops the context from being built.
  if (const auto dev = boost::urls::parse_absolute_uri(ctx.dev_url); !dev) {
    return AgentError::config("bad development address: " + dev.error().message());
  }
  ctx.frontend_dist = "../web";
  ctx.license = "Proprietary";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                      "icons/icon.ico"};
  return ctx;
}

}  // namespace pelmor::shell
