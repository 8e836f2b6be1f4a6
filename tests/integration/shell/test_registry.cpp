// The command registry as the page reaches it: names, argument reading and answers through the real
// bridge, and the store-backed main-thread commands against a real gnome-keyring (or none at all).
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/shell_harness.hpp"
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

// A 127.0.0.1 origin whose port stays bound and never listens, so enrolment's request to it is refused
// at once and no other test's server can take the port meanwhile. The socket lives as long as the suite.
std::string refused_origin() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In and out: getsockname() reads the buffer size from it, so it must be set before that call.
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// One app, window and page serve the whole suite. The session manager and the keyring therefore
// carry state from one test to the next: a test that needs a slot to be empty deletes it first,
// and the recording table relies on the tests before it having left the recorder idle.
class Registry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_test_environment();
    log::install();
    api_origin_ = refused_origin();
    // Set before the builder runs, so the agent finds the refusing origin whenever it reads the
    // variable. The same origin is kept in api_origin_ because the expected error texts contain
    // the full request URL, with a port that differs from run to run.
    setenv("PELMOR_API_BASE_URL", api_origin_.c_str(), 1);
    shell::AppBuilder builder;
    shell::ShellSettings settings;
    settings.ephemeral_web_data = true;
    builder.plugin(shell::link_plugin())
        .manage(make_session_manager())
        .invoke_handler(invoke_handler_shim)
        .on_window_event(hide_on_close)
        .settings(settings);
    // The page is a bare shell with a trivial script. The tests use only the page API that the
    // bridge puts into it, so its content does not matter.
    auto built = builder.build(context_with_pages({{"/index.html", page_html("", "<p>registry</p>", "1;"), ""}}));
    ASSERT_TRUE(built.ok()) << built.error().display();
    // release() hands the app over to a plain static pointer. The suite has no teardown for it, so
    // the app and its window last until the process ends.
    app_ = built.value().release();
    auto main = app_->create_window(app_->context().windows.at(0));
    ASSERT_TRUE(main.ok());
    view_ = (*main)->web_view();
    ASSERT_TRUE(wait_loaded(view_, shell::app_url("index.html")));
  }

  // Calls through the page API and returns {"ok": bool, "value" | "error": ...}.
  static json call(const std::string& name, const std::string& args_js) {
    // The name goes through json::dump() and arrives as a quoted, escaped string, which keeps the
    // trailing blank of "open_viewer " intact. args_js is pasted in as JavaScript source, which is
    // what lets a row pass `new Uint8Array([1])` instead of an object. The catch turns a rejected
    // command into an ordinary answer.
    const JsResult r = run_js(view_, "try { return { ok: true, value: await window.__PELMOR__.core.invoke(" +
                                         json(name).dump() + ", " + args_js +
                                         ") }; } catch (e) { return { ok: false, error: e }; }");
    // r.ok tells whether the script itself ran. A command that was refused still gives r.ok true,
    // with "ok": false inside the JSON.
    EXPECT_TRUE(r.ok) << r.error;
    // A null value matches none of the expected objects, so the caller's comparison fails too
    // instead of a parse error being thrown here.
    return r.ok ? json::parse(r.json) : json();
  }

  static shell::App* app_;
  static WebKitWebView* view_;
  static std::string api_origin_;
};

std::string Registry::api_origin_;
shell::App* Registry::app_ = nullptr;
WebKitWebView* Registry::view_ = nullptr;

// Both helpers build the shape that call() returns, so a whole answer is compared at once.
// ok(nullptr) is a success whose value is JSON null, which is different from a failure.
json ok(const json& value) { return {{"ok", true}, {"value", value}}; }
json fail(const std::string& text) { return {{"ok", false}, {"error", text}}; }
// In the table this answer also shows that the arguments were read successfully: the same command
// with a bad argument fails with an "invalid args" text instead.
json not_paired() { return fail("not paired \u2014 call `pair_device` first"); }
// missing("install_update", "path") gives "invalid args `path` for command `install_update`:
// command install_update missing required key path".
std::string missing(const std::string& command, const std::string& key) {
  return "invalid args `" + key + "` for command `" + command + "`: command " + command + " missing required key " + key;
}

