/*
 * Maps quality profiles to and from their numbers and names, and to fixed video settings. Names
 * come from the enumeration's JSON shape in both directions; settings come from a table indexed by
 * profile number.
 */
#include "session/quality.hpp"

#include <array>

namespace pelmor {

namespace {

// Rows must stay in the enumeration's order, since the number is the index. Columns are width,
// height, fps, lowest and highest kbps, and keyframe seconds; HIGH gives the encoder (8000 +
// 15000) / 2 = 11500 kbps.
constexpr std::array<QualityProfileSpec, kQualityProfileCount> kSpecs{{
    {1920, 1080, 30, 500, 8000, 30},    // AUTO: a row of its own, not resolved to another profile
    {3840, 2160, 60, 8000, 15000, 60},  // HIGH
    {1920, 1080, 30, 3000, 5000, 30},   // BALANCED
    {1280, 720, 20, 800, 1500, 15},     // LOW
    {1280, 720, 15, 600, 1000, 10},     // FAST_CONTROL
    {1280, 720, 24, 1500, 2500, 8},     // MEETING
    {1024, 768, 5, 400, 800, 60},       // WSS_FALLBACK
}};

}  // namespace

std::optional<QualityProfile> quality_profile_from_number(std::uint8_t n) noexcept {
  if (n >= kQualityProfileCount) return std::nullopt;
  return static_cast<QualityProfile>(n);
}

std::string_view quality_profile_name(QualityProfile p) noexcept { return json::enum_name(p); }

std::optional<QualityProfile> quality_profile_from_name(std::string_view name) noexcept {
  for (std::uint8_t n = 0; n < kQualityProfileCount; ++n) {
    const auto p = static_cast<QualityProfile>(n);
    if (json::enum_name(p) == name) return p;
  }
  return std::nullopt;
}

const QualityProfileSpec& quality_profile_spec(QualityProfile p) noexcept {
  const auto n = quality_profile_number(p);
  // A number outside the table falls back to BALANCED instead of reading past the end.
  return kSpecs[n < kQualityProfileCount ? n : quality_profile_number(QualityProfile::Balanced)];
}

}  // namespace pelmor
