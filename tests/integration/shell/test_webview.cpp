// The shell with real WebKit web views under Xvfb: the page's policy, the bridge and its key,
// capabilities, the viewer window, the link plugin, close requests and the tray's handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/shell_harness.hpp"
#include "lib.hpp"
#include "logging/log.hpp"
#include "session/manager.hpp"
#include "shell/app.hpp"
#include "shell/link_plugin.hpp"
#include "shell/scheme.hpp"
#include "shell/tray.hpp"
#include "tray_runtime.hpp"

namespace pelmor {
namespace {

using namespace test;
using nlohmann::json;

// Used twice: as the script of the index page, and as the text whose hash the tampered page is
// given. It leaves two traces, a global and the title, so a test can tell whether it ran.
const std::string kScript = "window.__ran = true; document.title = 'ran';";

// The unusual colour is a probe: if the computed style reports rgb(1, 2, 3), the inline style
// sheet was applied under the policy.
std::string index_page() { return page_html("#p { color: rgb(1, 2, 3); }", "<p id=\"p\">styled</p>", kScript); }

// One link for each case of the link plugin. "inner" sits inside an anchor, so a click on it has
// to be traced up to the enclosing link. "stay" has no target and its handler cancels the click,
// so the page does not navigate; "none" has no address at all.
std::string links_page() {
  return page_html("", R"(<a id="https" href="https://pelmor.example/signup" target="_blank" rel="noopener">s</a>
<a id="mailto" href="mailto:help@pelmor.example" target="_blank">m</a>
<a id="tel" href="tel:05551234567" target="_blank">t</a>
<a id="nested" href="https://pelmor.example/pro" target="_blank"><span id="inner">pro</span></a>
<a id="ftp" href="ftp://pelmor.example/file" target="_blank">f</a>
<a id="stay" href="https://pelmor.example/same">same</a>
<a id="none" target="_blank">no address</a>)",
                   "document.getElementById('stay').addEventListener('click', function (e) { e.preventDefault(); });");
}

std::vector<TestPage> test_pages() {
  std::string tampered = index_page();
  // Replaces the five characters 'ran', quotes included, with 'ran!'. The page now carries a
  // script one character longer than kScript, while the third field still names kScript as the
  // text to hash.
  tampered.replace(tampered.find("'ran'"), 5, "'ran!'");
  return {{"/index.html", index_page(), ""}, {"/tampered.html", tampered, kScript}, {"/links.html", links_page(), ""}};
}

// Calls through the page API; {"ok":..., "value"|"error": ...}.
json invoke(WebKitWebView* view, const std::string& command, const std::string& args = "{}") {
  // Takes the view as a parameter because the tests that run a second app call it with that app's
  // window. `args` is JavaScript source, while the command name is quoted and escaped by dump(). A
  // refusal by the shell arrives as {"ok": false}; r.ok is false only when the script itself
  // failed.
  const JsResult r = run_js(view, "try { return { ok: true, value: await window.__PELMOR__.core.invoke(" +
                                      json(command).dump() + ", " + args +
                                      ") }; } catch (e) { return { ok: false, error: e }; }");
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? json::parse(r.json) : json();
}

json rejected(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
json resolved(const json& value) { return json{{"ok", true}, {"value", value}}; }

shell::ShellSettings test_settings() {
  shell::ShellSettings s;
  s.ephemeral_web_data = true;
  return s;
}

// The same wiring for the suite's app and for the apps that run_agent_app() builds, so both behave
// alike. run_agent_app() calls settings() again to put its own in place of these.
shell::AppBuilder agent_builder() {
  shell::AppBuilder b;
  b.plugin(shell::link_plugin())
      .manage(make_session_manager())
      .invoke_handler(invoke_handler_shim)
      .on_window_event(hide_on_close)
      .settings(test_settings());
  return b;
}

// The app, its main window, the opener and the server are shared by all tests of the suite, while
// SetUp() restores the page and the site address before each one. Whatever else a test changes,
// such as hiding the window, it has to undo itself or the next test inherits it.
class ShellWebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_test_environment();
    // Set before log::install() so the logger starts with them. Tests search the output for
    // literal text, which colour codes would break up, and the filter lets the tray's debug lines
    // through.
    setenv("PELMOR_LOG", "info,pelmor_agent::tray_runtime=debug", 1);
    setenv("NO_COLOR", "1", 1);
    log::install();
    opener_ = new RecordingOpener();
    server_ = new LocalHttpServer("<!doctype html><title>remote</title><p>remote page</p>");
    auto built = agent_builder().build(context_with_pages(test_pages()));
    ASSERT_TRUE(built.ok()) << built.error().display();
    // The app stays alive after the suite: release() gives up ownership and the teardown frees
    // just the opener and the server.
    app_ = built.value().release();
    auto main = app_->create_window(app_->context().windows.at(0));
    ASSERT_TRUE(main.ok()) << main.error().display();
    main_ = *main;
  }

