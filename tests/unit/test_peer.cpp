// The peer session's rules, and the session itself as far as it goes without a viewer (the real
// viewer is in the end-to-end test).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>

#include "logging/log.hpp"
#include "session/peer.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An offer as Chromium writes it for recvonly video plus data channels, cut to the formats that
// matter: VP8, H.264 baseline and constrained baseline in both packetization modes, with RTX.
std::string chromium_offer(int version = 2) {
  std::string sdp =
      "v=0\r\n"
      "o=- 8634931074609252340 " + std::to_string(version) + " IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 107 108 109\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:jXIM\r\n"
      "a=ice-pwd:EJP+1HDJrw+vYnMo6iHPZAUT\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 E5:C5:05:FB:22:9F:2E:FA:9C:DD:E5:CD:96:6A:81:97:DA:8C:A5:05:CA:DC:F1:34:79:1C:DD:90:3B:F8:64:34\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
      "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=recvonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtcp-fb:96 goog-remb\r\n"
      "a=rtcp-fb:96 transport-cc\r\n"
      "a=rtcp-fb:96 ccm fir\r\n"
      "a=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\n"
      "a=rtpmap:97 rtx/90000\r\n"
      "a=fmtp:97 apt=96\r\n";
  for (auto [pt, rtx, fmtp] : {std::tuple{102, 103, "packetization-mode=1;profile-level-id=42001f"},
                               std::tuple{104, 107, "packetization-mode=0;profile-level-id=42001f"},
                               std::tuple{108, 109, "packetization-mode=1;profile-level-id=42e01f"}}) {
    auto p = std::to_string(pt);
    sdp += "a=rtpmap:" + p + " H264/90000\r\n";
    for (auto fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}) sdp += "a=rtcp-fb:" + p + " " + fb + "\r\n";
    sdp += "a=fmtp:" + p + " level-asymmetry-allowed=1;" + fmtp + "\r\n";
    sdp += "a=rtpmap:" + std::to_string(rtx) + " rtx/90000\r\n";
    sdp += "a=fmtp:" + std::to_string(rtx) + " apt=" + p + "\r\n";
  }
  sdp +=
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:jXIM\r\n"
      "a=ice-pwd:EJP+1HDJrw+vYnMo6iHPZAUT\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 E5:C5:05:FB:22:9F:2E:FA:9C:DD:E5:CD:96:6A:81:97:DA:8C:A5:05:CA:DC:F1:34:79:1C:DD:90:3B:F8:64:34\r\n"
      "a=setup:actpass\r\n"
      "a=mid:1\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  return sdp;
}

const std::string kHead = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

TEST(PeerSdp, GrammarTable) {
  struct Case {
    std::string sdp;
    std::string error;  // empty: accepted
  } cases[] = {
      {chromium_offer(), ""},
      {kHead, ""},
      {"v=0\no=- 1 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 RTP/AVP 96", ""},  // LF only, last line unterminated
      {kHead + "a=ice-lite\r\nm=audio 0 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\nb=AS:64\r\na=inactive\r\n", ""},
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
      {kHead + "x=1\r\n", "line 5: \"x=\" does not belong at session level"},
      {kHead + "m=video 9 RTP/AVP 96\r\ns=-\r\n", "line 6: \"s=\" does not belong in a media section"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\na=x\r\nt=0 0\r\n", "line 5: \"t=\" is out of order"},
      {kHead + "s=again\r\n", "line 5: \"s=\" is out of order"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nr=1 2 3\r\n", "line 4: a repeat line must follow a timing line"},
      {kHead + "t=x 0\r\n", "line 5: the timing needs two numbers"},
      {kHead + "m=video 9 RTP/AVP\r\n", "line 5: the media line needs media, port, protocol"},
      {kHead + "m=video 70000 RTP/AVP 96\r\n", "line 5: the media port is not a port number"},
      {kHead + "m=video 9 RTP/AVP 96\r\nc=IN IP4\r\n", "line 6: the connection data needs"},
      {kHead + "m=video 9 RTP/AVP 96\r\nb=AS\r\n", "line 6: the bandwidth must be"},
      {kHead + "a=:x\r\n", "line 5: the attribute name is not a token"},
      {kHead + "a=x\ry\r\n", "line 5: a control character inside the line"},
      {kHead + "\r\nm=video 9 RTP/AVP 96\r\n", "line 5: not a \"<type>=<value>\" line"},
      {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=\r\n", "line 3: the value is empty"},
  };
  for (const auto& c : cases) {
    auto r = peer::parse_sdp(c.sdp);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.sdp << "\n" << (r.ok() ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r.ok()) << c.sdp;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.sdp;
    }
  }

  auto parsed = peer::parse_sdp(chromium_offer());
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->media.size(), 2u);
  EXPECT_EQ(parsed->media[0].media, "video");
  EXPECT_EQ(parsed->media[0].formats.size(), 8u);
  EXPECT_EQ(parsed->media[1].proto, "UDP/DTLS/SCTP");
  EXPECT_EQ(parsed->attributes[0].key, "group");
  EXPECT_EQ(parsed->attributes[0].value, "BUNDLE 0 1");
}

