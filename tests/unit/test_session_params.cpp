// What a session starts from: the `params` record read by the strict rules, the signaling URL built
// from it, and the status's JSON and diagnostic forms.
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "session/manager.hpp"
#include "session/params.hpp"
#include "session/session_task.hpp"

namespace pelmor {
namespace {

// Checks the way from a JSON text to a session's signaling URL, and the two text forms of a
// status. Reading tests send a text through the parser and then the strict reader, mostly as this
// complete record with one piece swapped, so a refusal can be traced to that piece. URL tests skip
// the reader and fill the params by hand. Error texts are compared by their beginning, which
// leaves their endings free to change.
constexpr const char* kFull =
    R"({"sessionId":"S1","signalingUrl":"wss://sig.example/ws","deviceJwt":"jwt","connectToken":"ct",)"
    R"("iceServers":[{"urls":["stun:stun.example:3478"],"username":"u","credential":"c"}],)"
    R"("bitrateKbps":2000,"fps":30,"width":1280,"height":720})";

// Parse errors and reader errors leave through the same Result, so a caller can't tell which stage
// refused except by the text.
Result<SessionParams> read_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::move(value).error();
  return read_session_params(*value);
}

// An accepted text gives "ok", which matches none of the expected beginnings, so a wrongly
// accepted case fails with a readable message.
std::string read_error(std::string_view text) {
  auto r = read_text(text);
  return r ? std::string("ok") : r.error().display();
}

// `kFull` with one member's text replaced.
std::string with(std::string_view from, std::string_view to) {
  std::string s = kFull;
  // Only the first match is replaced. If there is none, the check records a failure and replace
  // then throws std::out_of_range, so a pattern that no longer fits kFull can't pass unnoticed.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(SessionParamsReading, ReadsEveryField) {
  auto p = read_text(kFull);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->session_id, "S1");
  EXPECT_EQ(p->signaling_url, "wss://sig.example/ws");
  EXPECT_EQ(p->device_jwt, "jwt");
  EXPECT_EQ(p->connect_token, std::optional<std::string>("ct"));
  // The size is asserted, not just expected, because the lines below index the first entry.
  ASSERT_EQ(p->ice_servers.size(), 1u);
  EXPECT_EQ(p->ice_servers[0].urls, std::vector<std::string>{"stun:stun.example:3478"});
  EXPECT_EQ(p->ice_servers[0].username, std::optional<std::string>("u"));
  EXPECT_EQ(p->ice_servers[0].credential, std::optional<std::string>("c"));
  EXPECT_EQ(p->bitrate_kbps, 2000u);
  EXPECT_EQ(p->fps, 30u);
  EXPECT_EQ(p->width, 1280u);
  EXPECT_EQ(p->height, 720u);
}

TEST(SessionParamsReading, ConnectTokenNullAbsentOrEmpty) {
  auto null_token = read_text(with(R"("connectToken":"ct",)", R"("connectToken":null,)"));
  ASSERT_TRUE(null_token);
  EXPECT_FALSE(null_token->connect_token.has_value());
  // The removed piece includes its trailing comma, so what remains is valid JSON and only the
  // reader is tested.
  auto absent = read_text(with(R"("connectToken":"ct",)", ""));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->connect_token.has_value());
  auto empty = read_text(with(R"("connectToken":"ct",)", R"("connectToken":"",)"));
  ASSERT_TRUE(empty);
  // An empty token stays distinct from none. The difference matters later, since the URL gets an
  // empty resumeToken for the first and no such pair for the second.
  EXPECT_EQ(empty->connect_token, std::optional<std::string>(""));
}

TEST(SessionParamsReading, AcceptsWhatItDoesNotExamine) {
  // Unknown keys, an empty id, fps 0, no ICE servers, the largest u32, an entry without credentials.
  auto p = read_text(with(R"("sessionId":"S1")", R"("extra":1,"sessionId":"","nested":{"a":[1,2]})"));
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->session_id, "");
  // The width is 2^32 - 1. The empty URL is accepted here too: it is refused only when the
  // signaling URL is built.
  auto edges = read_text(R"({"sessionId":"S","signalingUrl":"","deviceJwt":"","iceServers":[{"urls":[]}],)"
                         R"("bitrateKbps":0,"fps":0,"width":4294967295,"height":0})");
  ASSERT_TRUE(edges) << edges.error().display();
  EXPECT_EQ(edges->width, 4294967295u);
  ASSERT_EQ(edges->ice_servers.size(), 1u);
  EXPECT_FALSE(edges->ice_servers[0].username.has_value());
  EXPECT_FALSE(edges->ice_servers[0].credential.has_value());
  auto none = read_text(with(R"([{"urls":["stun:stun.example:3478"],"username":"u","credential":"c"}])", "[]"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ice_servers.empty());
}

