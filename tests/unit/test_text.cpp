#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "text.hpp"

namespace pelmor {
namespace {

TEST(Text, CaseInsensitiveEqualityIsAsciiOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"INFO", "info", true}, {"", "", true},
      {"abc", "abcd", false},                 {"a-b", "a_b", false},  {"\xc3\x84", "\xc3\xa4", false},
      {"[", "{", false},  // 0x5b and 0x7b differ by the case bit but are not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(ascii_lower("H264/90000 \xc3\x84Z"), "h264/90000 \xc3\x84z");
}

TEST(Text, HttpAndSdpTokens) {
  struct Case {
    std::string_view text;
    bool http, sdp;
  } cases[] = {
      {"GET", true, true},          {"x-custom_1.2~", true, true}, {"", false, false},
      {"a b", false, false},        {"a:b", false, false},         {"{x}", false, true},
      {std::string_view("a\0b", 3), false, false},                 {"\xc3\xa4", false, false},
      {"!#$%&'*+-.^_`|~", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_token(c.text), c.http) << c.text;
    EXPECT_EQ(is_sdp_token(c.text), c.sdp) << c.text;
  }
}

TEST(Text, DecimalNumbers) {
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint16_t>("007"), 7);
  EXPECT_EQ(parse_decimal<std::uint16_t>("007", LeadingZeros::Rejected), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("0", LeadingZeros::Rejected), 0u);
  for (std::string_view bad : {"", "-1", "+1", " 1", "1 ", "1a", "0x10"}) {
    EXPECT_EQ(parse_decimal<int>(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(Text, TrailingSlashesAndSplit) {
  EXPECT_EQ(strip_trailing_slashes("https://h/api//"), "https://h/api");
  EXPECT_EQ(strip_trailing_slashes("https://h"), "https://h");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split("a,", ','), (std::vector<std::string_view>{"a", ""}));
}

}  // namespace
}  // namespace pelmor