  static void TearDownTestSuite() {
    delete opener_;
    delete server_;
  }

  void SetUp() override {
    // Set again for each test because the viewer test changes it. The trailing slash is part of
    // the setup: the viewer test expects origin + "/connect", with a single slash.
    setenv("PELMOR_SITE_URL", (server_->origin() + "/").c_str(), 1);
    load("index.html");
  }

  static void load(const std::string& path) {
    // Loading the address again makes a new document even if the window already shows it, which
    // the nonce test depends on. A failed ASSERT leaves this function only, not the test that
    // called it.
    main_->load(shell::app_url(path));
    ASSERT_TRUE(wait_loaded(main_->web_view(), shell::app_url(path)));
  }

  static WebKitWebView* view() { return main_->web_view(); }

  static shell::App* app_;
  // Owned by the app, not by the fixture; get_window("main") returns this same pointer.
  static shell::Window* main_;
  static RecordingOpener* opener_;
  static LocalHttpServer* server_;
};

shell::App* ShellWebView::app_ = nullptr;
shell::Window* ShellWebView::main_ = nullptr;
RecordingOpener* ShellWebView::opener_ = nullptr;
LocalHttpServer* ShellWebView::server_ = nullptr;

// The policy the document runs under, as its first violation reports it: an injected inline script
// without a hash is refused.
json document_policy(WebKitWebView* view) {
  // The listener has to be in place before the script is appended, or the violation could pass
  // unheard. The promise resolves only through a violation: if the policy allowed the script, it
  // would stay pending. `injected` is read when the event arrives and shows whether the script ran
  // all the same.
  const JsResult r = run_js(view, R"(return await new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve({
          policy: e.originalPolicy, directive: e.effectiveDirective, injected: window.__injected === true }),
        { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true';
      document.body.appendChild(s);
    }))");
  EXPECT_TRUE(r.ok) << r.error;
  return r.ok ? json::parse(r.json) : json();
}