std::string video_offer(const std::string& formats, const std::string& attributes, int port = 9) {
  return kHead + "m=video " + std::to_string(port) + " UDP/TLS/RTP/SAVPF " + formats + "\r\n" + attributes;
}

TEST(PeerVideoFormat, PayloadTypeChoice) {
  const std::string twcc = "a=extmap:7 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  auto h264 = [](int pt, const std::string& fmtp) {
    std::string out = "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
    if (!fmtp.empty()) out += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\r\n";
    return out;
  };
  struct Case {
    const char* name;
    std::string sdp;
    std::optional<int> pt;
    std::string profile_level_id;
    std::optional<int> twcc;
  } cases[] = {
      {"chromium", chromium_offer(), 102, "42001f", 4},
      {"mode 0 is skipped for the mode 1 format after it",
       video_offer("104 102", h264(104, "packetization-mode=0;profile-level-id=42001f") +
                                  h264(102, "packetization-mode=1;profile-level-id=42001f")),
       102, "42001f", std::nullopt},
      {"mode 0 only", video_offer("104", h264(104, "packetization-mode=0;profile-level-id=42e01f")), std::nullopt, "",
       std::nullopt},
      {"no fmtp means mode 0", video_offer("100", h264(100, "")), std::nullopt, "", std::nullopt},
      {"a registered profile beats an earlier unregistered one",
       video_offer("116 108", twcc + h264(116, "packetization-mode=1;profile-level-id=4d001f") +
                                  h264(108, "profile-level-id=42E01F;packetization-mode=1")),
       108, "42E01F", 7},
      {"the level is free", video_offer("120", h264(120, "packetization-mode=1;profile-level-id=640c34")), 120,
       "640c34", std::nullopt},
      {"by name when no profile matches", video_offer("116", h264(116, "packetization-mode=1;profile-level-id=4d001f")),
       116, "4d001f", std::nullopt},
      {"by name without a profile", video_offer("99", h264(99, "packetization-mode=1")), 99, "", std::nullopt},
      {"encoding name in lower case", video_offer("98", "a=rtpmap:98 h264/90000\r\na=fmtp:98 packetization-mode=1\r\n"),
       98, "", std::nullopt},
      {"VP8 only", video_offer("96", "a=rtpmap:96 VP8/90000\r\n"), std::nullopt, "", std::nullopt},
      {"a rejected video section is skipped",
       video_offer("102", h264(102, "packetization-mode=1;profile-level-id=42001f"), 0) +
           "m=video 9 UDP/TLS/RTP/SAVPF 110\r\n" + h264(110, "packetization-mode=1;profile-level-id=42e01f"),
       110, "42e01f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = peer::parse_sdp(c.sdp);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().text();
    auto chosen = peer::choose_h264_format(*parsed);
    ASSERT_EQ(chosen.has_value(), c.pt.has_value()) << c.name;
    if (!chosen) continue;
    EXPECT_EQ(chosen->payload_type, *c.pt) << c.name;
    EXPECT_EQ(chosen->profile_level_id, c.profile_level_id) << c.name;
    EXPECT_EQ(chosen->twcc_extension_id, c.twcc) << c.name;
  }
}

