// The shell's logic that needs no display: invoke key, policy, page serving, capabilities,
// bridge messages, the link pattern.
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "pelmor/build_config.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/invoke_key.hpp"
#include "shell/link_plugin.hpp"
#include "shell/main_thread.hpp"
#include "shell/scheme.hpp"

namespace pelmor::shell {
namespace {

TEST(InvokeKey, Z85MatchesTheReferenceVectorAndKeysAreFresh) {
  const std::array<std::uint8_t, 8> hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  // Four bytes become five base-85 digits, highest first. For 0xffffffff the first digit is
  // 4294967295 / 52200625 (85 to the fourth) = 82, written as %. Leading zero digits are kept, so
  // four zero bytes still give five characters.
  const std::array<std::uint8_t, 4> zeros{}, ones{0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(z85_encode(zeros), "00000");
  EXPECT_EQ(z85_encode(ones), "%nSc0");

  auto a = make_invoke_key(), b = make_invoke_key();
  ASSERT_TRUE(a.ok() && b.ok());
  // Z85 gives 20 characters for 16 bytes: four groups of four bytes, five characters each.
  EXPECT_EQ(a->size(), 20u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_of("'\"\\"), std::string::npos);  // safe inside the bridge script's quotes
  EXPECT_TRUE(keys_equal(*a, *a));
  EXPECT_FALSE(keys_equal(*a, *b));
  // The first 19 characters of the right key must not pass, so a comparison that stops at the end
  // of the shorter text would fail here.
  EXPECT_FALSE(keys_equal(*a, a->substr(0, 19)));
  EXPECT_FALSE(keys_equal(*a, ""));
}

TEST(Policy, BaseAndExtended) {
  // The policy names the origin without a trailing slash, so the expected text is built the same
  // way. The empty check in the loop keeps pop_back off an empty string.
  std::string origin = build::kDefaultApiOrigin;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  EXPECT_EQ(base_content_security_policy(),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self' " + origin);

  // Hashes go to script-src and the nonce to style-src. An existing directive gets them at its
  // end; a missing one is added after the others, holding just the new sources. Names are compared
  // whole, so script-src-elem stays as it is, and an empty nonce adds no style-src. Empty
  // directives, such as the one after the last semicolon in the second row, are dropped.
  struct Case {
    std::string base;
    std::vector<std::string> hashes;
    std::string nonce, want;
  } cases[] = {
      {"default-src 'self'; style-src 'self'; script-src 'self'", {"'sha256-A'"}, "N",
       "default-src 'self'; style-src 'self' 'nonce-N'; script-src 'self' 'sha256-A'"},
      {"default-src 'self';  ", {"'sha256-A'", "'sha256-B'"}, "N",
       "default-src 'self'; script-src 'sha256-A' 'sha256-B'; style-src 'nonce-N'"},
      {"script-src-elem 'none'; script-src 'self'", {"'sha256-A'"}, "",
       "script-src-elem 'none'; script-src 'self' 'sha256-A'"},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_csp(c.base, c.hashes, c.nonce), c.want) << c.base;
}

TEST(Scheme, ServesTheEmbeddedPageWithItsPolicyAndNonce) {
  auto ctx = generated_context(embedded_assets());
  ASSERT_TRUE(ctx.ok()) << ctx.error().display();
  // Both paths give the same page. The caller's nonce has to appear in the policy header and in
  // the markup alike, because a browser applies a nonced style only when the two agree.
  for (const std::string_view path : {"/", "/index.html"}) {
    const auto r = serve_app_path(*ctx, path, "NONCE123");
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    std::string csp;
    for (const auto& [name, value] : r.headers) {
      if (name == "Content-Security-Policy") csp = value;
    }
    // The hashes are stored under /index.html, also when the request was for the root path. If the
    // entry is missing, at() throws and the test fails there.
    const std::string hash = ctx->page_script_hashes.at("/index.html").at(0);
    EXPECT_NE(csp.find("script-src 'self' " + hash), std::string::npos) << csp;
    EXPECT_NE(csp.find("'nonce-NONCE123'"), std::string::npos) << csp;
    // A placeholder left in the body would be a nonce that the policy doesn't list, and that style
    // would be blocked.
    EXPECT_EQ(r.body.find(kStyleNoncePlaceholder), std::string::npos);
    EXPECT_NE(r.body.find("nonce=\"NONCE123\""), std::string::npos);
    // The build filled in the origins.
    EXPECT_EQ(r.body.find("__PELMOR_SITE__"), std::string::npos);
    EXPECT_EQ(r.body.find("__PELMOR_API__"), std::string::npos);
  }
  EXPECT_EQ(serve_app_path(*ctx, "/other.html", "N").status, 404);
  // A nonce is meant for one response, so two calls must give different values.
  auto n1 = make_style_nonce(), n2 = make_style_nonce();
  ASSERT_TRUE(n1.ok() && n2.ok());
  EXPECT_NE(*n1, *n2);
  EXPECT_EQ(n1->size(), 24u);
}

TEST(Scheme, AppAddresses) {
  EXPECT_EQ(app_url("index.html"), "pelmor://localhost/index.html");
  EXPECT_TRUE(is_app_url("pelmor://localhost/index.html"));
  // This host merely starts with the right name. The check has to cover the host up to its end, as
  // a bare prefix comparison would accept it.
  EXPECT_FALSE(is_app_url("pelmor://localhost.evil/index.html"));
  EXPECT_FALSE(is_app_url("https://pelmor.example/connect"));
  EXPECT_FALSE(is_app_url(""));
}

TEST(Context, IdentityWindowIconAndPackage) {
  auto ctx = generated_context(embedded_assets());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->product_name, "Pelmor Agent");
  EXPECT_EQ(ctx->version.text(), "0.2.8");
  EXPECT_EQ(ctx->identifier, "local.pelmor.agent");
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& main = ctx->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Pelmor Agent");
  EXPECT_EQ(main.width, 460);
  EXPECT_EQ(main.height, 640);
  EXPECT_FALSE(main.resizable);
  EXPECT_TRUE(main.visible && main.focus && main.create_at_start);
  EXPECT_EQ(ctx->default_icon.width, 32);
  // 32 by 32 pixels with four bytes each make 4096 bytes.
  EXPECT_EQ(ctx->default_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx->package.description, "Pelmor Agent \u2014 desktop client core");
  EXPECT_EQ(ctx->package.package_name, "pelmor-agent");
  EXPECT_EQ(ctx->page_scripts.size(), 2u);
  EXPECT_EQ(ctx->license, "Proprietary");
}

TEST(Context, SemVer) {
  // A version has exactly three numeric parts. A leading zero (01), a dash with nothing after it
  // and a fourth part are all refused; a pre-release and build part may follow.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"0.2.8", true},  {"1.0.0-rc.1+build.5", true}, {"0.2", false}, {"01.2.3", false},
               {"0.2.8-", false}, {"a.b.c", false},             {"", false},    {"0.2.8.1", false}};
  for (const auto& c : cases) EXPECT_EQ(SemVer::parse(c.text).ok(), c.ok) << c.text;
  const auto v = SemVer::parse("0.2.8");
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 8u);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());
}

