#pragma once
// Helpers for tests that drive the shell with real web views under Xvfb.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"
#include "support/scratch_dir.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace pelmor::test {

using namespace std::chrono_literals;

// WebKit headless and, when the tests run as root, without its sandbox; the XDG folders (autostart
// entry, web data, tray icon) in a private temporary folder. Call before GTK starts.
void prepare_test_environment();

struct TestPage {
  std::string key;   // "/index.html"
  std::string html;
  // The text the policy's hash is computed from; empty: the page's own inline script.
  std::string hashed_script;
};

// The agent's context with its pages replaced by `pages` (compressed and hashed here).
shell::Context context_with_pages(const std::vector<TestPage>& pages);

// A page with one nonce-carrying style element and one inline script at the end of the body.
std::string page_html(std::string_view style, std::string_view body, std::string_view script);

// "'sha256-<base64>'": the policy source that lets exactly `script` run.
std::string script_hash_source(const std::string& script);

// The text between the page's <script> and </script>.
std::string inline_script(const std::string& html);

// What list_monitors answers on this X screen: the whole screen as one monitor.
std::string screen_monitors_json();

// Runs the default main context until `done` or the timeout; false on timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);
void pump_for(std::chrono::milliseconds duration);

// Waits until the view shows a document whose address starts with `prefix` and is fully loaded.
bool wait_loaded(WebKitWebView* view, std::string_view prefix);

struct JsResult {
  bool ok = false;
  std::string json;   // the value as JSON ("null" for undefined)
  std::string error;  // the exception's message
};

// Runs `body` as an async function in the page and waits for its result.
JsResult run_js(WebKitWebView* view, const std::string& body);

// Captures what the process writes to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string text();

 private:
  int saved_ = -1;
  std::string path_;
  bool restored_ = false;
};

// A plain HTTP server on 127.0.0.1 in the main context: every path answers `body`.
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string body);
  ~LocalHttpServer();
  std::string origin() const;  // "http://127.0.0.1:<port>"
  const std::vector<std::string>& paths() const { return paths_; }

  struct Impl;

 private:
  Impl* impl_;
  std::vector<std::string> paths_;
};

// A directory with an `xdg-open` that records its arguments, placed first on PATH.
class RecordingOpener {
 public:
  RecordingOpener();
  std::vector<std::string> calls() const;

 private:
  testing::ScratchDir dir_;
  std::string log_;
};

}  // namespace pelmor::test