TEST_F(ShellWebView, ServesThePageWithItsPolicyAndAFreshNonce) {
  EXPECT_EQ(run_js(view(), "return window.__ran === true").json, "true");
  EXPECT_EQ(run_js(view(), "return getComputedStyle(document.getElementById('p')).color").json, "\"rgb(1, 2, 3)\"");
  // A secure context: the page may use the clipboard.
  EXPECT_EQ(run_js(view(), "return window.isSecureContext && !!navigator.clipboard").json, "true");
  const json first = document_policy(view());
  EXPECT_EQ(first["directive"], "script-src-elem");
  EXPECT_EQ(first["injected"], false);
  const std::string policy = first["policy"].get<std::string>();
  // Read through the nonce property, since browsers hide the value from the attribute once the
  // element is in the document.
  const std::string nonce = json::parse(run_js(view(), "return document.querySelector('style').nonce").json);
  ASSERT_FALSE(nonce.empty());
  const std::string hash = app_->context().page_script_hashes.at("/index.html").at(0);
  // Built from parts so that each addition is checked in its place: the nonce of this load closes
  // style-src, the hash of the page's script closes script-src, and everything from connect-src on
  // is taken unchanged from the base policy.
  EXPECT_EQ(policy, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-" + nonce +
                        "'; script-src 'self' " + hash + "; " +
                        shell::base_content_security_policy().substr(
                            shell::base_content_security_policy().find("connect-src")));

  load("index.html");
  const json second = document_policy(view());
  EXPECT_NE(first["policy"], second["policy"]);  // another nonce for every load
  const std::string nonce2 = json::parse(run_js(view(), "return document.querySelector('style').nonce").json);
  EXPECT_NE(nonce, nonce2);
  // The nonce in the markup and the one in the policy must come from the same load, otherwise the
  // page's own style would be refused.
  EXPECT_NE(second["policy"].get<std::string>().find("'nonce-" + nonce2 + "'"), std::string::npos);
}

TEST_F(ShellWebView, AScriptThatDiffersFromTheHashedOneDoesNotRun) {
  load("tampered.html");
  // The original sets window.__ran and the altered script would set it too, so false means that
  // neither ran. The untouched title confirms it.
  EXPECT_EQ(run_js(view(), "return window.__ran === true").json, "false");
  EXPECT_EQ(run_js(view(), "return document.title").json, "\"test\"");
  // The style still applies through its nonce.
  EXPECT_EQ(run_js(view(), "return getComputedStyle(document.getElementById('p')).color").json, "\"rgb(1, 2, 3)\"");
}

TEST_F(ShellWebView, BridgeCallsNeedTheKey) {
  // Talks to the message handler directly, past the page API, so the key can be left out or made
  // up. The handler answers with JSON text, hence the JSON.parse in the page.
  const auto post = [](const std::string& message) {
    const JsResult r = run_js(view(), "return JSON.parse(await window.webkit.messageHandlers.pelmor.postMessage(" +
                                          message + "))");
    EXPECT_TRUE(r.ok) << r.error;
    return json::parse(r.json);
  };
  // A message without a key member is malformed; one with a wrong key is well formed but refused.
  // The two texts keep these cases apart.
  EXPECT_EQ(post(R"({cmd: 'list_monitors', payload: 'json', args: '{}'})"),
            (json{{"ok", false}, {"error", "call refused: malformed bridge call"}}));
  EXPECT_EQ(post(R"({cmd: 'list_monitors', key: '', payload: 'json', args: '{}'})"),
            (json{{"ok", false}, {"error", "call refused: invalid invoke key"}}));
  EXPECT_EQ(post(R"({cmd: 'list_monitors', key: 'aaaaaaaaaaaaaaaaaaaa', payload: 'json', args: '{}'})"),
            (json{{"ok", false}, {"error", "call refused: invalid invoke key"}}));
  // Through the page API the call carries the key and reaches the registry.
  EXPECT_EQ(invoke(view(), "list_monitors"), resolved(json::parse(screen_monitors_json())));
  // An unknown name gets the registry's own answer, which shows that the call passed the key check
  // first.
  EXPECT_EQ(invoke(view(), "no_such_command"), rejected("Command no_such_command not found"));
  // Only the page API is visible to the page; the key stays in the bridge's closure.
  EXPECT_EQ(run_js(view(), "return Object.keys(window).filter(k => k.indexOf('PELMOR') >= 0)").json,
            "[\"__PELMOR__\"]");
  EXPECT_EQ(run_js(view(), "return Object.keys(window.__PELMOR__).sort()").json, "[\"core\",\"shell\"]");
}

