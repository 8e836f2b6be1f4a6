// The build's own embedded page in the real WebKit window: its hashed script runs under the served
// policy, boots through the bridge and shows what ensure_enrolled answers.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "support/shell_harness.hpp"
#include "lib.hpp"
#include "logging/log.hpp"
#include "session/manager.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/embedded.hpp"
#include "shell/link_plugin.hpp"
#include "shell/scheme.hpp"

namespace pelmor {
namespace {

using namespace test;
using nlohmann::json;

TEST(PageBoot, TheEmbeddedPageCallsEnsureEnrolledAndShowsItsAnswer) {
  prepare_test_environment();
  log::install();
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

  // Until enrolment exists the page shows its answer under the ID, which stays blank.
  json shown;
  const bool booted = pump_until([&] {
    const JsResult r = run_js(view, R"(return {
        status: document.getElementById('idStatus').textContent,
        id: document.getElementById('pelmorIdValue').textContent,
        idViewHidden: document.getElementById('pelmorIdValue').closest('[hidden]') !== null })");
    if (!r.ok) return false;
    shown = json::parse(r.json);
    return !shown["status"].get<std::string>().empty();
  });
  ASSERT_TRUE(booted) << shown;
  EXPECT_EQ(shown["status"], "Hata: internal: ensure_enrolled is not available yet") << shown;
  EXPECT_EQ(shown["id"], "\u2014 \u2014 \u2014");
  EXPECT_EQ(shown["idViewHidden"], false);
}

}  // namespace
}  // namespace pelmor
