/*
 * Decides which addresses a page may hand to the desktop, and wires that check into a command and
 * a click handler. The page script turns a click on an external link into the plugin's open
 * command; the command validates its arguments, passes the address through open_address_allowed,
 * then starts the default opener. The script's own scheme test only picks the links to take over,
 * while the check on this side decides for each call, including calls made without the script.
 */
#include "shell/link_plugin.hpp"

#include <array>

#include "shell/app.hpp"
#include "shell/opener.hpp"

namespace pelmor::shell {

namespace {

// ASCII only and independent of the locale, so a byte of a UTF-8 sequence never counts as a word
// character.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool open_address_allowed(std::string_view address) {
  if (address.size() > kMaxOpenAddress) return false;
  static constexpr std::array<std::string_view, 4> kSchemes = {"mailto:", "tel:", "http://", "https://"};
  for (const std::string_view scheme : kSchemes) {
    if (!address.starts_with(scheme)) continue;
    // The pattern's tail "\w+.+" needs one word character and then any one character that is not
    // a line break ('.' matches neither LF nor CR); whatever follows is free.
    const std::string_view rest = address.substr(scheme.size());
    return rest.size() >= 2 && word_char(rest[0]) && rest[1] != '\n' && rest[1] != '\r';
  }
  return false;
}

Plugin link_plugin() {
  return Plugin{"shell", [](PluginCall& call) {
                  // False means the command is not handled and no reply was made. Each path that
                  // returns true has replied exactly once.
                  if (call.command != "open") return false;
                  const json::Value* path = call.args.bytes ? nullptr : call.args.value.find("path");
                  if (path == nullptr || !path->is_string()) {
                    call.reply.reject("invalid args `path` for command `open`: expected a string");
                    return true;
                  }
                  // An explicit null counts as absent; other values are refused, not ignored.
                  if (const json::Value* with = call.args.value.find("with"); with != nullptr && !with->is_null()) {
                    call.reply.reject("opening with a chosen program is not allowed");
                    return true;
                  }
                  const std::string address = path->as_string();
                  if (!open_address_allowed(address)) {
                    call.reply.reject("the address is not allowed: it must match " + std::string(kOpenPattern));
                    return true;
                  }
                  if (auto r = open_with_default_opener(address); !r) {
                    call.reply.reject("failed to open: " + r.error().display());
                    return true;
                  }
                  call.reply.resolve_null();
                  return true;
                }};
}

// Needs window.__PELMOR__ with its core in place first, and does nothing if api.shell exists, so a
// second run adds no second listener. The loop climbs from the clicked element to the enclosing
// link, because a click may land on a span or image inside it.
std::string_view link_plugin_page_script() {
  return R"JS((function () {
  'use strict';
  var api = window.__PELMOR__;
  if (!api || !api.core || api.shell) return;
  function open(path) { return api.core.invoke('plugin:shell|open', { path: path }); }
  api.shell = Object.freeze({ open: open });
  var schemes = ['http://', 'https://', 'mailto:', 'tel:'];
  document.addEventListener('click', function (event) {
    var target = event.target;
    while (target != null) {
      if (target.matches && target.matches('a')) break;
      target = target.parentElement;
    }
    if (target && target.href && target.target === '_blank' &&
        schemes.some(function (s) { return target.href.startsWith(s); })) {
      open(target.href);
      event.preventDefault();
    }
  });
})();
)JS";
}

}  // namespace pelmor::shell
