// The viewer's offer: the session-description reader and the H.264 format choice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/peer/h264_format.hpp"
#include "session/peer/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const auto offer = peer::parse_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer.ok()) return 0;
  const auto format = peer::choose_h264_format(*offer);
  if (!format) return 0;
  // The answer uses a payload type the viewer offered in a video section, and only a real one.
  if (format->payload_type < 0 || format->payload_type > 127) std::abort();
  const std::string pt = std::to_string(format->payload_type);
  bool offered = false;
  for (const auto& media : offer->media) {
    if (media.media == "video" && std::find(media.formats.begin(), media.formats.end(), pt) != media.formats.end()) offered = true;
  }
  if (!offered) std::abort();
  return 0;
}
