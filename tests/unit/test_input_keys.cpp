// Browser key codes to keys, and viewer fractions to pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "session/input.hpp"

namespace pelmor {
namespace {

// Looks up browser key codes and scales screen fractions through tables of inputs and expected
// results. A code without a key must give an empty optional, and left, right and numpad variants
// share one named key. Fractions must land on a pixel inside the screen whatever the float holds,
// including NaN and the infinities.
TEST(InternalKeyForCode, BrowserCodes) {
  // Both helpers wrap the key in an optional, so the table's hits and its nullopt misses have one
  // type and compare directly with the lookup's result.
  const auto ch = [](char32_t c) { return std::optional<InternalKey>(InternalKey::character(c)); };
  const auto named = [](NamedKey k) { return std::optional<InternalKey>(InternalKey::named(k)); };
  const struct {
    const char* code;
    std::optional<InternalKey> key;
  } cases[] = {
      {"KeyA", ch(U'a')},          {"KeyZ", ch(U'z')},          {"Digit7", ch(U'7')},
      {"Digit0", ch(U'0')},        {"F1", named(NamedKey::F1)}, {"F5", named(NamedKey::F5)},
      {"F12", named(NamedKey::F12)},
      // Only the browser's own spellings: Key[A-Z], Digit[0-9], F1-F24 without sign or leading zero.
      {"Keya", std::nullopt},      {"Key1", std::nullopt},      {"Key;", std::nullopt},
      {"Key\x1b", std::nullopt},   {"Key[", std::nullopt},      {"Digitx", std::nullopt},
      {"Digit/", std::nullopt},    {"F05", std::nullopt},       {"F+5", std::nullopt},
      {"F+1", std::nullopt},       {"F007", std::nullopt},      {"F012", std::nullopt},
      {"F1a", std::nullopt},       {"F24", std::nullopt},       {"F25", std::nullopt},
      {"F13", std::nullopt},       {"F0", std::nullopt},        {"F256", std::nullopt},
      {"F", std::nullopt},         {"F+", std::nullopt},        {"F-1", std::nullopt},
      {"Enter", named(NamedKey::Enter)}, {"NumpadEnter", named(NamedKey::Enter)},
      {"Space", named(NamedKey::Space)}, {"Backspace", named(NamedKey::Backspace)},
      {"ShiftLeft", named(NamedKey::Shift)}, {"ShiftRight", named(NamedKey::Shift)},
      {"ControlRight", named(NamedKey::Control)}, {"AltRight", named(NamedKey::Alt)},
      {"MetaLeft", named(NamedKey::Meta)}, {"CapsLock", named(NamedKey::CapsLock)},
      {"ArrowRight", named(NamedKey::ArrowRight)}, {"PageDown", named(NamedKey::PageDown)},
      {"Numpad1", std::nullopt},   {"Minus", std::nullopt},     {"enter", std::nullopt},
      {"Fn", std::nullopt},        {"", std::nullopt},          {"KeyAB", std::nullopt},
      {"Digit", std::nullopt},     {"Digit10", std::nullopt},
  };
  // Among the function keys the table expects a key for F1, F5 and F12, and none for F13 or F24.
  for (const auto& c : cases) {
    EXPECT_EQ(internal_key_for_code(c.code), c.key) << '"' << c.code << '"';
  }
}

TEST(InternalKey, Values) {
  // Named keys are numbered from 0x110000, one past the largest Unicode code point 0x10FFFF. A
  // character's value is its code point, so the two ranges cannot collide.
  EXPECT_EQ(InternalKey::named(NamedKey::Enter).value(), 0x110000u);
  EXPECT_EQ(InternalKey::named(NamedKey::CapsLock).value(), 0x110013u);
  EXPECT_EQ(InternalKey::named(NamedKey::F12).value(), 0x11001Fu);
  EXPECT_EQ(InternalKey::character(U'\u00e7').value(), 0xE7u);
}

// The product is truncated and then held between 0 and size - 1. Half of 1281 is 640.5 and gives
// 640, while 1.0 of 1280 would be 1280 and is pulled back to 1279. NaN and a size of 0 both give
// 0.
TEST(ScaleFraction, PixelsOfTheScreen) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float fraction;
    std::uint32_t size;
    // The pixel is signed while the size is not, so for sizes above the int range the result is
    // also capped at INT32_MAX: half of 0xFFFFFFFF is 2147483647.5 and gives 2147483647.
    std::int32_t pixel;
  } cases[] = {
      {0.5f, 1280, 640},  {0.25f, 720, 180}, {0.5f, 1281, 640},  // truncation
      {0.0f, 1280, 0},    {-0.5f, 1280, 0},  {-inf, 1280, 0},    {std::nanf(""), 1280, 0},
      {1.0f, 1280, 1279}, {1.0f, 720, 719},  {1.7f, 1280, 1279}, {inf, 1280, 1279},  // the last pixel
      {0.9999f, 1920, 1919}, {0.5f, 1, 0},   {0.5f, 0, 0},
      // Sizes near the int range: no overflow, no float rounding past the last pixel.
      {1.0f, 0xFFFFFFFFu, INT32_MAX}, {0.5f, 0xFFFFFFFFu, 2147483647}, {1.0f, 0x80000000u, INT32_MAX},
      {0.5f, 0x80000001u, 1073741824}, {0.0f, 0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale_fraction(c.fraction, c.size), c.pixel) << c.fraction << " of " << c.size;
  }
}

}  // namespace
}  // namespace pelmor