TEST_F(Registry, NamesArgumentsAndAnswers) {
  // Not enrolled, and the backend refuses connections.
  SystemSecretStore store;
  // Clears what an earlier run may have left in the keyring, so that ensure_enrolled below starts
  // without either ID and has to ask the backend.
  ASSERT_TRUE(store.delete_secret(SecretSlot::DeviceId).ok());
  ASSERT_TRUE(store.delete_secret(SecretSlot::PelmorId).ok());
  const json refused = fail("http error: error sending request for url (" + api_origin_ + "/api/devices/enroll)");
  const json login_refused = fail("http error: error sending request for url (" + api_origin_ + "/api/auth/login)");
  // Columns count from 1 in the compact JSON text of the arguments. A wrong type is reported where
  // the value starts: in {"sessionId":"s","accept":"yes"} the text "yes" begins at column 27. A
  // missing field of a nested object is reported at that object's closing brace: column 12 in
  // {"params":{}}.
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
      {"respond_consent", "{ sessionId: 's', accept: true }", not_paired()},
      // `remember` may be absent or null.
      {"get_support_code", "{ email: 'e', password: 'p' }", login_refused},
      {"get_support_code", "{ email: 'e', password: 'p', remember: null }", login_refused},
      {"get_support_code", "{ email: 'e', password: 'p', remember: false }", login_refused},
      {"get_support_code", "{ email: 'e', password: 'p', remember: 'yes' }",
       fail("invalid args `remember` for command `get_support_code`: invalid type: string \"yes\", expected a boolean "
            "at line 1 column 40")},
      {"get_support_code", "{ password: 'p' }", fail(missing("get_support_code", "email"))},
      {"set_unattended_password", "{ password: null }", not_paired()},
      {"set_unattended_password", "{}", not_paired()},
      {"set_unattended_password", "{ password: 12 }",
       fail("invalid args `password` for command `set_unattended_password`: invalid type: integer `12`, expected a "
            "string at line 1 column 13")},
      {"install_update", "{}", fail(missing("install_update", "path"))},
      {"install_update", "{ path: '/bin/sh' }",
       fail("could not launch installer: /bin/sh is not an update staged by this agent")},
      {"install_update", "new Uint8Array([1, 2, 3])",
       fail("command install_update expected a value for key path but the IPC call used a bytes payload")},
      {"stop_recording", "{ recordingId: ['x'] }",
       fail("invalid args `recordingId` for command `stop_recording`: invalid type: sequence, expected a string at line 1 column 16")},
      {"start_session", "{}", fail(missing("start_session", "params"))},
      {"start_session", "{ params: {} }",
       fail("invalid args `params` for command `start_session`: missing field `sessionId` at line 1 column 12")},
      {"start_recording", "{}", fail(missing("start_recording", "params"))},
      {"record_consent", "{}", fail(missing("record_consent", "response"))},
      {"open_viewer", "{ pelmorId: false }",
       fail("invalid args `pelmorId` for command `open_viewer`: invalid type: boolean `false`, expected a string at line 1 column 13")},
      // Commands without arguments ignore whatever they are given.
      {"stop_session", "{ anything: 1 }", ok({{"kind", "idle"}})},
      {"get_session_status", "new Uint8Array([1])", ok({{"kind", "idle"}})},
      {"get_recording_state", "{}", ok({{"kind", "idle"}})},
      {"ensure_enrolled", "{}", refused},
      {"auto_support_code", "{}", fail("no-saved-session")},
      {"poll_pending_consent", "{ ignored: 1 }", ok(json::array())},
      {"download_update", "{}",
       fail("http error: error sending request for url (" + api_origin_ +
            "/api/agent/update-check?platform=linux&channel=stable&current=0.2.8)")},
      {"list_monitors", "{ ignored: 1 }", ok(json::parse(screen_monitors_json()))},
  };
  // EXPECT and not ASSERT: the rows here do not build on each other, so one mismatch must not hide
  // the rest.
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args;
}

