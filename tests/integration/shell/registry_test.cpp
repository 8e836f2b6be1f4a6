// The command registry as the page reaches it: names, argument reading and answers through the real
// bridge, and the store-backed main-thread commands against a real gnome-keyring (or none at all).
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "lib.hpp"
#include "logging/log.hpp"
#include "secure_store.hpp"
#include "session/manager.hpp"
#include "shell/app.hpp"
#include "shell/link_plugin.hpp"
#include "shell/scheme.hpp"

namespace pelmor {
namespace {

using namespace test;
using nlohmann::json;

class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_test_environment();
    log::install();
    shell::AppBuilder builder;
    shell::ShellSettings settings;
    settings.ephemeral_web_data = true;
    builder.plugin(shell::link_plugin())
        .manage(make_session_manager())
        .invoke_handler(invoke_handler_shim)
        .on_window_event(hide_on_close)
        .settings(settings);
    auto built = builder.build(context_with_pages({{"/index.html", page_html("", "<p>registry</p>", "1;"), ""}}));
    ASSERT_TRUE(built.ok()) << built.error().display();
    app_ = built.value().release();
    auto main = app_->create_window(app_->context().windows.at(0));
    ASSERT_TRUE(main.ok());
    view_ = (*main)->web_view();
    ASSERT_TRUE(wait_loaded(view_, shell::app_url("index.html")));
  }

  // Calls through the page API and returns {"ok": bool, "value" | "error": ...}.
  static json call(const std::string& name, const std::string& args_js) {
    const JsResult r = run_js(view_, "try { return { ok: true, value: await window.__PELMOR__.core.invoke(" +
                                         json(name).dump() + ", " + args_js +
                                         ") }; } catch (e) { return { ok: false, error: e }; }");
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? json::parse(r.json) : json();
  }

  static shell::App* app_;
  static WebKitWebView* view_;
};

shell::App* Registry::app_ = nullptr;
WebKitWebView* Registry::view_ = nullptr;

json ok(const json& value) { return {{"ok", true}, {"value", value}}; }
json fail(const std::string& text) { return {{"ok", false}, {"error", text}}; }
json unavailable(const std::string& name) { return fail("internal: " + name + " is not available yet"); }
std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " + key;
}

