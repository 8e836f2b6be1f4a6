#pragma once
// Quality profiles: seven fixed sets of video settings for the screen stream. The viewer (through
// "quality-change") and the bandwidth loop choose one; the session keeps its number in an atomic
// byte cell that the capture loop reads at every tick and turns into encoder settings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.hpp"

namespace pelmor {

// Held as its number (0 to 6, in this order); written on the wire and in logs by its name.
enum class QualityProfile : std::uint8_t { Auto, High, Balanced, Low, FastControl, Meeting, WssFallback };

inline constexpr std::uint8_t kQualityProfileCount = 7;

inline auto json_shape(json::Tag<QualityProfile>) {
  return json::enumeration<QualityProfile>("AUTO", "HIGH", "BALANCED", "LOW", "FAST_CONTROL", "MEETING",
                                           "WSS_FALLBACK");
}

// The settings of one profile.
struct QualityProfileSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps_min = 0;
  std::uint32_t kbps_max = 0;
  std::uint32_t keyframe_s = 0;  // the unit of QualityParams' "keyframeIntervalSec"

  // What the encoder is given: the middle of the band, rounded down.
  constexpr std::uint32_t encoder_kbps() const noexcept {
    return static_cast<std::uint32_t>((std::uint64_t{kbps_min} + kbps_max) / 2);
  }
};

// The profile with number n; none for 7 and above (a cell holding such a number is never applied).
std::optional<QualityProfile> quality_profile_from_number(std::uint8_t n) noexcept;

constexpr std::uint8_t quality_profile_number(QualityProfile p) noexcept { return static_cast<std::uint8_t>(p); }

// "AUTO", "HIGH", ... ; empty for a value outside the enumeration.
std::string_view quality_profile_name(QualityProfile p) noexcept;

// Exact, case-sensitive: "balanced" and " BALANCED" are not names.
std::optional<QualityProfile> quality_profile_from_name(std::string_view name) noexcept;

// The profile's row of the constant table. `p` must be one of the seven values.
const QualityProfileSpec& quality_profile_spec(QualityProfile p) noexcept;

}  // namespace pelmor
