/*
 * Picks one video format out of a parsed offer, going through sections and payload types in the
 * order the viewer listed them. For each type the rtpmap attribute must name H.264 and the fmtp
 * attribute must give packetization mode 1; the profile then decides between an immediate answer
 * and a fallback. A later section is looked at only when the earlier ones gave neither.
 */
#include "session/peer/h264_format.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace pelmor::peer {

namespace {

struct H264Params {
  std::optional<std::string> packetization_mode;
  std::optional<std::string> profile_level_id;
};

// An fmtp value is the payload type, a blank and a list of settings: "102
// packetization-mode=1;profile-level-id=42e01f" gives mode "1" and profile "42e01f" for `pt`
// "102". Keys match in any case, and a repeated key keeps its last value.
H264Params h264_params(const SdpMedia& media, std::string_view pt) {
  H264Params params;
  for (const auto& attr : media.attributes) {
    if (attr.key != "fmtp") continue;
    auto space = attr.value.find(' ');
    if (space == std::string::npos || std::string_view(attr.value).substr(0, space) != pt) continue;
    for (auto item : split(std::string_view(attr.value).substr(space + 1), ';')) {
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = ascii_lower(item.substr(0, eq));
      auto val = std::string(item.substr(eq + 1));
      if (key == "packetization-mode") params.packetization_mode = val;
      if (key == "profile-level-id") params.profile_level_id = val;
    }
  }
  return params;
}

// The first rtpmap attribute that names `pt` decides; one without a clock rate counts as no match.
bool is_h264(const SdpMedia& media, std::string_view pt) {
  for (const auto& attr : media.attributes) {
    if (attr.key != "rtpmap") continue;
    auto space = attr.value.find(' ');
    if (space == std::string::npos || std::string_view(attr.value).substr(0, space) != pt) continue;
    // "H264/90000", optionally followed by "/<channels>": the clock rate is the whole second part.
    auto encoding = std::string_view(attr.value).substr(space + 1);
    const auto slash = encoding.find('/');
    if (slash == std::string_view::npos) return false;
    const auto rate = encoding.substr(slash + 1);
    return iequals(encoding.substr(0, slash), "H264") && rate.substr(0, rate.find('/')) == "90000";
  }
  return false;
}

// The first two bytes of profile-level-id (profile and constraint flags), the level left out.
std::optional<std::string> profile_of(const std::optional<std::string>& profile_level_id) {
  // "42E01F" gives "42e0"; another length or a character that is not a hex digit gives no profile.
  if (!profile_level_id || profile_level_id->size() != 6) return std::nullopt;
  if (!std::all_of(profile_level_id->begin(), profile_level_id->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return ascii_lower(std::string_view(*profile_level_id).substr(0, 4));
}

std::optional<int> twcc_extension(const SdpMedia& media) {
  for (const auto& attr : media.attributes) {
    if (attr.key != "extmap") continue;
    auto parts = split(attr.value, ' ');
    if (parts.size() < 2 || parts[1] != kTwccUri) continue;
    // The id may carry a direction, as in "3/recvonly", which is cut off before parsing. An id out
    // of range is passed over and the search goes on.
    if (auto id = parse_decimal<int>(parts[0].substr(0, parts[0].find('/'))); id && *id >= 1 && *id <= 255) return id;
  }
  return std::nullopt;
}

}  // namespace

std::optional<VideoFormat> choose_h264_format(const SdpSession& offer) {
  // The profiles of the agent's registered H.264 formats: baseline, constrained baseline, high.
  static const std::vector<std::string> registered = {"4200", "42e0", "6400"};
  for (const auto& media : offer.media) {
    // In SDP, port 0 marks a media section as rejected or not in use.
    if (media.media != "video" || media.port == 0) continue;
    std::optional<VideoFormat> by_name;
    for (const auto& pt : media.formats) {
      // RTP payload types are 0-127; any other format token is not one we can answer with.
      const auto number = parse_decimal<int>(pt);
      if (!number || *number > 127 || !is_h264(media, pt)) continue;
      auto params = h264_params(media, pt);
      // Without the setting the optional is empty, which compares unequal to "1" too, so such a
      // format is skipped.
      if (params.packetization_mode != "1") continue;
      VideoFormat format{*number, params.profile_level_id.value_or(""), twcc_extension(media)};
      auto profile = profile_of(params.profile_level_id);
      if (profile && std::find(registered.begin(), registered.end(), *profile) != registered.end()) return format;
      // Held back while a later type in this section may still match a profile: with 96 at
      // "4d001f" and 102 at "42e01f", both in mode 1, the answer is 102; with 96 alone it is 96.
      if (!by_name) by_name = format;
    }
    if (by_name) return by_name;
  }
  return std::nullopt;
}

}  // namespace pelmor::peer