TEST_F(ShellWebView, PluginQueriesAreAllowedAndWindowChangesRefused) {
  // inner_size answers in physical pixels while the window is laid out in logical ones: at a scale
  // factor of 2 the 460 x 640 window reports 920 x 1280.
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(main_->gtk_window()));
  EXPECT_EQ(invoke(view(), "plugin:window|inner_size"), resolved({{"width", 460 * s}, {"height", 640 * s}}));
  EXPECT_EQ(invoke(view(), "plugin:window|is_resizable"), resolved(false));
  EXPECT_EQ(invoke(view(), "plugin:window|title"), resolved("Pelmor Agent"));
  EXPECT_EQ(invoke(view(), "plugin:window|get_all_windows")["ok"], true);
  EXPECT_EQ(invoke(view(), "plugin:app|version"), resolved("0.2.8"));
  EXPECT_EQ(invoke(view(), "plugin:app|identifier"), resolved("local.pelmor.agent"));
  EXPECT_EQ(invoke(view(), "plugin:window|monitor_from_point", R"({x: 10, y: 10})")["ok"], true);
  // Numbers that do not fit a screen coordinate are refused, not cast.
  for (const char* args : {R"({x: 1e300, y: 0})", R"({x: 0, y: -3e9})"}) {
    // 1e300 is finite as a double and -3e9 lies below the 32-bit minimum of -2147483648; neither
    // fits an int, and converting such a value would be undefined behaviour in C++.
    EXPECT_EQ(invoke(view(), "plugin:window|monitor_from_point", args),
              rejected("invalid args for command `monitor_from_point`: x and y must be finite screen coordinates"))
        << args;
  }

  EXPECT_EQ(invoke(view(), "plugin:window|set_size", R"({size: {width: 800, height: 600}})"),
            rejected("plugin:window|set_size not allowed on window \"main\""));
  EXPECT_EQ(invoke(view(), "plugin:window|set_title", R"({value: "x"})"),
            rejected("plugin:window|set_title not allowed on window \"main\""));
  EXPECT_EQ(invoke(view(), "plugin:shell|execute", R"({program: "sh", args: ["-c", "true"]})"),
            rejected("plugin:shell|execute not allowed on window \"main\""));
  // A plugin that does not exist gets the same answer as one that is forbidden, so the caller
  // learns nothing about which plugins there are.
  EXPECT_EQ(invoke(view(), "plugin:nothing|at_all"), rejected("plugin:nothing|at_all not allowed on window \"main\""));
  EXPECT_EQ(invoke(view(), "plugin:event|listen"), rejected("plugin:event|listen is not supported by this shell"));
  // Nothing changed.
  EXPECT_EQ(invoke(view(), "plugin:window|inner_size"), resolved({{"width", 460 * s}, {"height", 640 * s}}));
  // Asked of the window itself and not through the bridge, so the refused set_title is checked
  // independently of the plugin's answers.
  EXPECT_EQ(main_->title(), "Pelmor Agent");
}