TEST(PeerCandidates, RemoteCandidateRules) {
  const std::string chromium =
      "842163049 1 udp 1677729535 10.250.0.1 54321 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag jXIM network-cost 999";
  struct Case {
    std::string text;
    std::optional<std::string> value;  // none: rejected
    std::string error = "";
  } cases[] = {
      {"candidate:" + chromium, chromium},
      {chromium, chromium},
      {"", ""},
      {"candidate:", ""},
      {"candidate:1 1 TCP 1015021823 10.250.0.1 9 typ host tcptype active", "1 1 TCP 1015021823 10.250.0.1 9 typ host tcptype active"},
      {"candidate:a+/B 256 udp 4294967295 fe80::1 65535 typ host", "a+/B 256 udp 4294967295 fe80::1 65535 typ host"},
      // The prefix in another letter case stays and is read as part of the foundation.
      {"Candidate:" + chromium, std::nullopt, "the foundation must be"},
      {"candidate:1 1 udp 1 10.0.0.1 5000", std::nullopt, "a candidate needs"},
      {"candidate:1 1 udp 1 10.0.0.1 70000 typ host", std::nullopt, "the port is not a port number"},
      {"candidate:1 0 udp 1 10.0.0.1 5000 typ host", std::nullopt, "the component id"},
      {"candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host", std::nullopt, "the priority"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 type host", std::nullopt, "\"typ\" must follow the port"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ host generation", std::nullopt, "an extension name lacks its value"},
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ srflx raddr 10.0.0.2 rport x", std::nullopt, "the related port"},
      {"candidate:1  1 udp 1 10.0.0.1 5000 typ host", std::nullopt, "a field is empty"},
      {" candidate:1 1 udp 1 10.0.0.1 5000 typ host", std::nullopt, "a field is empty"},
      {"candidate:" + std::string(33, 'f') + " 1 udp 1 10.0.0.1 5000 typ host", std::nullopt, "the foundation"},
  };
  for (const auto& c : cases) {
    auto r = peer::parse_remote_candidate(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(PeerCandidates, LocalCandidateForm) {
  struct Case {
    const char* stack;
    std::optional<std::string> want;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 10.250.0.1 56863 typ host", "candidate:1 1 udp 2015363327 10.250.0.1 56863 typ host"},
      {"candidate:2 1 TCP 1015021823 10.250.0.1 9 typ host tcptype active",
       "candidate:2 1 tcp 1015021823 10.250.0.1 9 typ host tcptype active"},
      {"a=candidate:3 1 UDP 1677721855 203.0.113.5 40000 typ srflx raddr 10.250.0.1 rport 56863",
       "candidate:3 1 udp 1677721855 203.0.113.5 40000 typ srflx raddr 10.250.0.1 rport 56863"},
      {"candidate:4 1 UDP 2015363583 fe80::c8a8:b4ff:fe7f:65aa 45300 typ host generation 0 network-cost 10",
       "candidate:4 1 udp 2015363583 fe80::c8a8:b4ff:fe7f:65aa 45300 typ host"},
      {"candidate:5 1 UDP 1 10.0.0.1 5000 typ host tcptype active", "candidate:5 1 udp 1 10.0.0.1 5000 typ host"},
      {"", std::nullopt},
      {"1 1 UDP 1 10.0.0.1 5000 typ host", std::nullopt},
      {"candidate:1 1 UDP 1 10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer::format_local_candidate(c.stack), c.want) << c.stack;
}

TEST(PeerIceServers, UrlAndCredentialRules) {
  using Entries = std::vector<IceServerEntry>;
  struct Case {
    const char* name;
    Entries servers;
    std::optional<std::string> stun;
    std::vector<std::string> turn;
    std::string error = "";
  } cases[] = {
      {"none", {}, std::nullopt, {}},
      {"stun with the default port", {{{"stun:stun.example.org"}, {}, {}}}, "stun://stun.example.org:3478", {}},
      {"only the first stun is used", {{{"stun:[2001:db8::1]:19302", "stun:b.example.org"}, {}, {}}},
       "stun://[2001:db8::1]:19302", {}},
      {"stuns is accepted and not used", {{{"stuns:stun.example.org"}, {}, {}}}, std::nullopt, {}},
      {"credential without user on stun", {{{"stun:10.0.0.1:3478"}, std::nullopt, "secret"}}, "stun://10.0.0.1:3478", {}},
      {"turn with escaped credentials",
       {{{"turn:turn.example.org?transport=udp", "turns:turn.example.org:443?transport=tcp"}, "u@x", "p:w/?%"}},
       std::nullopt,
       {"turn://u%40x:p%3Aw%2F%3F%25@turn.example.org:3478?transport=udp",
        "turns://u%40x:p%3Aw%2F%3F%25@turn.example.org:443?transport=tcp"}},
      {"turn without transport", {{{"turn:192.0.2.7"}, "u", "p"}}, std::nullopt, {"turn://u:p@192.0.2.7:3478"}},
      {"turn with a user and no credential", {{{"turn:turn.example.org"}, "u", std::nullopt}}, std::nullopt, {},
       "turn server credentials required"},
      {"turn with an empty credential", {{{"turn:turn.example.org"}, "u", ""}}, std::nullopt, {},
       "turn server credentials required"},
      {"turns with a credential and no user", {{{"turns:turn.example.org"}, std::nullopt, "p"}}, std::nullopt, {},
       "turn server credentials required"},
      {"unknown scheme", {{{"http://stun.example.org"}, {}, {}}}, std::nullopt, {}, "unknown scheme type"},
      {"no scheme", {{{"stun.example.org"}, {}, {}}}, std::nullopt, {}, "unknown scheme type"},
      {"query on stun", {{{"stun:stun.example.org?transport=udp"}, {}, {}}}, std::nullopt, {},
       "queries not supported in stun address"},
      {"turn transport", {{{"turn:t.example.org?transport=sctp"}, "u", "p"}}, std::nullopt, {}, "unknown transport type"},
      {"turn query", {{{"turn:t.example.org?foo=bar"}, "u", "p"}}, std::nullopt, {}, "invalid query"},
      {"empty host", {{{"stun:"}, {}, {}}}, std::nullopt, {}, "invalid hostname"},
      {"bad host", {{{"stun:a b"}, {}, {}}}, std::nullopt, {}, "invalid hostname"},
      {"bad port", {{{"stun:stun.example.org:99999"}, {}, {}}}, std::nullopt, {}, "invalid port"},
      {"port zero", {{{"stun:stun.example.org:0"}, {}, {}}}, std::nullopt, {}, "invalid port"},
      {"the second entry is checked too",
       {{{"stun:stun.example.org"}, {}, {}}, {{"turn:t.example.org"}, std::nullopt, std::nullopt}}, std::nullopt, {},
       "turn server credentials required"},
  };
  for (const auto& c : cases) {
    auto r = peer::map_ice_servers(c.servers);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->stun_server, c.stun) << c.name;
    EXPECT_EQ(r->turn_servers, c.turn) << c.name;
  }
}

TEST(PeerTiming, RtpTimestampStepPerFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t step;
  } cases[] = {{0, 90000}, {1, 90000}, {5, 18000}, {15, 5999}, {20, 4500}, {24, 3749}, {30, 2999}, {60, 1499}};
  for (const auto& c : cases) {
    std::uint64_t duration_us = 1000000 / std::max<std::uint32_t>(c.fps, 1);  // as the capture loop computes it
    EXPECT_EQ(peer::rtp_timestamp_step(duration_us), c.step) << c.fps << " fps";
  }
}

// Frames pushed with the session's clock come out of the real payloader with exactly the step.
TEST(PeerTiming, PayloaderAdvancesByTheStep) {
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  GstElement* pipeline = gst_pipeline_new(nullptr);
  auto source = peer::add_video_source(GST_BIN(pipeline));
  ASSERT_TRUE(source.ok()) << source.error().text();
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "emit-signals", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  ASSERT_TRUE(gst_element_link(source->payloader, sink));
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // A minimal access unit: one IDR slice NAL unit after a start code.
  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0});
  peer::FrameClock clock;
  const std::uint64_t start_ns = 7'654'321'987;  // an arbitrary running time for the first frame
  struct Run {
    std::uint64_t duration_us;
    int frames;
  } runs[] = {{33333, 12}, {41666, 5}, {1000000, 2}};
  std::vector<std::uint32_t> timestamps;
  for (const auto& run : runs) {
    for (int i = 0; i < run.frames; ++i) {
      auto pushed = peer::push_access_unit(source->appsrc, au, clock.next_pts(run.duration_us, start_ns), run.duration_us);
      ASSERT_TRUE(pushed.ok()) << pushed.error().text();
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
      ASSERT_NE(sample, nullptr);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp));
      timestamps.push_back(gst_rtp_buffer_get_timestamp(&rtp));
      gst_rtp_buffer_unmap(&rtp);
      gst_sample_unref(sample);
    }
  }
  std::vector<std::uint32_t> steps;
  for (std::size_t i = 1; i < timestamps.size(); ++i) steps.push_back(timestamps[i] - timestamps[i - 1]);
  std::vector<std::uint32_t> want;
  for (const auto& run : runs) want.insert(want.end(), run.frames, peer::rtp_timestamp_step(run.duration_us));
  want.pop_back();  // n frames give n - 1 steps; the step after a frame follows that frame's duration
  EXPECT_EQ(steps, want);

  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
}