// The recording commands in one run against the one manager: each answer's JSON text as the page gets
// it (key order included), or its failure text.
TEST_F(Registry, RecordingCommandsAnswerFromTheRecordingManager) {
  // Two well-formed UUIDs: `a` is the recording that gets started, `b` is the stranger that must
  // not start beside it, stop it or change its consent count.
  const std::string a = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  // segment_ms is pasted in without quotes, so the page sends a number. The text "4999" becomes
  // segmentMs: 4999, one below the lower bound of 5000 and therefore refused, while 5000 itself is
  // accepted.
  auto params = [](const std::string& id, const std::string& segment_ms) {
    return "{ params: { recordingId: '" + id + "', sessionId: 's1', segmentMs: " + segment_ms +
           ", segmentUrlEndpoint: 'https://x/u', segmentAckEndpoint: 'https://x/a', finalizeEndpoint: 'https://x/f' } }";
  };
  auto response = [](const std::string& id, const std::string& decision) {
    return "{ response: { recordingId: '" + id + "', participantId: 'p1', decision: '" + decision + "' } }";
  };
  // The order of the rows matters, as each one meets the state its predecessors left. The refused
  // starts leave the recorder idle; starting `a` moves it to Starting, where a second start and a
  // stop of `b` are refused; stopping `a` returns it to idle, where stopping it again is refused.
  // In the last row a rejection for `b` answers with the unchanged count of `a`: one consented,
  // none rejected.
  struct Case {
    std::string name, args, want;  // want: "ok <json text>" or "error <text>"
  } cases[] = {
      {"get_recording_state", "{}", R"(ok {"kind":"idle"})"},
      {"start_recording", "{ params: { recordingId: '" + a + "', sessionId: 's', segmentMs: 5000 } }",
       "error invalid args `params` for command `start_recording`: missing field `segmentUrlEndpoint` at line 1 column 97"},
      {"start_recording", params("not-a-uuid", "5000"),
       "error invalid args `params` for command `start_recording`: invalid value: string \"not-a-uuid\", expected UUID "
       "at line 1 column 26"},
      {"start_recording", params(a, "4999"), "error segment_ms 4999 outside accepted band [5000,120000]"},
      {"get_recording_state", "{}", R"(ok {"kind":"idle"})"},
      {"start_recording", params(a, "5000"), R"(ok {"kind":"starting","recording_id":")" + a + R"("})"},
      {"start_recording", params(b, "120000"), "error recording.start rejected: cannot transition from Starting to Starting"},
      {"get_recording_state", "{}", R"(ok {"kind":"starting","recording_id":")" + a + R"("})"},
      {"stop_recording", "{ recordingId: 'x' }",
       "error invalid args `recordingId` for command `stop_recording`: invalid value: string \"x\", expected UUID"},
      {"stop_recording", "{ recordingId: '" + b + "' }", "error stop(" + b + ") rejected from Starting"},
      {"stop_recording", "{ recordingId: '" + a + "' }",
       R"(ok {"recordingId":")" + a + R"(","totalBytes":0,"durationMs":0,"segmentCount":0})"},
      {"get_recording_state", "{}", R"(ok {"kind":"idle"})"},
      {"stop_recording", "{ recordingId: '" + a + "' }", "error finalize(" + a + ") rejected from Idle"},
      {"record_consent", "{ response: { recordingId: '" + a + "', decision: 'PENDING' } }",
       "error invalid args `response` for command `record_consent`: missing field `participantId` at line 1 column 87"},
      {"record_consent", response(a, "Consented"),
       "error invalid args `response` for command `record_consent`: unknown variant `Consented`, expected one of "
       "`PENDING`, `CONSENTED`, `REJECTED` at line 1 column 99"},
      {"record_consent", response(a, "CONSENTED"),
       R"(ok {"recordingId":")" + a + R"(","pending":0,"consented":1,"rejected":0})"},
      {"record_consent", response(b, "REJECTED"),
       R"(ok {"recordingId":")" + a + R"(","pending":0,"consented":1,"rejected":0})"},
  };
  for (const auto& c : cases) {
    // The text is made by JSON.stringify in the page because nlohmann::json sorts object keys, so
    // comparing parsed values would lose the order. The prefix keeps a value and a failure text
    // apart.
    const JsResult r = run_js(view_, "try { return 'ok ' + JSON.stringify(await window.__PELMOR__.core.invoke(" +
                                         json(c.name).dump() + ", " + c.args +
                                         ")); } catch (e) { return 'error ' + e; }");
    // ASSERT here, since the later rows depend on the state this one should have produced.
    ASSERT_TRUE(r.ok) << r.error;
    // run_js returns the page's string encoded as JSON; this one parse removes the outer quotes
    // and escapes and leaves the inner JSON as text.
    EXPECT_EQ(json::parse(r.json).get<std::string>(), c.want) << c.name << " " << c.args;
  }
}