TEST_F(ShellWebView, TheViewerWindowShowsTheSiteWithoutABridge) {
  EXPECT_EQ(invoke(view(), "open_viewer", R"({pelmorId: 5})"),
            rejected("invalid args `pelmorId` for command `open_viewer`: invalid type: integer `5`, expected a string at line 1 column 13"));
  // Arguments are read before any window is made, so a bad call leaves nothing behind. This must
  // come before the first successful open_viewer, because the viewer is never destroyed
  // afterwards.
  EXPECT_EQ(app_->get_window("viewer"), nullptr);

  EXPECT_EQ(invoke(view(), "open_viewer", R"({pelmorId: "123456789"})"), resolved(nullptr));
  shell::Window* viewer = app_->get_window("viewer");
  ASSERT_NE(viewer, nullptr);
  const std::string want = server_->origin() + "/connect?id=123456789";
  ASSERT_TRUE(wait_loaded(viewer->web_view(), want));
  EXPECT_EQ(viewer->uri(), want);
  EXPECT_EQ(viewer->title(), "Pelmor \u2014 Ba\u011flan");
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(viewer->gtk_window()));
  EXPECT_EQ(viewer->inner_size().width, 1280 * s);
  EXPECT_EQ(viewer->inner_size().height, 800 * s);
  EXPECT_TRUE(viewer->is_visible());
  // The main page finds all three of these or reaches them through its API; the viewer shows a
  // site and must have none of them.
  EXPECT_EQ(run_js(viewer->web_view(), "return typeof window.__PELMOR__ + ' ' + typeof window.__PELMOR_IPC__ + ' ' + "
                                        "!!(window.webkit && window.webkit.messageHandlers && "
                                        "window.webkit.messageHandlers.pelmor)")
                .json,
            "\"undefined undefined false\"");

  // A second call only brings the open viewer forward; its page stays.
  EXPECT_EQ(invoke(view(), "open_viewer", R"({pelmorId: "987654321"})"), resolved(nullptr));
  EXPECT_EQ(invoke(view(), "open_viewer", R"({pelmorId: null})"), resolved(nullptr));
  // Nothing is expected to happen, so there is no condition to wait for. The pause gives an
  // unwanted navigation time to start before the address is compared.
  pump_for(300ms);
  EXPECT_EQ(viewer->uri(), want);
  EXPECT_EQ(std::count(server_->paths().begin(), server_->paths().end(), "/connect?id=123456789"), 1);

  // Closing hides it; it is not destroyed, and open_viewer finds it again.
  gtk_window_close(viewer->gtk_window());
  // gtk_window_close() only queues the close request; the loop has to run before the window is
  // hidden.
  ASSERT_TRUE(pump_until([&] { return !viewer->is_visible(); }));
  // The same pointer as before the close: the window was hidden and kept, so the page in it is
  // kept too.
  EXPECT_EQ(app_->get_window("viewer"), viewer);
  EXPECT_EQ(invoke(view(), "open_viewer", "{}"), resolved(nullptr));
  EXPECT_TRUE(pump_until([&] { return viewer->is_visible(); }));

  setenv("PELMOR_SITE_URL", "", 1);
  // The address is read on each call and not once at start, so the changed variable takes effect
  // at once, even though a viewer window already exists. SetUp() restores it for the next test.
  const json bad = invoke(view(), "open_viewer", R"({pelmorId: "123456789"})");
  EXPECT_EQ(bad["ok"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("bad viewer url: ")) << bad;
}

TEST_F(ShellWebView, ARemotePageInTheMainWindowGetsNoPageApiAndNoCalls) {
  main_->load(server_->origin() + "/remote");
  ASSERT_TRUE(wait_loaded(view(), server_->origin()));
  EXPECT_EQ(run_js(view(), "return typeof window.__PELMOR__").json, "\"undefined\"");
  // The message handler can be reached from a remote page too, so it is the key check that refuses
  // the call.
  const JsResult r = run_js(view(), R"(return JSON.parse(await window.webkit.messageHandlers.pelmor.postMessage(
      {cmd: 'get_pelmor_id', key: '', payload: 'json', args: '{}'})))");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::parse(r.json), (json{{"ok", false}, {"error", "call refused: invalid invoke key"}}));
}