TEST(PeerKeyframes, RequestsAreRateLimitedButNeverLost) {
  using namespace std::chrono_literals;
  peer::KeyframeRequests requests(500ms);
  auto t0 = peer::KeyframeRequests::Clock::time_point{} + 10s;
  EXPECT_FALSE(requests.take(t0));  // nothing asked
  requests.raise();
  EXPECT_TRUE(requests.take(t0));
  EXPECT_FALSE(requests.take(t0 + 1ms));  // taken
  requests.raise();
  requests.raise();  // two requests inside the interval make one keyframe
  EXPECT_FALSE(requests.take(t0 + 100ms));
  EXPECT_FALSE(requests.take(t0 + 499ms));
  EXPECT_TRUE(requests.take(t0 + 500ms));
  EXPECT_FALSE(requests.take(t0 + 2s));
  requests.raise();
  EXPECT_TRUE(requests.take(t0 + 2s));
}

// ---- the session without a viewer ------------------------------------------------------------

using testing::run;

template <class T>
std::optional<T> within(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class PeerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = run(runtime_, PeerSession::create({}));
    ASSERT_TRUE(created.ok()) << created.error().text();
    session_ = std::move(created->session);
    events_.emplace(std::move(created->events));
  }
  void TearDown() override {
    if (session_) (void)run(runtime_, session_->close());
  }

  std::future<std::optional<PeerEvent>> next_event() {
    return boost::asio::co_spawn(runtime_.executor(), events_->recv(), boost::asio::use_future);
  }

  rt::Runtime runtime_{2};
  std::shared_ptr<PeerSession> session_;
  std::optional<rt::Receiver<PeerEvent>> events_;
};

