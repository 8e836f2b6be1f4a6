// Command names, argument reading, the viewer address and the tray's rows: the parts of the
// registry, viewer and tray that need no display.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "tray_runtime.hpp"

namespace pelmor {
namespace {

// Lookup has to be exact in both directions: the twenty listed names must be found, and near
// misses of them must give a null pointer.
TEST(Registry, NamesMatchExactly) {
  const char* registered[] = {"open_viewer",      "stop_session",     "get_pelmor_id",           "start_session",
                              "list_monitors",    "forget_session",   "install_update",          "stop_recording",
                              "record_consent",   "ensure_enrolled",  "respond_consent",         "download_update",
                              "start_recording",  "get_support_code", "auto_support_code",       "has_saved_session",
                              "get_session_status", "get_recording_state", "poll_pending_consent", "set_unattended_password"};
  for (const char* name : registered) {
    const CommandInfo* info = find_command(name);
    // ASSERT rather than EXPECT, because the next statement dereferences the pointer and a missing
    // name would crash the whole test program.
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->name, name);
  }
  // Expected main-thread commands. The loop compares two booleans for each listed name, so it
  // fails both when one of these four loses its MainThread mark and when one of the other sixteen
  // gains it.
  const std::set<std::string_view> main_thread{"get_pelmor_id", "forget_session", "has_saved_session", "list_monitors"};
  for (const char* name : registered) {
    EXPECT_EQ(find_command(name)->runs == CommandRuns::MainThread, main_thread.contains(name)) << name;
  }
  // Near misses by letter case, by a space at either end, by one character too few or too many,
  // and by a hyphen for the underscore, plus the empty name and names that are simply not
  // registered. A lookup that trimmed, folded case or compared prefixes would accept some of them.
  for (const char* name : {"Open_viewer", "OPEN_VIEWER", "open_viewer ", " open_viewer", "open_viewe", "open_viewerx",
                           "open-viewer", "pair_device", "", "set_unattended_passwor", "plugin:shell|open"}) {
    EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  }
  // The explicit length matters. "open_viewer" has 11 characters, so a view of 12 includes the NUL
  // after it; without the length the view would stop at the NUL and be the valid name.
  EXPECT_EQ(find_command(std::string_view("open_viewer\0", 12)), nullptr);
}

// Parses the text into the arguments a command receives. The check is an EXPECT because ASSERT
// needs a function returning void, so value() is still reached when parsing failed; callers should
// pass only text that parses.
shell::InvokeArgs json_args(const char* text) {
  auto args = shell::InvokeArgs::from_json(text);
  EXPECT_TRUE(args.ok()) << text;
  return std::move(args).value();
}

TEST(Registry, ArgumentReading) {
  // Each case reads `sessionId` (text), `accept` (boolean) and `password` (optional text) in order,
  // like the commands do, and keeps the first failure.
  struct Case {
    const char* args;
    // Empty when all three reads should succeed. The column in a type error is the 1-based
    // position where the offending value starts: in {"sessionId":5 the brace, the 11-character key
    // and the colon take 13 places, so the 5 is at column 14.
    std::string error;
  } cases[] = {
      {R"({"sessionId":"s","accept":true,"password":null})", ""},
      {R"({"sessionId":"s","accept":false})", ""},
      {R"({"sessionId":"s","accept":true,"password":"p","extra":[1]})", ""},
      {R"({"sessionId":"s"})",
       "invalid args `accept` for command `respond_consent`: command respond_consent missing required key accept"},
      {R"({})",
       "invalid args `sessionId` for command `respond_consent`: command respond_consent missing required key sessionId"},
      {R"({"sessionId":5,"accept":true})",
       "invalid args `sessionId` for command `respond_consent`: invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"sessionId":"s","accept":"yes"})",
       "invalid args `accept` for command `respond_consent`: invalid type: string \"yes\", expected a boolean at line 1 column 27"},
      {R"({"sessionId":"s","accept":null})",
       "invalid args `accept` for command `respond_consent`: invalid type: null, expected a boolean at line 1 column 27"},
      {R"({"sessionId":"s","accept":true,"password":7})",
       "invalid args `password` for command `respond_consent`: invalid type: integer `7`, expected a string at line 1 column 43"},
      {R"({"SessionId":"s","accept":true})",
       "invalid args `sessionId` for command `respond_consent`: command respond_consent missing required key sessionId"},
  };
  for (const auto& c : cases) {
    const auto args = json_args(c.args);
    // One reader serves all three reads and remembers the first failure. With {} both required
    // keys are missing, yet the message stays the one about `sessionId`, because the later reads
    // must not overwrite it.
    ArgReader r("respond_consent", args);
    auto id = r.text("sessionId");
    auto accept = r.boolean("accept");
    auto password = r.optional_text("password");
    // The whole message is compared, so the order of the reads above is part of the expectation:
    // swapping the first two would change the result for {}.
    EXPECT_EQ(r.error(), c.error) << c.args;
    // The values are looked at only when no error is expected; after a failed read the optional
    // may be empty and must not be dereferenced.
    if (c.error.empty()) {
      EXPECT_EQ(*id, "s");
      ASSERT_TRUE(accept.has_value());
      ASSERT_TRUE(password.has_value());
    }
  }

  // An explicit null is a successful read of nothing. The outer optional tells whether the read
  // succeeded, the inner one whether a password was given, so here the outer is set and the inner
  // is empty.
  const auto null_password = json_args(R"({"password":null})");
  ArgReader optional("set_unattended_password", null_password);
  auto absent = optional.optional_text("password");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // A bytes payload has no keys to look up, so even the first read fails, with a message of its
  // own instead of the missing-key one.
  shell::InvokeArgs bytes;
  bytes.bytes = true;
  ArgReader raw("install_update", bytes);
  EXPECT_FALSE(raw.text("path").has_value());
  EXPECT_EQ(raw.error(), "command install_update expected a value for key path but the IPC call used a bytes payload");
}

TEST(Answers, FailuresAreJsonStrings) {
  EXPECT_EQ(answer_error(AgentError::not_paired()).json, "\"not paired \u2014 call `pair_device` first\"");
  EXPECT_FALSE(answer_error(AgentError::not_paired()).ok);
  EXPECT_EQ(answer_error(AgentError::internal("stop timed out")).json, "\"internal: stop timed out\"");
  EXPECT_EQ(answer_failure("a \"quoted\" text").json, R"("a \"quoted\" text")");
  nlohmann::ordered_json record;
  record["deviceId"] = "d";
  record["pelmorId"] = "p";
  EXPECT_EQ(answer_ok(record).json, R"({"deviceId":"d","pelmorId":"p"})");
}

// Each way a body can end, as the page receives it.
TEST(Answers, CommandResultsBecomeTheBridgesAnswer) {
  // The answers are built while the array is initialised; the loop below only compares. The JSON
  // is compared as text, so field order and spacing count, and a line break in a message must
  // appear as a backslash and an n.
  struct Case {
    const char* name;
    shell::Answer answer;
    bool ok;
    std::string json;
  } cases[] = {
      {"null", to_answer(CommandResult<Nothing>(Nothing{})), true, "null"},
      {"no identifier yet", to_answer(CommandResult<std::optional<std::string>>(std::nullopt)), true, "null"},
      {"identifier", to_answer(CommandResult<std::optional<std::string>>(std::string("123456789"))), true,
       R"("123456789")"},
      {"flag", to_answer(CommandResult<bool>(false)), true, "false"},
      {"records keep their field order",
       to_answer(CommandResult<std::vector<MonitorInfo>>(std::vector<MonitorInfo>{{2, "X11 root", 800, 600, true}})),
       true, R"([{"index":2,"name":"X11 root","width":800,"height":600,"isPrimary":true}])"},
      {"an error's display text", to_answer(CommandResult<bool>(AgentError::not_paired())), false,
       "\"not paired \u2014 call `pair_device` first\""},
      {"a failed result", to_answer(CommandResult<bool>(Result<bool>(AgentError::key_store("locked")))), false,
       R"("key store error: locked")"},
      {"the command's own text", to_answer(CommandResult<Nothing>(CommandFailure{"bad viewer url: x\ny"})), false,
       R"("bad viewer url: x\ny")"},
      {"an internal error", to_answer(CommandResult<Nothing>(AgentError::internal("stop timed out"))), false,
       R"("internal: stop timed out")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.ok, c.ok) << c.name;
    EXPECT_EQ(c.answer.json, c.json) << c.name;
  }
}

// Keeps the guard across the sleep, which gives the other writer 20 ms to break in if the lock did
// not hold. The log has no lock of its own: its entries are added only while the guard is held.
rt::awaitable<void> write_credentials(std::vector<std::string>* log, std::string who) {
  auto guard = co_await credential_lock().lock();
  log->push_back(who + " begins");
  co_await rt::sleep_for(std::chrono::milliseconds(20));
  log->push_back(who + " ends");
}

// Both tasks are spawned before either is joined. Joining the first before spawning the second
// would run them one after the other, and the test would pass without any lock.
rt::awaitable<void> two_writers(std::vector<std::string>* log) {
  auto a = rt::spawn(co_await boost::asio::this_coro::executor, write_credentials(log, "a"), "a");
  auto b = rt::spawn(co_await boost::asio::this_coro::executor, write_credentials(log, "b"), "b");
  co_await a.join();
  co_await b.join();
}

TEST(CredentialLock, WritersNeverInterleave) {
  // Each call must return the same lock; a fresh one per call would exclude nobody.
  EXPECT_EQ(&credential_lock(), &credential_lock());
  std::vector<std::string> log;
  rt::block_on(two_writers(&log));
  ASSERT_EQ(log.size(), 4u);
  // Either writer may go first, so only the pairing is checked: entries 0 and 1 share a first
  // letter, as do 2 and 3, and the two pairs start with different writers.
  EXPECT_EQ(log[0].substr(0, 1), log[1].substr(0, 1));
  EXPECT_EQ(log[2].substr(0, 1), log[3].substr(0, 1));
  EXPECT_NE(log[0], log[2]);
}

// Trailing slashes of the site, however many, are dropped before /connect is added, while a path
// such as /app stays. An empty identifier is treated like an absent one and adds no query.
TEST(Viewer, Address) {
  struct Case {
    std::string site;
    std::optional<std::string> id;
    std::string want;
  } cases[] = {
      {"https://pelmor.example/", "123456789", "https://pelmor.example/connect?id=123456789"},
      {"https://pelmor.example///", "123456789", "https://pelmor.example/connect?id=123456789"},
      {"https://pelmor.example", "123456789", "https://pelmor.example/connect?id=123456789"},
      {"https://pelmor.example/", std::nullopt, "https://pelmor.example/connect"},
      {"https://pelmor.example/", "", "https://pelmor.example/connect"},
      {"http://127.0.0.1:8080/app/", "42", "http://127.0.0.1:8080/app/connect?id=42"},
  };
  for (const auto& c : cases) {
    AgentConfig config;
    config.site_url = c.site;
    const auto url = viewer_url(config, c.id);
    ASSERT_TRUE(url.url.has_value()) << c.site << ": " << url.error;
    EXPECT_EQ(*url.url, c.want);
  }
  // An empty site, a lone slash, an address without a scheme and one with a space must all be
  // refused, with no URL returned.
  for (const std::string site : {"", "/", "pelmor.example", "https://pelmor.example/ bad"}) {
    AgentConfig config;
    config.site_url = site;
    const auto url = viewer_url(config, std::nullopt);
    EXPECT_FALSE(url.url.has_value()) << site;
    EXPECT_TRUE(url.error.starts_with("bad viewer url: ")) << url.error;
    // The prefix alone is not enough: some detail has to follow it.
    EXPECT_GT(url.error.size(), std::string("bad viewer url: ").size());
  }
}

TEST(Tray, LabelsAndRows) {
  // The lookup without a language gives the Turkish text. A key with no text in either language
  // falls back to its menu id, as DeviceStatus does below.
  EXPECT_EQ(tray_label(TrayMenuKey::Quit), "Çıkış");
  EXPECT_EQ(tray_label(TrayMenuKey::SecurityLog), "Güvenlik Bildirimleri");
  EXPECT_EQ(tray_label(TrayMenuKey::DeviceStatus), "device_status");  // in neither language
  EXPECT_EQ(tray_labels().size(), 2u);
  EXPECT_EQ(tray_labels().at("en").at(TrayMenuKey::ScreenShare), "Screen Sharing");

  using Kind = TrayMenuEntry::Kind;
  // The rows in display order, separators included. The position is significant, because the id
  // checks at the end pick rows by index.
  const std::pair<Kind, std::string> want[] = {
      {Kind::DisabledItem, "Service ile bağlantı yok"}, {Kind::Separator, ""},
      {Kind::Item, "Hızlı Destek Kodu"},                {Kind::Item, "Bağlantı İstekleri"},
      {Kind::Item, "İzinler"},                          {Kind::Separator, ""},
      {Kind::DisabledItem, "Aktif Bağlantı"},           {Kind::DisabledItem, "Katılımcılar"},
      {Kind::Item, "Ekran Paylaşımı"},                  {Kind::DisabledItem, "Bağlantıyı bildir"},
      {Kind::Separator, ""},                            {Kind::Item, "Ayarlar"},
      {Kind::Item, "Güvenlik Bildirimleri"},            {Kind::Separator, ""},
      {Kind::Item, "Çıkış"},
  };
  const auto rows = tray_menu_entries();
  // Has to stop the test on a mismatch, since the loop runs to rows.size() and would read past the
  // end of the expected array if there were more rows.
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].kind, want[i].first) << i;
    EXPECT_EQ(rows[i].text, want[i].second) << i;
  }
  // Row 0 displays a fixed sentence about the missing connection although its key is the one for
  // device status, so the key has to be checked apart from the text.
  EXPECT_EQ(tray_menu_id(rows[0].key), "device_status");
  EXPECT_EQ(tray_menu_id(rows[9].key), "report_connection");
  EXPECT_EQ(tray_menu_id(rows[14].key), "quit");
  EXPECT_EQ(tray_action_name(TrayAction::OpenActiveConnectionBar), "OpenActiveConnectionBar");
}

}  // namespace
}  // namespace pelmor
