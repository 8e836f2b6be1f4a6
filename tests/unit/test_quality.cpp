/*
 * Pins the table of quality profiles: their numbers, exact names, limits and derived encoder
 * bitrate. Each profile is taken from its number, then followed to its name, back from the name,
 * into its settings and through JSON, so the different mappings have to agree with each other. The
 * remaining tests cover near-miss names and the arithmetic at the edge of 32 bits.
 */
#include <gtest/gtest.h>

#include "session/quality.hpp"

namespace pelmor {
namespace {

TEST(QualityProfile, TableByNumber) {
  // The position in the array is the profile's number, so the order of the rows matters. The last
  // column is the midpoint of the two bitrate limits: for AUTO, (500 + 8000) / 2 = 4250.
  struct Row {
    const char* name;
    QualityProfileSpec spec;
    std::uint32_t encoder_kbps;
  } rows[] = {
      {"AUTO", {1920, 1080, 30, 500, 8000, 30}, 4250},
      {"HIGH", {3840, 2160, 60, 8000, 15000, 60}, 11500},
      {"BALANCED", {1920, 1080, 30, 3000, 5000, 30}, 4000},
      {"LOW", {1280, 720, 20, 800, 1500, 15}, 1150},
      {"FAST_CONTROL", {1280, 720, 15, 600, 1000, 10}, 800},
      {"MEETING", {1280, 720, 24, 1500, 2500, 8}, 2000},
      {"WSS_FALLBACK", {1024, 768, 5, 400, 800, 60}, 600},
  };
  for (std::uint8_t n = 0; n < std::size(rows); ++n) {
    const auto p = quality_profile_from_number(n);
    // Stops the test on an unknown number, since the lines below dereference the result.
    ASSERT_TRUE(p) << int(n);
    EXPECT_EQ(quality_profile_number(*p), n);
    EXPECT_EQ(quality_profile_name(*p), rows[n].name);
    EXPECT_EQ(quality_profile_from_name(rows[n].name), p);
    const auto& s = quality_profile_spec(*p);
    EXPECT_EQ(s.width, rows[n].spec.width) << rows[n].name;
    EXPECT_EQ(s.height, rows[n].spec.height) << rows[n].name;
    EXPECT_EQ(s.fps, rows[n].spec.fps) << rows[n].name;
    EXPECT_EQ(s.kbps_min, rows[n].spec.kbps_min) << rows[n].name;
    EXPECT_EQ(s.kbps_max, rows[n].spec.kbps_max) << rows[n].name;
    EXPECT_EQ(s.keyframe_s, rows[n].spec.keyframe_s) << rows[n].name;
    EXPECT_EQ(s.encoder_kbps(), rows[n].encoder_kbps) << rows[n].name;
    // the wire form is the name
    EXPECT_EQ(json::write(*p), "\"" + std::string(rows[n].name) + "\"");
    EXPECT_EQ(json::read<QualityProfile>("\"" + std::string(rows[n].name) + "\"").value(), *p);
  }
  // The counter is an int because a std::uint8_t wraps from 255 to 0 and would never end this
  // loop.
  for (int n = 7; n <= 255; ++n) EXPECT_FALSE(quality_profile_from_number(static_cast<std::uint8_t>(n))) << n;
}

TEST(QualityProfile, NamesAreExact) {
  for (const char* name : {"balanced", "Balanced", " BALANCED", "BALANCED ", "FAST-CONTROL", "", "AUTO\n"}) {
    EXPECT_FALSE(quality_profile_from_name(name)) << name;
  }
  const auto& balanced = quality_profile_spec(QualityProfile::Balanced);
  EXPECT_EQ(balanced.width, 1920u);
  EXPECT_EQ(balanced.height, 1080u);
  EXPECT_EQ(balanced.fps, 30u);
  EXPECT_EQ(balanced.encoder_kbps(), 4000u);
  EXPECT_EQ(balanced.keyframe_s, 30u);
}

TEST(QualityProfile, EncoderBitrateDoesNotOverflow) {
  // Adding the two limits in 32 bits would wrap, though their midpoint, 4294967295, still fits.
  constexpr QualityProfileSpec wide{0, 0, 0, 4294967295u, 4294967295u, 0};
  EXPECT_EQ(wide.encoder_kbps(), 4294967295u);
  // The midpoint of 1 and 2 is 1.5, which is rounded down to 1.
  constexpr QualityProfileSpec odd{0, 0, 0, 1, 2, 0};
  EXPECT_EQ(odd.encoder_kbps(), 1u);
}

}  // namespace
}  // namespace pelmor
