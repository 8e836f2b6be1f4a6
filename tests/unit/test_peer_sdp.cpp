/*
 * Checks the session description parser against a table of accepted and refused texts, then looks
 * at the structure it builds from a full browser offer. Each row goes through peer::parse_sdp on
 * its own, and a refused row is matched by a part of its error text, which mostly names the
 * offending line. The shared head supplies a valid session part, so a row can put its fault in
 * exactly one later line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/peer/sdp.hpp"
#include "support/sdp_offers.hpp"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using testing::chromium_offer;
using testing::kSdpHead;

TEST(PeerSdp, GrammarTable) {
  struct Case {
    std::string sdp;
    std::string error;  // empty: accepted
  } cases[] = {
      {chromium_offer(), ""},
      {kSdpHead, ""},
      {"v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 RTP/AVP 96", ""},  // LF only, last line unterminated
      {kSdpHead + "a=ice-lite\r\nm=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\nb=AS:64\r\na=inactive\r\n", ""},
      {"", "the description is empty"},
      {"hello", "line 1: not a \"<type>=<value>\" line"},
      {"v=1\r\n", "line 1: the version must be \"v=0\""},
      {"o=- 1 2 IN IP4 0.0.0.0\r\n", "line 1: the description must start with \"v=0\""},
      {"v=0\r\ns=-\r\n", "line 2: the origin line must follow the version"},
      {"v=0\r\no=- x 2 IN IP4 0.0.0.0\r\n", "line 2: the origin's session id and version must be numbers"},
      {"v=0\r\no=- 1 2 IN IP4\r\n", "line 2: the origin needs six fields"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nt=0 0\r\n", "line 3: the session name must follow the origin"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nm=video 9 RTP/AVP 96\r\n", "line 4: a media section before"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\n", "lacks its origin, session name or timing"},
      {kSdpHead + "x=1\r\n", "line 5: \"x=\" does not belong at session level"},
      {kSdpHead + "m=video 9 RTP/AVP 96\r\ns=-\r\n", "line 6: \"s=\" does not belong in a media section"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\na=x\r\nt=0 0\r\n", "line 5: \"t=\" is out of order"},
      {kSdpHead + "s=again\r\n", "line 5: \"s=\" is out of order"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nr=1 2 3\r\n", "line 4: a repeat line must follow a timing line"},
      {kSdpHead + "t=x 0\r\n", "line 5: the timing needs two numbers"},
      {kSdpHead + "m=video 9 RTP/AVP\r\n", "line 5: the media line needs media, port, protocol"},
      {kSdpHead + "m=video 70000 RTP/AVP 96\r\n", "line 5: the media port is not a port number"},
      {kSdpHead + "m=video 9 RTP/AVP 96\r\nc=IN IP4\r\n", "line 6: the connection data needs"},
      {kSdpHead + "m=video 9 RTP/AVP 96\r\nb=AS\r\n", "line 6: the bandwidth must be"},
      {kSdpHead + "a=:x\r\n", "line 5: the attribute name is not a token"},
      {kSdpHead + "a=x\ry\r\n", "line 5: a control character inside the line"},
      {kSdpHead + "\r\nm=video 9 RTP/AVP 96\r\n", "line 5: not a \"<type>=<value>\" line"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=\r\n", "line 3: the value is empty"},
  };
  for (const auto& c : cases) {
    auto r = peer::parse_sdp(c.sdp);
    if (c.error.empty()) {
      // The error is asked for only when parsing failed, since a successful result has none to
      // print.
      EXPECT_TRUE(r.ok()) << c.sdp << "\n" << (r.ok() ? "" : r.error().text());
    } else {
      // Stops the test here, because the next check reads an error that a successful result does
      // not have.
      ASSERT_FALSE(r.ok()) << c.sdp;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.sdp;
    }
  }

  auto parsed = peer::parse_sdp(chromium_offer());
  ASSERT_TRUE(parsed.ok());
  // Stops before the indexing below if the video and data channel sections are not both there.
  ASSERT_EQ(parsed->media.size(), 2u);
  EXPECT_EQ(parsed->media[0].media, "video");
  EXPECT_EQ(parsed->media[0].formats.size(), 8u);
  EXPECT_EQ(parsed->media[1].proto, "UDP/DTLS/SCTP");
  // These are the session-level attributes, kept apart from those of the media sections. The line
  // is split at its first colon, so "group:BUNDLE 0 1" gives the key "group" and the value "BUNDLE
  // 0 1".
  EXPECT_EQ(parsed->attributes[0].key, "group");
  EXPECT_EQ(parsed->attributes[0].value, "BUNDLE 0 1");
}

}  // namespace
}  // namespace pelmor