TEST_F(ShellWebView, TheLinkPluginOpensWebMailAndPhoneLinksOnly) {
  load("links.html");
  // The opener's list grows over the whole suite, so this test compares differences from here on.
  const std::size_t before = opener_->calls().size();
  for (const char* id : {"https", "mailto", "tel", "inner", "ftp", "stay", "none"}) {
    const JsResult r = run_js(view(), std::string("document.getElementById('") + id + "').click(); return true");
    ASSERT_TRUE(r.ok) << id << ": " << r.error;
  }
  // Seven clicks, four openings: https, mailto, tel and the link around "inner". The ftp link, the
  // cancelled one and the one without an address must add nothing.
  ASSERT_TRUE(pump_until([&] { return opener_->calls().size() >= before + 4; }));
  // Reaching four does not rule out a fifth that is still on its way; the pause lets it arrive
  // before the exact count is checked.
  pump_for(500ms);
  const auto calls = opener_->calls();
  ASSERT_EQ(calls.size(), before + 4);
  // Each link starts an opener process of its own, and they finish in any order.
  EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
              ::testing::UnorderedElementsAre("https://pelmor.example/signup", "mailto:help@pelmor.example",
                                              "tel:05551234567", "https://pelmor.example/pro"));
  EXPECT_TRUE(main_->uri().ends_with("/links.html"));  // the page itself did not navigate

  EXPECT_EQ(invoke(view(), "plugin:shell|open", R"({path: "https://pelmor.example/help"})"), resolved(nullptr));
  const std::string refused = "the address is not allowed: it must match " + std::string(shell::kOpenPattern);
  for (const char* path : {"file:///etc/passwd", "ftp://pelmor.example", "javascript:alert(1)", "https://", "/bin/sh"}) {
    EXPECT_EQ(invoke(view(), "plugin:shell|open", json{{"path", path}}.dump()), rejected(refused)) << path;
  }
  EXPECT_EQ(invoke(view(), "plugin:shell|open", R"({path: "https://pelmor.example", with: "firefox"})"),
            rejected("opening with a chosen program is not allowed"));
  // One more than after the clicks: the five refused paths and the call that names a program must
  // not have started anything.
  ASSERT_TRUE(pump_until([&] { return opener_->calls().size() == before + 5; }));
  pump_for(300ms);
  EXPECT_EQ(opener_->calls().size(), before + 5);
  EXPECT_EQ(opener_->calls().back(), "https://pelmor.example/help");
}

TEST_F(ShellWebView, TheMainWindowHasItsSizeAndHidesOnClose) {
  EXPECT_FALSE(gtk_window_get_resizable(main_->gtk_window()));
  int w = 0, h = 0;
  // GTK gives this size in logical pixels, so unlike inner_size it needs no scale factor.
  gtk_window_get_size(main_->gtk_window(), &w, &h);
  EXPECT_EQ(w, 460);
  EXPECT_EQ(h, 640);
  gtk_window_close(main_->gtk_window());
  ASSERT_TRUE(pump_until([&] { return !main_->is_visible(); }));
  pump_for(200ms);
  EXPECT_EQ(app_->get_window("main"), main_);
  EXPECT_EQ(run_js(view(), "return window.__ran === true").json, "true");  // the page lives on
  // The window is shared by the suite and was hidden above, so it is shown again for the tests
  // that follow.
  main_->show();
}

TEST_F(ShellWebView, TrayEntriesBringTheMainWindowBack) {
  StdoutCapture out;
  ASSERT_TRUE(install_tray(*app_).ok());
  // install_tray() leaves the icon in the app's managed state, which is where the other tests look
  // for it as well. A null result there means that no tray was installed.
  auto tray = app_->try_state<shell::TrayIcon>();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->id(), "pelmor-tray");

  main_->hide();
  // activate() stands in for a click on a row and returns whether the row could be chosen; an
  // unknown ID gives false, just like a disabled row.
  ASSERT_TRUE(tray->activate("settings"));
  EXPECT_TRUE(pump_until([&] { return main_->is_visible(); }));
  ASSERT_TRUE(tray->activate("settings"));  // already shown: only focused
  EXPECT_TRUE(main_->is_visible());
  EXPECT_FALSE(tray->activate("active_connection"));  // disabled rows cannot be chosen
  EXPECT_FALSE(tray->activate("device_status"));
  EXPECT_FALSE(tray->activate("nothing"));
  // Calls the handler directly, past the check for disabled rows, to show that it ignores these
  // IDs too and does not log them.
  on_tray_menu_event(*app_, "device_status");
  on_tray_menu_event(*app_, "nothing");
  const std::string log = out.text();
  const std::string line = "tray menu action routed to main window other=OpenSettingsWindow\n";
  std::size_t count = 0;
  // Steps on by one character after each hit and counts every occurrence. Two are expected, one
  // for each activation of "settings", as the second is routed even though the window is already
  // visible.
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;
  EXPECT_EQ(log.find("device_status"), std::string::npos);
}

// A whole run of the loop with the agent's own start-up hook.
int run_agent_app(shell::ShellSettings settings, std::function<void(shell::App&)> then) {
  shell::AppBuilder builder = agent_builder();
  builder.settings(std::move(settings)).setup([then](shell::App& app) -> Result<void> {
    auto r = app_setup(app);
    // After the hook has returned, from the running loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      // The pair was allocated when the source was added and carries a copy of `then`, so it
      // outlives the setup hook. GLib calls the destroy function below after G_SOURCE_REMOVE, and
      // that is the one place where the pair is freed.
      auto* job = static_cast<std::pair<shell::App*, std::function<void(shell::App&)>>*>(p);
      job->second(*job->first);
      return G_SOURCE_REMOVE;
    }, new std::pair<shell::App*, std::function<void(shell::App&)>>(&app, then), [](gpointer p) {
      delete static_cast<std::pair<shell::App*, std::function<void(shell::App&)>>*>(p);
    });
    // The outcome of app_setup() is passed on unchanged, so scheduling the job does not hide a
    // failed start-up.
    return r;
  });
  auto built = builder.build(context_with_pages(test_pages()));
  EXPECT_TRUE(built.ok());
  // Blocks until the app exits and returns its exit code. `built` still owns this app, so it is
  // destroyed on return, unlike the app of the suite.
  return (*built)->run_loop();
}