TEST_F(Registry, NamesArgumentsAndAnswers) {
  struct Case {
    std::string name, args;
    json want;
  } cases[] = {
      // Names match byte for byte.
      {"Open_viewer", "{}", fail("Command Open_viewer not found")},
      {"open_viewer ", "{}", fail("Command open_viewer  not found")},
      {"GET_PELMOR_ID", "{}", fail("Command GET_PELMOR_ID not found")},
      {"get_pelmor", "{}", fail("Command get_pelmor not found")},
      {"pair_device", "{}", fail("Command pair_device not found")},
      // Missing keys, wrong types, null optionals, a byte body.
      {"respond_consent", "{ sessionId: 's' }", fail(missing("respond_consent", "accept"))},
      {"respond_consent", "{ accept: true }", fail(missing("respond_consent", "sessionId"))},
      {"respond_consent", "{ sessionId: 's', accept: 'yes' }",
       fail("invalid args `accept` for command `respond_consent`: invalid type: string \"yes\", expected a boolean at line 1 column 27")},
      {"respond_consent", "{ sessionId: 's', accept: true }", unavailable("respond_consent")},
      {"get_support_code", "{ email: 'e', password: 'p' }", fail(missing("get_support_code", "remember"))},
      {"get_support_code", "{ email: 'e', password: 'p', remember: false }", unavailable("get_support_code")},
      {"set_unattended_password", "{ password: null }", unavailable("set_unattended_password")},
      {"set_unattended_password", "{}", unavailable("set_unattended_password")},
      {"set_unattended_password", "{ password: 12 }",
       fail("invalid args `password` for command `set_unattended_password`: invalid type: integer `12`, expected a "
            "string at line 1 column 13")},
      {"install_update", "{}", fail(missing("install_update", "path"))},
      {"install_update", "new Uint8Array([1, 2, 3])",
       fail("command install_update expected a value for key path but the IPC call used a bytes payload")},
      {"stop_recording", "{ recordingId: ['x'] }",
       fail("invalid args `recordingId` for command `stop_recording`: invalid type: sequence, expected a string at line 1 column 16")},
      {"start_session", "{}", fail(missing("start_session", "params"))},
      {"start_session", "{ params: {} }",
       fail("invalid args `params` for command `start_session`: missing field `sessionId` at line 1 column 11")},
      {"start_recording", "{}", fail(missing("start_recording", "params"))},
      {"record_consent", "{}", fail(missing("record_consent", "response"))},
      {"open_viewer", "{ pelmorId: false }",
       fail("invalid args `pelmorId` for command `open_viewer`: invalid type: boolean `false`, expected a string at line 1 column 13")},
      // Commands without arguments ignore whatever they are given.
      {"stop_session", "{ anything: 1 }", ok({{"kind", "idle"}})},
      {"get_session_status", "new Uint8Array([1])", ok({{"kind", "idle"}})},
      {"get_recording_state", "{}", unavailable("get_recording_state")},
      {"ensure_enrolled", "{}", unavailable("ensure_enrolled")},
      {"auto_support_code", "{}", unavailable("auto_support_code")},
      {"poll_pending_consent", "{}", unavailable("poll_pending_consent")},
      {"download_update", "{}", unavailable("download_update")},
      {"list_monitors", "{ ignored: 1 }", ok(json::parse(screen_monitors_json()))},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args;
}

TEST_F(Registry, CallsOfOneCommandRunAsIndependentTasks) {
  const JsResult r = run_js(view_, R"(
    const calls = [1, 2, 3, 4].map(() => window.__PELMOR__.core.invoke('ensure_enrolled').catch((e) => e));
    return await Promise.all(calls);)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::parse(r.json), json(std::vector<std::string>(4, "internal: ensure_enrolled is not available yet")));
}

TEST_F(Registry, StoreBackedCommandsAgainstTheKeyring) {
  SystemSecretStore store;
  ASSERT_TRUE(store.delete_secret(SecretSlot::PelmorId).ok());
  ASSERT_TRUE(store.delete_secret(SecretSlot::SavedEmail).ok());
  ASSERT_TRUE(store.delete_secret(SecretSlot::SavedPassword).ok());

  EXPECT_EQ(call("get_pelmor_id", "{}"), ok(nullptr));  // null, not an empty text
  EXPECT_EQ(call("has_saved_session", "{}"), ok(false));
  EXPECT_EQ(call("forget_session", "{}"), ok(nullptr));

  ASSERT_TRUE(store.set_string(SecretSlot::PelmorId, "123456789").ok());
  ASSERT_TRUE(store.set_string(SecretSlot::SavedEmail, "").ok());  // any text counts, an empty one too
  ASSERT_TRUE(store.set_string(SecretSlot::SavedPassword, "secret").ok());
  EXPECT_EQ(call("get_pelmor_id", "{ ignored: true }"), ok("123456789"));
  EXPECT_EQ(call("has_saved_session", "{}"), ok(true));

  EXPECT_EQ(call("forget_session", "{}"), ok(nullptr));
  EXPECT_EQ(call("has_saved_session", "{}"), ok(false));
  auto password = store.get_string(SecretSlot::SavedPassword);
  ASSERT_TRUE(password.ok());
  EXPECT_FALSE(password->has_value());
  EXPECT_EQ(call("get_pelmor_id", "{}"), ok("123456789"));  // untouched
}

TEST_F(Registry, StoreUnreachable) {
  const json id = call("get_pelmor_id", "{}");
  EXPECT_EQ(id["ok"], false);
  EXPECT_TRUE(id["error"].get<std::string>().starts_with("key store error: ")) << id;
  EXPECT_EQ(call("has_saved_session", "{}"), ok(false));
  EXPECT_EQ(call("forget_session", "{}"), ok(nullptr));
}

}  // namespace
}  // namespace pelmor