TEST(Capabilities, OnlyMainAndOnlyLocalPagesGetTheGrantedCommands) {
  auto ctx = generated_context(embedded_assets());
  ASSERT_TRUE(ctx.ok());
  const auto& table = ctx->capabilities;
  // This counts distinct command keys, not grants: a command granted through two permissions is
  // one key with two entries in its list.
  EXPECT_EQ(table.allowed.size(), 93u);
  EXPECT_TRUE(table.denied.empty());
  std::size_t doubled = 0;
  for (const auto& [key, grants] : table.allowed) {
    for (const auto& g : grants) {
      EXPECT_EQ(g.context, ExecutionContext::Local) << key;
      // Has to stop the test on failure, since the next line reads element 0.
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_EQ(g.windows[0].text(), "main");
      EXPECT_TRUE(g.webviews.empty());
    }
    if (grants.size() == 2) ++doubled;
  }
  EXPECT_EQ(doubled, 44u);  // app, event, webview and window are granted twice

  // A command passes only if its key, the window label and the local flag all fit. The same
  // inner_size key is allowed for main on a local page, but refused for viewer and for main on a
  // page that isn't local. Keys are compared exactly, so a trailing space or a capital P is enough
  // to refuse.
  struct Case {
    const char* key;
    const char* window;
    bool local, want;
  } cases[] = {
      {"plugin:shell|open", "main", true, true},
      {"plugin:window|inner_size", "main", true, true},
      {"plugin:window|is_resizable", "main", true, true},
      {"plugin:menu|popup", "main", true, true},
      {"plugin:window|inner_size", "viewer", true, false},
      {"plugin:shell|open", "viewer", true, false},
      {"plugin:window|inner_size", "main", false, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:window|inner_size ", "main", true, false},
      {"Plugin:window|inner_size", "main", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(table.allows(c.key, c.window, c.local), c.want) << c.key << " " << c.window;
}

TEST(Capabilities, ResolutionRules) {
  const auto manifests = shell_manifests();
  // Builds one local capability from the given permissions and resolves it against the real
  // manifests, so each check below differs just in permissions or windows.
  const auto resolve = [&](std::vector<std::string> permissions, std::vector<std::string> windows = {"main"}) {
    return resolve_capabilities(manifests, {Capability{"c", ExecutionContext::Local, windows, permissions}});
  };
  // The default set grants inner_size and the second permission denies it. The denial wins, and it
  // takes away that one command: outer_size from the same set stays allowed.
  auto deny = resolve({"core:window:default", "core:window:deny-inner-size"});
  ASSERT_TRUE(deny.ok());
  EXPECT_FALSE(deny->allows("plugin:window|inner_size", "main", true));
  EXPECT_TRUE(deny->allows("plugin:window|outer_size", "main", true));

  auto glob = resolve({"shell:allow-open"}, {"view*"});
  ASSERT_TRUE(glob.ok());
  EXPECT_TRUE(glob->allows("plugin:shell|open", "viewer", true));
  EXPECT_FALSE(glob->allows("plugin:shell|open", "main", true));

  // The names fail in different ways: an unknown permission of a known plugin, a core plugin
  // without its prefix, the prefix on a plugin that isn't core, and text with no plugin part. One
  // bad name fails the whole resolution, so a typing error can't silently leave out a grant.
  for (const auto& bad : {"core:window:allow-nothing", "window:default", "core:shell:allow-open", "nonsense"}) {
    EXPECT_FALSE(resolve({bad}).ok()) << bad;
  }
  // An unclosed bracket makes the window pattern itself invalid, which is reported when resolving
  // and not at the first lookup.
  EXPECT_FALSE(resolve({"core:default"}, {"ma[in"}).ok());
}

TEST(Capabilities, WindowPatterns) {
  // A pattern has to cover the whole label, with case observed. The star stands for a run of
  // characters and the question mark for one. In a*b*c the literal parts must come in order: abbbc
  // fits, but in acb no c follows the b.
  struct Case {
    const char* pattern;
    const char* label;
    bool want;
  } cases[] = {{"main", "main", true},  {"main", "mainx", false}, {"main", "Main", false}, {"*", "anything", true},
               {"m?in", "main", true},  {"m*n", "main", true},    {"*er", "viewer", true}, {"*er", "main", false},
               {"a*b*c", "abbbc", true}, {"a*b*c", "acb", false}};
  for (const auto& c : cases) {
    auto p = WindowPattern::parse(c.pattern);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->matches(c.label), c.want) << c.pattern << " " << c.label;
  }
}

TEST(Bridge, CallMessages) {
  // With the json payload, args is a string that itself holds JSON text, and that text must be an
  // object; a bare object or the text [1] is refused. With the bytes payload, args is an array of
  // numbers, and the JSON side of the result is then an empty object.
  struct Case {
    const char* json;
    bool ok;
    bool bytes;
    const char* args;
  } cases[] = {
      {R"({"cmd":"open_viewer","key":"k","payload":"json","args":"{\"pelmorId\":\"1\"}"})", true, false,
       R"({"pelmorId":"1"})"},
      {R"({"cmd":"x","key":"k","payload":"bytes","args":[1,2,3]})", true, true, "{}"},
      {R"({"cmd":"x","key":"k","payload":"json","args":{}})", false, false, ""},
      {R"({"cmd":"x","key":"k","payload":"json","args":"[1]"})", false, false, ""},
      {R"({"cmd":"x","key":"k","payload":"json","args":"{\"a\":1,\"a\":2"})", false, false, ""},
      {R"({"cmd":"x","key":"k","payload":"bytes","args":{}})", false, false, ""},
      {R"({"cmd":"x","payload":"json","args":"{}"})", false, false, ""},
      {R"({"cmd":1,"key":"k","payload":"json","args":"{}"})", false, false, ""},
      {R"({"cmd":"x","key":"k","payload":"text","args":"{}"})", false, false, ""},
      {R"([1,2])", false, false, ""},
      {"not json", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto call = parse_bridge_call(c.json);
    ASSERT_EQ(call.ok(), c.ok) << c.json;
    // A rejected message has no call to look into.
    if (!c.ok) continue;
    EXPECT_EQ(call->args.bytes, c.bytes);
    EXPECT_EQ(call->args.json, c.args);
  }
  const std::string script = bridge_script("KEY-12345");
  EXPECT_NE(script.find("'KEY-12345'"), std::string::npos);
  EXPECT_NE(script.find("handlers.pelmor;"), std::string::npos);
}

TEST(LinkPlugin, AddressPattern) {
  // The accepted rows share a lowercase http, https, mailto or tel prefix, then a word character,
  // then at least one more character that isn't a line break. So one letter after the slashes is
  // too short, a leading dash or plus sign fails, and a line break does no harm once two
  // characters stand before it.
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"https://pelmor.example", true},   {"http://pelmor.example/x?y", true}, {"mailto:help@pelmor.example", true},
      {"tel:+905551234567", false},       {"tel:05551234567", true},           {"https://", false},
      {"https://a", false},               {"https://ab", true},                {"ftp://pelmor.example", false},
      {"file:///etc/passwd", false},      {"javascript:alert(1)", false},      {"HTTPS://pelmor.example", false},
      {" https://pelmor.example", false}, {"mailto:", false},                  {"", false},
      {"https://a\nb", false},            {"https://ab\n", true},              {"https://a\rb", false},
      {"https://-ab", false},             {"https://a-", true},                {"tel:1\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(open_address_allowed(c.address), c.want) << c.address;
}

TEST(LinkPlugin, LongAddressesAreBoundedNotRecursed) {
  // A backtracking matcher overflowed the stack near 26 KB; the check is now linear and bounded.
  std::string address = "https://pelmor.example/" + std::string(kMaxOpenAddress - 23, 'a');
  // The fixed prefix is 23 characters long, so the filler brings the address to the limit exactly.
  // The limit itself is accepted; one character more is refused.
  ASSERT_EQ(address.size(), kMaxOpenAddress);
  EXPECT_TRUE(open_address_allowed(address));
  address.push_back('a');
  EXPECT_FALSE(open_address_allowed(address));
  EXPECT_FALSE(open_address_allowed("https://" + std::string(1 << 20, 'a')));
}

// The test thread plays the main thread: it owns GLib's default context.
class MainContext : public ::testing::Test {
 protected:
  // Owning the default context lets this thread dispatch what other threads post to it. Acquiring
  // fails if another thread owns the context, and the release in TearDown must come from the same
  // thread.
  void SetUp() override { ASSERT_TRUE(g_main_context_acquire(g_main_context_default())); }
  void TearDown() override { g_main_context_release(g_main_context_default()); }
  // Runs the loop until done() holds, or gives up after ten seconds so that a lost event fails the
  // test instead of hanging it. The condition is checked before the deadline, so a late success
  // still counts.
  static bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The iteration doesn't block and returns FALSE when it had nothing to dispatch; the short
      // sleep then keeps the wait from spinning.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(MainContext, AReplyTakesExactlyOneAnswerOnTheMainThread) {
  struct Seen {
    std::vector<Answer> answers;
    std::vector<std::thread::id> threads;
  };
  // The sink is copied into several replies, so its copies share one record through the pointer.
  auto seen = std::make_shared<Seen>();
  const auto sink = [seen](Answer a) {
    seen->answers.push_back(std::move(a));
    seen->threads.push_back(std::this_thread::get_id());
  };

  // Copies of a reply share one answer: the first call wins, and later ones are ignored, whether
  // made on the original or on the copy. On the main thread the answer arrives at once, since the
  // loop hasn't run before the count is checked.
  Reply twice(sink);
  Reply copy = twice;
  twice.resolve_json("1");
  copy.reject("late");
  twice.resolve_null();
  ASSERT_EQ(seen->answers.size(), 1u);
  EXPECT_TRUE(seen->answers[0].ok);
  EXPECT_EQ(seen->answers[0].json, "1");

  { Reply dropped(sink); }
  // A reply that goes away unanswered sends an error by itself, so the caller isn't left waiting.
  ASSERT_EQ(seen->answers.size(), 2u);
  EXPECT_FALSE(seen->answers[1].ok);
  EXPECT_EQ(seen->answers[1].json, "\"internal: the command ended without an answer\"");

  // From other threads the answer waits for the main loop; it arrives once, on this thread.
  Reply racing(sink);
  std::vector<std::thread> threads;
  // Each thread works on its own captured copy, and mutable allows a non-const call on it. Which
  // of the eight values wins is open, so only the number of answers is checked.
  for (int i = 0; i < 8; ++i) threads.emplace_back([racing, i]() mutable { racing.resolve_json(std::to_string(i)); });
  for (auto& t : threads) t.join();
  // After the joins this was the last copy. Dropping it must not add the unanswered error, because
  // an answer is already queued; the count stays at 2 until the loop runs.
  racing = Reply();
  EXPECT_EQ(seen->answers.size(), 2u);
  ASSERT_TRUE(pump_until([&] { return seen->answers.size() == 3; }));
  // Gives a wrongly queued second answer the chance to arrive before the count is checked again.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(seen->answers.size(), 3u);
  for (const auto id : seen->threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// The job records the thread it ran on, and its return value comes back through co_await. The
// value is atomic because the pool's coroutine stores it while the test thread polls it. Both
// pointers must stay valid until the coroutine ends.
boost::asio::awaitable<void> hop(std::thread::id* where, std::atomic<int>* value) {
  auto job = [where]() {
    *where = std::this_thread::get_id();
    return 42;
  };
  const int got = co_await on_main(std::move(job));
  value->store(got);
}

TEST_F(MainContext, TasksHopToTheMainThreadAndBack) {
  boost::asio::thread_pool pool(2);
  std::thread::id where;
  std::atomic<int> value{0};
  boost::asio::co_spawn(pool, hop(&where, &value), boost::asio::detached);
  // The job can run only while this thread iterates the loop; joining the pool first would wait
  // for work that nobody dispatches.
  ASSERT_TRUE(pump_until([&] { return value.load() == 42; }));
  EXPECT_EQ(where, std::this_thread::get_id());
  // The pool is declared before where and value and so is destroyed after them. Joining here ends
  // the coroutine's use of both while they still exist.
  pool.join();
}

}  // namespace
}  // namespace pelmor::shell