TEST_F(ShellWebView, QuitFromTheTrayEndsTheLoopWithZero) {
  StdoutCapture out;
  const int code = run_agent_app(test_settings(), [](shell::App& app) {
    auto tray = app.try_state<shell::TrayIcon>();
    ASSERT_NE(tray, nullptr);
    ASSERT_NE(app.get_window("main"), nullptr);
    app.get_window("main")->hide();  // quit works with the window hidden too
    // Goes through the same path as a click on the tray's quit row; it ends the loop, so
    // run_agent_app() returns.
    EXPECT_TRUE(tray->activate("quit"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.text().find("tray install failed"), std::string::npos);
}

TEST_F(ShellWebView, AFailedTrayLeavesTheWindowAndCommandsWorking) {
  shell::ShellSettings settings = test_settings();
  // A library name that cannot be loaded makes the tray fail on any machine, whether or not an
  // indicator library is installed.
  settings.tray_libraries = {"libpelmor-no-such-indicator.so.1"};
  StdoutCapture out;
  const int code = run_agent_app(settings, [](shell::App& app) {
    EXPECT_EQ(app.try_state<shell::TrayIcon>(), nullptr);
    shell::Window* main = app.get_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->is_visible());
    // This runs inside a callback of the running loop and pumps that loop again while it waits.
    // GLib does not dispatch a source that is already being dispatched, so the job is not started
    // a second time.
    ASSERT_TRUE(wait_loaded(main->web_view(), shell::app_url("index.html")));
    EXPECT_EQ(invoke(main->web_view(), "list_monitors"), resolved(json::parse(screen_monitors_json())));
    // A code other than 0, so the check below proves that this value came through the loop and was
    // not just the result of a normal quit.
    EXPECT_TRUE(app.exit(3).ok());
  });
  EXPECT_EQ(code, 3);
  const std::string log = out.text();
  // The match stops at the opening bracket because the loader's message behind it may differ
  // between systems.
  EXPECT_NE(log.find(" WARN tray install failed (continuing without tray) error=no indicator library could be loaded ("),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace pelmor