TEST(SessionParamsReading, RefusesWithTheReadersText) {
  // Each case pairs a whole text with the beginning of its error. Numbers are strict: 30.0 is
  // refused although it is whole, and 4294967296 is one above the largest u32. Null is refused for
  // deviceJwt, though connectToken accepts it.
  struct Case {
    std::string text;
    std::string error_starts;
  } cases[] = {
      {with(R"("fps":30)", R"("fps":30,"fps":31)"), "json error: duplicate field `fps`"},
      {with(R"(,"height":720)", ""), "json error: missing field `height`"},
      {with(R"("fps":30)", R"("fps":30.0)"), "json error: invalid type: floating point `30.0`, expected u32"},
      {with(R"("fps":30)", R"("fps":-1)"), "json error: invalid value: integer `-1`, expected u32"},
      {with(R"("width":1280)", R"("width":4294967296)"), "json error: invalid value: integer `4294967296`"},
      {with(R"("sessionId":"S1")", R"("sessionId":5)"), "json error: invalid type: integer `5`, expected a string"},
      {with(R"("connectToken":"ct")", R"("connectToken":7)"), "json error: invalid type: integer `7`"},
      {with(R"("deviceJwt":"jwt")", R"("deviceJwt":null)"), "json error: invalid type: null, expected a string"},
      {with(R"([{"urls":["stun:stun.example:3478"],"username":"u","credential":"c"}])", R"({"urls":[]})"),
       "json error: invalid type: map, expected a sequence"},
      {with(R"({"urls":["stun:stun.example:3478"],"username":"u","credential":"c"})", R"({"username":"u"})"),
       "json error: missing field `urls`"},
      {with(R"(["stun:stun.example:3478"])", R"("stun:stun.example:3478")"),
       "json error: invalid type: string \"stun:stun.example:3478\", expected a sequence"},
      {R"("params")", "json error: invalid type: string \"params\", expected struct SessionParams"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error(c.text);
    // Prints the text along with the error, since the cases share one loop and would otherwise be
    // hard to tell apart.
    EXPECT_EQ(got.rfind(c.error_starts, 0), 0u) << c.text << "\n  got: " << got;
  }
}

TEST(SessionParamsReading, ArrayForms) {
  // Records may also be arrays, read by position: id, URL, jwt, connect token, ICE servers,
  // bitrate, fps, width, height. An ICE entry is urls, username, credential, so the innermost list
  // holds the urls of a single server.
  auto full = read_text(R"(["S","wss://h/","jwt",null,[[["stun:h:1"],null,null]],1,2,3,4])");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->session_id, "S");
  EXPECT_FALSE(full->connect_token.has_value());
  ASSERT_EQ(full->ice_servers.size(), 1u);
  EXPECT_EQ(full->height, 4u);

  // By position nothing may be left out, not even an optional value, which has to be written as
  // null. Dropping the last number leaves 8 elements instead of 9.
  EXPECT_EQ(read_error(R"(["S","wss://h/","jwt",null,[],1,2,3])").rfind(
                "json error: invalid length 8, expected struct SessionParams with 9 elements", 0),
            0u);
  // The outer array is complete here; the short one is the ICE entry, with urls but no two nulls.
  EXPECT_EQ(read_error(R"(["S","wss://h/","jwt",null,[[["stun:h:1"]]],1,2,3,4])")
                .rfind("json error: invalid length 1, expected struct IceServerEntry with 3 elements", 0),
            0u);
  // One element too many is refused as well, not ignored.
  EXPECT_EQ(read_error(R"(["S","wss://h/","jwt",null,[],1,2,3,4,5])").rfind("json error: invalid length 10", 0), 0u);
}

// Sets just the four fields the URL cases vary; the rest keep their defaults.
SessionParams url_params(std::string url, std::string jwt, std::optional<std::string> token, std::string id = "S1") {
  SessionParams p;
  p.signaling_url = std::move(url);
  p.device_jwt = std::move(jwt);
  p.connect_token = std::move(token);
  p.session_id = std::move(id);
  return p;
}

TEST(SignalingUrl, AppendsTheQueryPairsInOrder) {
  // The pairs come as resumeToken, token, role, sessionId. An empty jwt drops token, while
  // resumeToken is dropped only when there is no value. An existing query is kept as written and
  // extended with &, a fragment stays last, and a bare host gains a slash. Added values are
  // encoded by UTF-8 byte, so ü becomes %C3%BC.
  struct Case {
    SessionParams params;
    const char* want;
  } cases[] = {
      {url_params("wss://sig.example/ws", "jwt", "ct"), "wss://sig.example/ws?resumeToken=ct&token=jwt&role=device&sessionId=S1"},
      {url_params("wss://sig.example/ws", "", std::nullopt), "wss://sig.example/ws?role=device&sessionId=S1"},
      {url_params("wss://sig.example/ws", "", ""), "wss://sig.example/ws?resumeToken=&role=device&sessionId=S1"},
      {url_params("ws://sig.example", "", std::nullopt), "ws://sig.example/?role=device&sessionId=S1"},
      {url_params("ws://sig.example:8443", "j", std::nullopt), "ws://sig.example:8443/?token=j&role=device&sessionId=S1"},
      {url_params("wss://h/ws?v=2&x=a+b", "", std::nullopt), "wss://h/ws?v=2&x=a+b&role=device&sessionId=S1"},
      {url_params("wss://h/ws?", "", std::nullopt), "wss://h/ws?role=device&sessionId=S1"},
      {url_params("wss://h/ws#frag", "", std::nullopt), "wss://h/ws?role=device&sessionId=S1#frag"},
      {url_params("wss://h/ws?a=1#frag", "", std::nullopt), "wss://h/ws?a=1&role=device&sessionId=S1#frag"},
      {url_params("wss://h/ws", "a b+c&d=e", std::nullopt, "ü/é"),
       "wss://h/ws?token=a+b%2Bc%26d%3De&role=device&sessionId=%C3%BC%2F%C3%A9"},
      {url_params("http://h/ws", "", std::nullopt), "http://h/ws?role=device&sessionId=S1"},
  };
  for (const auto& c : cases) {
    auto url = build_signaling_url(c.params);
    // Stops at the first refused URL, because the next line reads the result.
    ASSERT_TRUE(url) << c.params.signaling_url << ": " << url.error().display();
    EXPECT_EQ(*url, c.want) << c.params.signaling_url;
  }
}

TEST(SignalingUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  // Two of these have no scheme and one is empty; the last is absolute but has a blank in its
  // path.
  for (const char* bad : {"/ws", "", "sig.example/ws", "wss://h/ws x"}) {
    auto url = build_signaling_url(url_params(bad, "jwt", "ct"));
    ASSERT_FALSE(url) << bad;
    const std::string text = url.error().display();
    EXPECT_EQ(text.rfind("internal: invalid signaling url: ", 0), 0u) << text;
  }
  auto url = build_signaling_url(url_params("/ws", "", std::nullopt));
  ASSERT_FALSE(url);
  // With no query to cut, the refused URL appears whole, followed by a reason in parentheses.
  EXPECT_EQ(url.error().display().rfind("internal: invalid signaling url: /ws (", 0), 0u) << url.error().display();
}

TEST(SignalingUrl, RefusalTextsCarryNoQueryFragmentOrUserInfo) {
  // Unparsable on purpose (the blank), with secrets in every part a message could show.
  auto url = build_signaling_url(url_params("wss://user:pw-secret@h:1/a b?token=jwt-secret#frag-secret", "", std::nullopt));
  ASSERT_FALSE(url);
  const std::string text = url.error().display();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The host, port and path do stay in the text, so the message still shows which URL was refused.
  EXPECT_NE(text.find("wss://h:1/a b"), std::string::npos) << text;
}

TEST(FormEncoding, KeepsOnlyTheUnreservedSet) {
  // Letters, digits and * - . _ pass through unchanged. A blank becomes +, and other bytes become
  // % with two uppercase hex digits, including ~, which some other URL encodings leave alone.
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode(" "), "+");
  EXPECT_EQ(form_urlencode("+&=/?#%~!'()"), "%2B%26%3D%2F%3F%23%25%7E%21%27%28%29");
  // The length is given because the string starts with a zero byte, which would otherwise end it
  // at once. The byte 0xFF must come out as FF, even where char is signed.
  EXPECT_EQ(form_urlencode(std::string("\0\x7f\xff", 3)), "%00%7F%FF");
  // One character of three UTF-8 bytes gives three escapes.
  EXPECT_EQ(form_urlencode("日"), "%E6%97%A5");
}

TEST(SessionStatusForms, JsonTaggedByKind) {
  using S = SessionStatus;
  // A default-built status is idle, and idle has no member besides its kind.
  EXPECT_EQ(session_status_json(S{}), R"({"kind":"idle"})");
  EXPECT_EQ(session_status_json(S{S::Connecting{"a"}}), R"({"kind":"connecting","session_id":"a"})");
  EXPECT_EQ(session_status_json(S{S::Connected{"a", 1700000000}}),
            R"({"kind":"connected","session_id":"a","started_at":1700000000})");
  EXPECT_EQ(session_status_json(S{S::Disconnecting{""}}), R"({"kind":"disconnecting","session_id":""})");
  // An error carries a message but no session id, and quotes inside the message must be escaped to
  // keep the JSON valid.
  EXPECT_EQ(session_status_json(S{S::Error{"x \"y\""}}), R"({"kind":"error","message":"x \"y\""})");
}

TEST(SessionStatusForms, DiagnosticQuotesAndEscapes) {
  using S = SessionStatus;
  EXPECT_EQ(session_status_diagnostic(S{}), "Idle");
  // The diagnostic form isn't JSON, but it escapes quotes and backslashes in the same way.
  EXPECT_EQ(session_status_diagnostic(S{S::Connecting{"a\"b\\c"}}), R"(Connecting { session_id: "a\"b\\c" })");
  EXPECT_EQ(session_status_diagnostic(S{S::Connected{"a", 5}}), R"(Connected { session_id: "a", started_at: 5 })");
  EXPECT_EQ(session_status_diagnostic(S{S::Disconnecting{"d"}}), R"(Disconnecting { session_id: "d" })");
  // The input holds a real line break, while the expected raw string holds a backslash and an n,
  // so the diagnostic stays on one line.
  EXPECT_EQ(session_status_diagnostic(S{S::Error{"line\nbreak"}}), R"(Error { message: "line\nbreak" })");
}

}  // namespace
}  // namespace pelmor
