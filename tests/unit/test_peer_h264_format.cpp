#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "session/peer/h264_format.hpp"
#include "support/sdp_offers.hpp"

namespace pelmor {
namespace {

using testing::chromium_offer;
using testing::video_offer;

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
      // Format tokens that are no payload type, and clock rates that only start with 90000.
      {"a format that is not a number is skipped",
       video_offer("x 97", "a=rtpmap:x H264/90000\r\na=fmtp:x packetization-mode=1\r\n" + h264(97, "packetization-mode=1")),
       97, "", std::nullopt},
      {"payload types above 127 are skipped",
       video_offer("128 300 96", h264(128, "packetization-mode=1") + h264(300, "packetization-mode=1") +
                                     h264(96, "packetization-mode=1")),
       96, "", std::nullopt},
      {"a 900001 Hz clock is not 90 kHz",
       video_offer("100", "a=rtpmap:100 H264/900001\r\na=fmtp:100 packetization-mode=1\r\n"), std::nullopt, "",
       std::nullopt},
      {"no clock rate", video_offer("100", "a=rtpmap:100 H264\r\na=fmtp:100 packetization-mode=1\r\n"), std::nullopt,
       "", std::nullopt},
      {"a channel count after the rate", video_offer("100", "a=rtpmap:100 H264/90000/1\r\na=fmtp:100 packetization-mode=1\r\n"),
       100, "", std::nullopt},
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

}  // namespace
}  // namespace pelmor
