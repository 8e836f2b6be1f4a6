#pragma once
// Reading a session description by the SDP grammar, before anything is handed to GStreamer (whose
// own parser takes garbage for a valid message).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace pelmor::peer {

struct SdpAttribute {
  std::string key;
  std::string value;  // empty for a flag attribute such as "a=rtcp-mux"
};

struct SdpMedia {
  std::string media;  // "video", "audio", "application", ...
  std::uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<SdpAttribute> attributes;
};

struct SdpSession {
  std::vector<SdpAttribute> attributes;
  std::vector<SdpMedia> media;
};

// Parses a session description by the SDP grammar: line form, line order, required lines and the
// fields of the lines the negotiation reads. The error names the line ("line 3: ...").
Result<SdpSession> parse_sdp(std::string_view text);

}  // namespace pelmor::peer
