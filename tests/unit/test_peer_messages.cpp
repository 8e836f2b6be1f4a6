// The control and clipboard channel messages: the monitor list written, monitor choices and clipboard
// texts read.

#include <gtest/gtest.h>

#include <string>

#include "session/peer_messages.hpp"

namespace pelmor {
namespace {

TEST(MonitorListMessage, ExactText) {
  EXPECT_EQ(monitor_list_message({MonitorInfo{0, "X11 root", 1920, 1080, true}}, 0),
            R"({"monitors":[{"id":"0","label":"X11 root 1920x1080","primary":true}],"selected":"0","type":"monitor_list"})");
  // The selection need not be one of the listed monitors.
  EXPECT_EQ(monitor_list_message({MonitorInfo{0, "X11 root", 800, 600, true}, MonitorInfo{7, "Ekran \"2\"", 1, 2, false}},
                                 3),
            R"({"monitors":[{"id":"0","label":"X11 root 800x600","primary":true},)"
            R"({"id":"7","label":"Ekran \"2\" 1x2","primary":false}],"selected":"3","type":"monitor_list"})");
  EXPECT_EQ(monitor_list_message({}, 18446744073709551615ull),
            R"({"monitors":[],"selected":"18446744073709551615","type":"monitor_list"})");
  // An output name is the X server's bytes: controls are escaped, bytes that are not UTF-8 replaced.
  EXPECT_EQ(monitor_list_message({MonitorInfo{1, "a\tb\x01\xff", 5, 6, false}}, 1),
            "{\"monitors\":[{\"id\":\"1\",\"label\":\"a\\tb\\u0001\xef\xbf\xbd 5x6\",\"primary\":false}],"
            "\"selected\":\"1\",\"type\":\"monitor_list\"}");
}

// An id is a JSON string of decimal digits with an optional leading plus, and leading zeros are
// allowed, so "007" reads as 7. The largest id is 2^64 - 1, and one more gives nullopt instead of
// wrapping to 0. Key order and extra fields make no difference, while the type must match in
// letter case.
TEST(ReadSwitchMonitor, TakesOnlyADecimalStringId) {
  struct Case {
    const char* payload;
    // Empty means the payload must be refused.
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"type":"switch_monitor","monitorId":"+2"})", 2},
      {R"({"type":"switch_monitor","monitorId":"2"})", 2},
      {R"({"monitorId":"007","type":"switch_monitor","extra":[1]})", 7},
      {R"({"type":"switch_monitor","monitorId":"18446744073709551615"})", 18446744073709551615ull},
      {R"({"type":"switch_monitor","monitorId":"18446744073709551616"})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":2})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":"-1"})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":""})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":"+"})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":"2 "})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":" 2"})", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":"0x2"})", std::nullopt},
      {R"({"type":"switch_monitor"})", std::nullopt},
      {R"({"type":"Switch_Monitor","monitorId":"2"})", std::nullopt},
      {R"({"type":"SWITCH_MONITOR","monitorId":"2"})", std::nullopt},
      {R"({"monitorId":"2"})", std::nullopt},
      {R"(["switch_monitor","2"])", std::nullopt},
      {R"({"type":"switch_monitor","monitorId":"2"} x)", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_switch_monitor(c.payload), c.id) << c.payload;
}

TEST(ReadClipboardText, TakesTextUpToOneMebibyte) {
  EXPECT_EQ(read_clipboard_text(R"({"type":"clipboard","text":"merhaba şey"})"), "merhaba şey");
  // An empty text is still a text: the result holds "", which differs from the nullopt of a
  // refused message.
  EXPECT_EQ(read_clipboard_text(R"({"text":"","type":"clipboard"})"), "");
  EXPECT_EQ(read_clipboard_text(R"({"type":"clipboard","text":1})"), std::nullopt);
  EXPECT_EQ(read_clipboard_text(R"({"type":"clipboard"})"), std::nullopt);
  EXPECT_EQ(read_clipboard_text(R"({"type":"Clipboard","text":"x"})"), std::nullopt);
  EXPECT_EQ(read_clipboard_text(R"({"text":"x"})"), std::nullopt);
  // The closing brace is missing, so a complete text field is not enough to have the message read.
  EXPECT_EQ(read_clipboard_text("{\"type\":\"clipboard\",\"text\":\"x\""), std::nullopt);

  // Exactly 1 MiB is read; one byte more is dropped.
  const std::string head = R"({"type":"clipboard","text":")";
  const std::string tail = R"("})";
  // The limit counts the whole message, not the text alone. The head takes 28 bytes and the tail
  // 2, so the filler is 1048576 - 30 = 1048546 bytes.
  std::string exact = head + std::string(kMaxClipboardMessage - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 1048576u);
  const auto text = read_clipboard_text(exact);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), kMaxClipboardMessage - head.size() - tail.size());
  std::string over = head + std::string(kMaxClipboardMessage - head.size() - tail.size() + 1, 'a') + tail;
  EXPECT_EQ(read_clipboard_text(over), std::nullopt);
}

}  // namespace
}  // namespace pelmor
