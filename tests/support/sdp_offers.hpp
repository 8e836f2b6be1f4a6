/*
 * Builds offer texts by plain string concatenation, with no parsing or checking. One builder gives
 * a full browser-like offer whose only variable is the session version; the other puts a caller's
 * formats and attributes under a minimal shared head, for tests that need one odd section. SDP
 * lines end in CRLF, so each piece added must bring its own.
 */
#pragma once
// Session descriptions the peer tests share.

#include <string>
#include <tuple>

namespace pelmor::testing {

// An offer as Chromium writes it for recvonly video plus data channels, cut to the formats that
// matter: VP8, H.264 baseline and constrained baseline in both packetization modes, with RTX.
inline std::string chromium_offer(int version = 2) {
  // The version lands in the o= line behind a fixed session id, so a higher number reads as a
  // later offer of the same session. Payload types in the m=video line must match the rtpmap
  // lines, including those the loop below adds.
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
  // Each row is an H.264 payload type, its RTX payload type and the format parameters. The first
  // row gives rtpmap:102, five feedback lines and fmtp:102 with packetization-mode=1, then
  // rtpmap:103 as rtx with apt=102, which ties the retransmissions to 102. A new row also needs
  // both numbers in the m=video line.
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
  // The ICE credentials and fingerprint repeat those of the video section because the BUNDLE group
  // puts both sections on one transport. The mid of 1 must stay listed in that group line.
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

// The four lines every description starts with.
inline const std::string kSdpHead = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

// The head and one video section with these formats and attribute lines.
inline std::string video_offer(const std::string& formats, const std::string& attributes, int port = 9) {
  // With formats "96" and the default port the middle line is "m=video 9 UDP/TLS/RTP/SAVPF 96".
  // The attributes follow unchanged, so they must end in CRLF themselves.
  return kSdpHead + "m=video " + std::to_string(port) + " UDP/TLS/RTP/SAVPF " + formats + "\r\n" + attributes;
}

}  // namespace pelmor::testing
