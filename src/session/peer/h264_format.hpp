#pragma once
// Which of the viewer's offered H.264 formats the agent answers with.

#include <optional>
#include <string>
#include <string_view>

#include "session/peer/sdp.hpp"

namespace pelmor::peer {

// The header extension of transport-wide congestion control.
inline constexpr std::string_view kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The H.264 format the agent sends in answer to an offer.
struct VideoFormat {
  int payload_type = 0;                        // the viewer's number
  std::string profile_level_id;                // the viewer's, when it gave one
  std::optional<int> twcc_extension_id;        // transport-wide congestion control, when offered
};

// The first offered H.264 format with packetization mode 1 that has the same profile as one the
// agent registers (42 00, 42 e0, 64 00; the level is free); failing that, the first offered H.264
// format with packetization mode 1. Mode 0 is never chosen: the payloader cannot produce it.
std::optional<VideoFormat> choose_h264_format(const SdpSession& offer);

}  // namespace pelmor::peer
