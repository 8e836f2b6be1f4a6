#pragma once
// The fixed description of the desktop application that the shell needs before it shows anything:
// identity, the configured windows, the content-security policy, the embedded page and its script
// hashes, the default icon, package information, the page scripts and the capability table.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/embedded.hpp"

namespace pelmor::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static Result<SemVer> parse(std::string_view text);
  std::string text() const;
};

// One window. `url` is an application path ("index.html") served by the shell's own scheme, or,
// with `external`, an absolute address of a remote page (such a window gets no bridge and no scripts).
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  bool external = false;
  std::string title;  // empty: the shell's own title
  int width = 800, height = 600;  // inner size, logical pixels
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool closable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool create_at_start = true;
};

struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, 4 bytes per pixel
};

struct PackageInfo {
  std::string name, description, package_name;
  SemVer version;
};

// A glob over window labels: '*' any run of characters, '?' one character.
class WindowPattern {
 public:
  static Result<WindowPattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

enum class ExecutionContext { Local, Remote };

// One resolved permission entry for one plugin command.
struct CommandGrant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<WindowPattern> windows;
  std::vector<WindowPattern> webviews;
};

// Every plugin command a page may call, keyed "plugin:<id>|<command>".
struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;

  // Whether a page in window `label` may call `key`; `local` when the page is the application's own.
  bool allows(std::string_view key, std::string_view label, bool local) const;
};

// A plugin's manifest: its commands (each with an allow- and a deny- permission) and default set.
struct PluginManifest {
  std::string id;                         // "window", "shell", ...
  std::vector<std::string> commands;      // every command the plugin has
  std::vector<std::string> default_set;   // the commands its "default" permission allows
};

struct Capability {
  std::string identifier;
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "core:default", "core:window:default", "shell:allow-open"
};

struct Context {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the base policy; serving the page extends it
  std::vector<EmbeddedAsset> assets;
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
  Icon default_icon;
  PackageInfo package;
  std::vector<std::string> page_scripts;  // run in every application page before its own script
  std::vector<PluginManifest> manifests;
  CapabilityTable capabilities;
  // Development and bundle settings: never used by the delivered program.
  std::string dev_url, frontend_dist, license;
  std::vector<std::string> bundle_icons;

  const EmbeddedAsset* asset(std::string_view key) const;
};

// The plugin manifests of the shell's core and of the link-opening plugin.
std::vector<PluginManifest> shell_manifests();

// Resolves capabilities against the manifests. Unknown permissions and bad window patterns fail.
Result<CapabilityTable> resolve_capabilities(const std::vector<PluginManifest>& manifests,
                                             const std::vector<Capability>& capabilities);

// The agent's context, built around the given embedded assets (the build's or a test's).
Result<Context> generated_context(const EmbeddedAssets& assets);

// The policy before the shell adds hashes and the nonce.
std::string base_content_security_policy();

}  // namespace pelmor::shell
