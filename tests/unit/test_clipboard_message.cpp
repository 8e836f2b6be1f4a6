// The clipboard message's exact bytes.

#include <gtest/gtest.h>

#include "clipboard.hpp"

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

TEST(JsonStringValue, HoldsACopy) {
  std::string text = "device-42 ç";
  const auto value = json_string_value(text);
  text.clear();
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.get<std::string>(), "device-42 ç");
  EXPECT_EQ(value.dump(), "\"device-42 ç\"");
}

}  // namespace
}  // namespace pelmor
