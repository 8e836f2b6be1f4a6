// The build's own embedded page in the real WebKit window: its hashed script runs under the served
// policy, boots through the bridge and shows what ensure_enrolled answers: the backend's refusal,
// then, after a reload, the identifier of a real enrolment against the test backend and the keyring.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "harness.hpp"
#include "lib.hpp"
#include "logging/log.hpp"
#include "session/manager.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/embedded.hpp"
#include "shell/link_plugin.hpp"
#include "shell/scheme.hpp"
#include "support/test_backend.hpp"

namespace pelmor {
namespace {

using namespace test;
using nlohmann::json;

// What the page shows under the ID once its status line or its ID has been filled in.
json shown_id(WebKitWebView* view) {
  json shown;
  const bool booted = pump_until([&] {
    const JsResult r = run_js(view, R"(return {
        status: document.getElementById('idStatus').textContent,
        id: document.getElementById('pelmorIdValue').textContent,
        idViewHidden: document.getElementById('pelmorIdValue').closest('[hidden]') !== null })");
    if (!r.ok) return false;
    shown = json::parse(r.json);
    return !shown["status"].get<std::string>().empty() || shown["id"] != "\u2014 \u2014 \u2014";
  });
  EXPECT_TRUE(booted) << shown;
  return shown;
}

TEST(PageBoot, TheEmbeddedPageCallsEnsureEnrolledAndShowsItsAnswer) {
  prepare_test_environment();
  log::install();
  testing::TestBackend backend;
  setenv("PELMOR_API_BASE_URL", backend.origin().c_str(), 1);
  backend.route("POST", "/api/devices/enroll",
                {{"status", 409}, {"json", {{"success", false}, {"error", {{"code", "conflict"}, {"message", "try later"}}}}}},
                1);
  backend.route("POST", "/api/agent/sessions/pending-consent",
                {{"json", {{"success", true}, {"data", {{"pending", json::array()}}}}}});
  auto context = shell::generated_context(shell::embedded_assets());
  ASSERT_TRUE(context.ok()) << context.error().display();
  shell::ShellSettings settings;
  settings.ephemeral_web_data = true;
  shell::AppBuilder builder;
  builder.plugin(shell::link_plugin())
      .manage(make_session_manager())
      .invoke_handler(invoke_handler_shim)
      .on_window_event(hide_on_close)
      .settings(settings);
  auto built = builder.build(std::move(context).value());
  ASSERT_TRUE(built.ok()) << built.error().display();
  shell::App* app = built.value().release();
  auto main = app->create_window(app->context().windows.at(0));
  ASSERT_TRUE(main.ok()) << main.error().display();
  WebKitWebView* view = (*main)->web_view();
  ASSERT_TRUE(wait_loaded(view, shell::app_url("")));

  // A refusal is shown under the ID, which stays blank.
  json shown = shown_id(view);
  EXPECT_EQ(shown["status"], "Hata: backend rejected request (409): try later") << shown;
  EXPECT_EQ(shown["id"], "\u2014 \u2014 \u2014");
  EXPECT_EQ(shown["idViewHidden"], false);

  // The next load enrols for real and shows the identifier in groups of three.
  backend.route("POST", "/api/devices/enroll",
                {{"json", {{"success", true},
                           {"data", {{"deviceId", "dev-page"}, {"pelmorId", "123456789"}, {"agentCertificatePem", "$certPem"},
                                     {"agentCertificateFingerprint", "$fingerprint256"}, {"expiresAt", "2027-01-01"}}}}},
                 {"signCsr", {{"deviceId", "dev-page"}}}});
  webkit_web_view_reload(view);
  ASSERT_TRUE(wait_loaded(view, shell::app_url("")));
  shown = shown_id(view);
  EXPECT_EQ(shown["id"], "123 456 789") << shown;
  EXPECT_EQ(shown["status"], "") << shown;
  EXPECT_EQ(shown["idViewHidden"], false);
  unsetenv("PELMOR_API_BASE_URL");
}

}  // namespace
}  // namespace pelmor
