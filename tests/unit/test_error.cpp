/*
 * Fixes the two texts an AgentError can produce: display, a readable sentence, and debug, a
 * structured form with quoted and escaped strings. I/O, JSON and HTTP errors are converted into
 * AgentError first and keep their own details, such as the errno, the line and column or the URL.
 * The last test covers clip_for_display, which shortens text to a byte limit.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.hpp"
#include "text.hpp"

namespace pelmor {
namespace {

struct DisplayCase {
  AgentError error;
  std::string display;
  std::string debug;
};

// Display passes the message through byte for byte, while debug escapes it. In \xff\xc3\xa9\xc3
// the middle pair is a valid character and stays, but the stray bytes on both sides are written as
// \xff and \xc3.
TEST(AgentError, DisplayAndDebugTexts) {
  const DisplayCase cases[] = {
      {AgentError::config("bad: value"), "config error: bad: value", "Config(\"bad: value\")"},
      {AgentError::crypto("x"), "crypto error: x", "Crypto(\"x\")"},
      {AgentError::key_store("set_secret: locked"), "key store error: set_secret: locked",
       "KeyStore(\"set_secret: locked\")"},
      {AgentError::not_paired(), "not paired \u2014 call `pair_device` first", "NotPaired"},
      {AgentError::backend(401, "require_repair"), "backend rejected request (401): require_repair",
       "Backend { status: 401, message: \"require_repair\" }"},
      {AgentError::certificate("from_pem: no key"), "invalid certificate: from_pem: no key",
       "Certificate(\"from_pem: no key\")"},
      {AgentError::fence("stale"), "fencing token rejected: stale", "Fence(\"stale\")"},
      {AgentError::internal(""), "internal: ", "Internal(\"\")"},
      {AgentError::internal("a \"q\"\n\x1b"), "internal: a \"q\"\n\x1b", "Internal(\"a \\\"q\\\"\\n\\u{1b}\")"},
      // Bytes that are not UTF-8 keep the debug form valid text.
      {AgentError::internal("\xff\xc3\xa9\xc3"), "internal: \xff\xc3\xa9\xc3", "Internal(\"\\xff\xc3\xa9\\xc3\")"},
      {IoError::custom("no HOME/XDG_CONFIG_HOME"), "io error: no HOME/XDG_CONFIG_HOME",
       "Io(Custom(\"no HOME/XDG_CONFIG_HOME\"))"},
      {IoError::from_errno(ENOENT), "io error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {JsonError{"missing field `data`", 1, 17}, "json error: missing field `data` at line 1 column 17",
       "Json(Error(\"missing field `data`\", line: 1, column: 17))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The URL part appears only when a URL is known. A status from 400 counts as a client error and
// one from 500 as a server error; 499 has no standard reason phrase, so its number stands alone.
TEST(AgentError, HttpPhrases) {
  using K = HttpError::Kind;
  const std::string url = "https://api.pelmor.example/api/x";
  struct Case {
    HttpError e;
    std::string text;
  } cases[] = {
      {{K::Builder, std::nullopt}, "http error: builder error"},
      {{K::Request, url}, "http error: error sending request for url (" + url + ")"},
      {{K::Redirect, url}, "http error: error following redirect for url (" + url + ")"},
      {{K::Status, url, 404}, "http error: HTTP status client error (404 Not Found) for url (" + url + ")"},
      {{K::Status, url, 503}, "http error: HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
      {{K::Status, std::nullopt, 499}, "http error: HTTP status client error (499)"},
      {{K::Body, url}, "http error: request or response body error for url (" + url + ")"},
      {{K::Decode, url}, "http error: error decoding response body for url (" + url + ")"},
      {{K::Upgrade, std::nullopt}, "http error: error upgrading connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentError(c.e).display(), c.text);
}

// The transport's own explanation is found in the debug text only, so display stays the same
// whatever caused the failure.
TEST(AgentError, HttpDetailStaysOutOfDisplay) {
  HttpError e{HttpError::Kind::Request, "https://h/", 0, "Couldn't connect to server"};
  EXPECT_EQ(AgentError(e).display(), "http error: error sending request for url (https://h/)");
  EXPECT_NE(AgentError(e).debug().find("Couldn't connect"), std::string::npos);
}

// The limit counts bytes, and the ellipsis comes on top of it. With "ab", a two-byte character and
// "x", a limit of 3 falls inside the character, so the cut moves back to 2. Invalid bytes are
// replaced before measuring: \xff\xff grows to 6 bytes, and a limit of 4 leaves one replacement
// character.
TEST(ClipForDisplay, PeerTextInErrorsStaysShortAndValid) {
  const std::string e_acute = "\xc3\xa9";
  const struct {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\xe2\x80\xa6"},
      {"ab" + e_acute + "x", 3, "ab\xe2\x80\xa6"},  // never half a character
      {"ab" + e_acute, 4, "ab" + e_acute},
      {"a\xff", 4, "a\xef\xbf\xbd"},                // invalid bytes replaced
      {"\xff\xff", 4, "\xef\xbf\xbd\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_for_display(c.text, c.max), c.want) << c.text;
  const std::string big(1 << 20, 'k');
  // Without an explicit limit 256 bytes are kept, however long the input.
  EXPECT_EQ(clip_for_display(big), std::string(256, 'k') + "\xe2\x80\xa6");
}

}  // namespace
}  // namespace pelmor