TEST_F(PeerSessionTest, AnswersAChromiumOfferAtOnce) {
  auto answer = run(runtime_, session_->handle_offer(chromium_offer()));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->type, SessionDescription::Type::Answer);
  const std::string& sdp = answer->sdp;
  // H.264 under the viewer's number with the viewer's parameters and feedback, RTX for NACK.
  EXPECT_THAT(sdp, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=rtpmap:102 H264/90000\r\n"));
  EXPECT_THAT(sdp, HasSubstr("profile-level-id=42001f"));
  EXPECT_THAT(sdp, HasSubstr("packetization-mode=1"));
  for (auto fb : {"nack", "nack pli", "ccm fir", "transport-cc"}) {
    EXPECT_THAT(sdp, HasSubstr(std::string("a=rtcp-fb:102 ") + fb + "\r\n"));
  }
  EXPECT_THAT(sdp, HasSubstr("a=fmtp:103 apt=102\r\n"));
  // Only transport-wide congestion control among the offered header extensions.
  EXPECT_THAT(sdp, HasSubstr("a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  EXPECT_THAT(sdp, Not(HasSubstr("abs-send-time")));
  EXPECT_THAT(sdp, Not(HasSubstr("toffset")));
  EXPECT_THAT(sdp, HasSubstr(" msid:pelmor-screen video\r\n"));
  EXPECT_THAT(sdp, Not(HasSubstr("webrtctransceiver")));
  EXPECT_THAT(sdp, HasSubstr("a=sendonly\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=setup:active\r\n"));
  EXPECT_THAT(sdp, HasSubstr("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=sctp-port:5000\r\n"));
  // Sent before gathering: no candidate and no end-of-candidates.
  EXPECT_THAT(sdp, Not(HasSubstr("a=candidate")));
  EXPECT_THAT(sdp, Not(HasSubstr("end-of-candidates")));
  EXPECT_TRUE(peer::parse_sdp(sdp).ok());

  // A later offer on the same connection is answered the same way.
  auto again = run(runtime_, session_->handle_offer(chromium_offer(3)));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_THAT(again->sdp, HasSubstr("a=rtpmap:102 H264/90000\r\n"));
  EXPECT_THAT(again->sdp, Not(HasSubstr("sprop-parameter-sets")));
}

TEST_F(PeerSessionTest, OfferFailuresCarryTheirStep) {
  auto garbage = run(runtime_, session_->handle_offer("garbage"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(garbage.error().text(), "parse offer: line 1: not a \"<type>=<value>\" line");
  // Nothing was applied: a candidate still finds no remote description.
  auto early = run(runtime_, session_->add_remote_candidate({"candidate:1 1 udp 1 10.0.0.1 5000 typ host", {}, {}, {}}));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "add_ice_candidate: remote description is not set");

  auto no_h264 = run(runtime_, session_->handle_offer(video_offer("96", "a=rtpmap:96 VP8/90000\r\n")));
  ASSERT_FALSE(no_h264.ok());
  EXPECT_THAT(no_h264.error().text(), StartsWith("create_answer: "));

  auto answer = run(runtime_, session_->handle_offer(chromium_offer()));
  EXPECT_TRUE(answer.ok()) << answer.error().text();
}

TEST_F(PeerSessionTest, RemoteCandidatesAfterTheOffer) {
  ASSERT_TRUE(run(runtime_, session_->handle_offer(chromium_offer())).ok());
  // A loopback address: the connectivity checks ICE starts for it stay on this machine.
  const std::string value = "3138246829 1 udp 2113937151 127.0.0.1 47913 typ host generation 0 ufrag jXIM";
  struct Case {
    IceCandidatePayload payload;
    bool ok;
  } cases[] = {
      {{"candidate:" + value, "0", 0, "jXIM"}, true},
      {{value, std::nullopt, std::nullopt, std::nullopt}, true},
      {{value, "7", 3, "other"}, true},  // mid, line and fragment make no difference
      {{"", "0", 0, std::nullopt}, true},
      {{"candidate:", std::nullopt, std::nullopt, std::nullopt}, true},
      {{"Candidate:" + value, "0", 0, std::nullopt}, false},
  };
  for (auto& c : cases) {
    auto r = run(runtime_, session_->add_remote_candidate(c.payload));
    EXPECT_EQ(r.ok(), c.ok) << c.payload.candidate;
    if (!r.ok()) {
      EXPECT_THAT(r.error().text(), StartsWith("add_ice_candidate: the foundation"));
    }
  }
}

TEST_F(PeerSessionTest, SendsAndWritesBeforeTheViewerIsThereSucceed) {
  ::setenv("PELMOR_LOG", "pelmor_agent::session::peer=debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  log::install();
  ::testing::internal::CaptureStdout();
  auto control = run(runtime_, session_->send_control("{\"monitors\":[]}"));
  auto clipboard = run(runtime_, session_->send_clipboard("{\"text\":\"x\",\"type\":\"clipboard\"}"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(control.ok());
  EXPECT_TRUE(clipboard.ok());
  EXPECT_THAT(out, HasSubstr("DEBUG send_control: no control channel open yet; dropping"));
  EXPECT_EQ(out.find("clipboard"), std::string::npos) << out;

  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88});
  EXPECT_TRUE(session_->write_access_unit(au, 33333).ok());
  EXPECT_FALSE(session_->take_keyframe_request());
  EXPECT_EQ(session_->max_message_size(), 65536u);
}

TEST_F(PeerSessionTest, CloseDeliversClosedAndEndsTheQueue) {
  ASSERT_TRUE(run(runtime_, session_->handle_offer(chromium_offer())).ok());
  ASSERT_TRUE(run(runtime_, session_->close()).ok());
  // Whatever came before (local candidates, if this machine has an address to gather), Closed is
  // last and the queue ends after it.
  std::vector<std::size_t> kinds;
  for (;;) {
    auto f = next_event();
    auto event = within(f);
    ASSERT_TRUE(event.has_value()) << "the queue did not end";
    if (!*event) break;
    kinds.push_back((*event)->value.index());
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_TRUE(std::holds_alternative<PeerEvent::Closed>(PeerEvent::Value(std::in_place_index<7>)));
  EXPECT_EQ(kinds.back(), 7u);
  for (std::size_t i = 0; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], 0u);  // only LocalCandidate before it

  EXPECT_TRUE(run(runtime_, session_->close()).ok());
  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88});
  EXPECT_TRUE(session_->write_access_unit(au, 33333).ok());
}

TEST(PeerSessionCreate, TurnWithoutCredentialFails) {
  rt::Runtime runtime(1);
  auto created = run(runtime, PeerSession::create({{{"turn:turn.example.org"}, "user", std::nullopt}}));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "new_peer_connection: turn server credentials required");
  // Literal addresses, and no offer: nothing is looked up or contacted.
  auto with_turn = run(runtime, PeerSession::create({{{"stun:192.0.2.10", "turn:192.0.2.1?transport=udp"}, "u:1", "p@2"}}));
  ASSERT_TRUE(with_turn.ok()) << with_turn.error().text();
  EXPECT_TRUE(run(runtime, with_turn->session->close()).ok());
}

}  // namespace
}  // namespace pelmor
