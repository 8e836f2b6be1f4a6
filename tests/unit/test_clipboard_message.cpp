// The clipboard message's exact bytes.

#include <gtest/gtest.h>

#include "clipboard.hpp"
#include "json/json.hpp"

namespace pelmor {
namespace {

TEST(ClipboardMessage, ExactBytes) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", R"({"text":"","type":"clipboard"})"},
      {"hello", R"({"text":"hello","type":"clipboard"})"},
      {"say \"hi\" \\ there", R"({"text":"say \"hi\" \\ there","type":"clipboard"})"},
      {"line one\nline two\r\n\ttabbed", R"({"text":"line one\nline two\r\n\ttabbed","type":"clipboard"})"},
      {std::string("nul\0bell\x07\x1f", 10), R"({"text":"nul\u0000bell\u0007\u001f","type":"clipboard"})"},
      {"çalışma ağacı ĞÜŞİÖÇ €", R"({"text":"çalışma ağacı ĞÜŞİÖÇ €","type":"clipboard"})"},
      {"del\x7f/slash", "{\"text\":\"del\x7f/slash\",\"type\":\"clipboard\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(clipboard_message(c.text), c.message);
}

// Objects built as JSON values come out with their keys in byte order, nested ones too; records keep
// their field order.
TEST(SortedObject, KeysInByteOrder) {
  // Uppercase sorts before lowercase in byte order (Z is 0x5A, z is 0x7A), so "Zeta" leads
  // although it is given second. The large number is the unsigned 64-bit maximum and must not turn
  // negative or lose digits.
  const auto value = json::sorted_object({
      {"zeta", json::Value::integer(1)},
      {"Zeta", json::Value::boolean(false)},
      {"alpha", json::sorted_object({{"y", json::Value::boolean(true)}, {"b", json::Value()}})},
      {"list", json::Value::array({json::Value::unsigned_integer(18446744073709551615u), json_string_value("x")})},
      {"zeta", json::Value::integer(-2)},  // given twice: the last value stays
  });
  EXPECT_EQ(json::write(value), R"({"Zeta":false,"alpha":{"b":null,"y":true},"list":[18446744073709551615,"x"],"zeta":-2})");
  EXPECT_TRUE(json::all_strings_utf8(value));
  EXPECT_FALSE(json::all_strings_utf8(json::sorted_object({{"k", json_string_value("\xff")}})));
  // Keys are checked as well as values: \xc3 opens a two-byte sequence that never ends.
  EXPECT_FALSE(json::all_strings_utf8(json::sorted_object({{"\xc3", json::Value()}})));
  EXPECT_TRUE(json::all_strings_utf8(json::Value::array({})));
}

TEST(JsonStringValue, HoldsACopy) {
  std::string text = "device-42 ç";
  const auto value = json_string_value(text);
  // A value that merely pointed at `text` would lose its content here.
  text.clear();
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.as_string(), "device-42 ç");
  EXPECT_EQ(json::write(value), "\"device-42 ç\"");
}

}  // namespace
}  // namespace pelmor