TEST_F(Registry, CallsOfOneCommandRunAsIndependentTasks) {
  SystemSecretStore store;
  ASSERT_TRUE(store.delete_secret(SecretSlot::PelmorId).ok());
  // Each call has its own catch that turns the rejection into a value. Without it Promise.all
  // would reject at the first failure and the other three answers would be lost.
  const JsResult r = run_js(view_, R"(
    const calls = [1, 2, 3, 4].map(() => window.__PELMOR__.core.invoke('ensure_enrolled').catch((e) => e));
    return await Promise.all(calls);)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::parse(r.json),
            json(std::vector<std::string>(4, "http error: error sending request for url (" + api_origin_ + "/api/devices/enroll)")));
}

// Needs a reachable, writable keyring, whereas StoreUnreachable needs one that cannot be reached.
// The two cannot both pass in the same environment, so a run has to select the one that fits.
TEST_F(Registry, StoreBackedCommandsAgainstTheKeyring) {
  SystemSecretStore store;
  ASSERT_TRUE(store.delete_secret(SecretSlot::PelmorId).ok());
  ASSERT_TRUE(store.delete_secret(SecretSlot::SavedEmail).ok());
  ASSERT_TRUE(store.delete_secret(SecretSlot::SavedPassword).ok());

  EXPECT_EQ(call("get_pelmor_id", "{}"), ok(nullptr));  // null, not an empty text
  EXPECT_EQ(call("has_saved_session", "{}"), ok(false));
  // Forgetting when nothing is saved is a success, not an error.
  EXPECT_EQ(call("forget_session", "{}"), ok(nullptr));

  ASSERT_TRUE(store.set_string(SecretSlot::PelmorId, "123456789").ok());
  ASSERT_TRUE(store.set_string(SecretSlot::SavedEmail, "").ok());  // any text counts, an empty one too
  ASSERT_TRUE(store.set_string(SecretSlot::SavedPassword, "secret").ok());
  EXPECT_EQ(call("get_pelmor_id", "{ ignored: true }"), ok("123456789"));
  EXPECT_EQ(call("has_saved_session", "{}"), ok(true));

  EXPECT_EQ(call("forget_session", "{}"), ok(nullptr));
  EXPECT_EQ(call("has_saved_session", "{}"), ok(false));
  // Two layers: ok() says the store could be read, and the empty optional inside says the slot
  // holds nothing. Checking only the first would not show that the password is gone.
  auto password = store.get_string(SecretSlot::SavedPassword);
  ASSERT_TRUE(password.ok());
  EXPECT_FALSE(password->has_value());
  EXPECT_EQ(call("get_pelmor_id", "{}"), ok("123456789"));  // untouched
}

// Without a store just get_pelmor_id reports the failure. has_saved_session answers false and
// forget_session succeeds, so the page needs no error handling for those two.
TEST_F(Registry, StoreUnreachable) {
  const json id = call("get_pelmor_id", "{}");
  EXPECT_EQ(id["ok"], false);
  // Only the prefix is fixed; what follows comes from the store and may differ between systems.
  EXPECT_TRUE(id["error"].get<std::string>().starts_with("key store error: ")) << id;
  EXPECT_EQ(call("has_saved_session", "{}"), ok(false));
  EXPECT_EQ(call("forget_session", "{}"), ok(nullptr));
}

}  // namespace
}  // namespace pelmor
