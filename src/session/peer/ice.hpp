#pragma once
// ICE as the session sees it: the servers a session is given, candidates both ways, and the rules
// that turn them into what webrtcbin takes and what the viewer is given. No GStreamer here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace pelmor {

// One STUN or TURN server of a session.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// One ICE candidate in the RTCIceCandidateInit form, as signaling carries it both ways.
struct IceCandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

namespace peer {

// A remote candidate text without its leading "candidate:" (exactly these bytes, only at the
// start); empty for the viewer's end-of-candidates. Fails with the reason when the rest is not a
// candidate attribute value.
Result<std::string> parse_remote_candidate(std::string_view text);

// The stack's local candidate in the form the viewer is given: "candidate:", foundation,
// component, transport in lower case, priority, address, port, "typ" and type, then " tcptype X"
// for TCP and " raddr A rport P" when there is a related address. None when it does not parse.
std::optional<std::string> format_local_candidate(std::string_view stack_candidate);

// The ICE servers as webrtcbin takes them: one STUN server ("stun://host:port") and any number of
// TURN servers ("turn://user:password@host:port?transport=udp", user and password escaped).
struct IceConfig {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
};

// Checks every URL ("stun:", "stuns:", "turn:", "turns:" forms) and the TURN credentials. libnice
// takes one STUN server (the first "stun:" URL) and no STUN over TLS ("stuns:" URLs are accepted and
// not used).
Result<IceConfig> map_ice_servers(const std::vector<IceServerEntry>& servers);

}  // namespace peer
}  // namespace pelmor
