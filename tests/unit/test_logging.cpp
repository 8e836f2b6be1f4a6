#include <gtest/gtest.h>

#include "logging/filter.hpp"
#include "logging/format.hpp"

namespace pelmor::log {
namespace {

std::string line(const std::timespec* t, Level level, std::string_view msg, std::initializer_list<Field> fields,
                 bool colour = false) {
  std::string out;
  format_line(out, t, level, msg, fields, colour);
  return out;
}

TEST(LogFormat, TimeIsCutToMicrosecondsWithYearRules) {
  struct Case {
    std::timespec t;
    std::string want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00.000000Z"},
      {{1798044305, 999999999}, "2026-12-23T16:45:05.999999Z"},  // never rounds up to the next second
      {{951782400, 1000}, "2000-02-29T00:00:00.000001Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59.000000Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00.000000Z"},
      {{-62167219200 - 86400, 0}, "-0001-12-31T00:00:00.000000Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.500000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    format_time(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogFormat, LevelsFieldsAndEscapes) {
  const std::timespec t{0, 0};
  const std::string ts = "1970-01-01T00:00:00.000000Z ";
  EXPECT_EQ(line(&t, Level::Info, "pelmor-agent v0.2.8", {text("version", "0.2.8")}),
            ts + " INFO pelmor-agent v0.2.8 version=\"0.2.8\"\n");
  EXPECT_EQ(line(&t, Level::Warn, "w", {}), ts + " WARN w\n");
  EXPECT_EQ(line(&t, Level::Trace, "t", {}), ts + "TRACE t\n");
  EXPECT_EQ(line(&t, Level::Debug, "d", {num("n", -3), unum("u", 7), flag("b", true), real("f", 1.5), real("g", 2)}),
            ts + "DEBUG d n=-3 u=7 b=true f=1.5 g=2.0\n");
  EXPECT_EQ(line(&t, Level::Error, "e", {display("error", "io error: x: y"), text("log.target", "hidden")}),
            ts + "ERROR e error=io error: x: y\n");
  // Message escapes, on with colours or off.
  EXPECT_EQ(line(&t, Level::Info, "a\x1b[31mb\x07\x08\x0c\x7f c\xc2\x85 \xc3\xa9 tab\there", {}),
            ts + " INFO a\\x1b[31mb\\x07\\x08\\x0c\\x7f c\\u{85} \xc3\xa9 tab\there\n");
  EXPECT_NE(line(&t, Level::Info, "\x1b", {}, true).find("\\x1b"), std::string::npos);
  // Text fields are quoted with escapes; display fields cannot break the line.
  EXPECT_EQ(line(&t, Level::Info, "m", {text("s", "a\"b\\c\nd")}), ts + " INFO m s=\"a\\\"b\\\\c\\nd\"\n");
  EXPECT_EQ(line(&t, Level::Info, "m", {display("error", "x\n2026-01-01T00:00:00.000000Z  INFO forged\r\x1b")}),
            ts + " INFO m error=x\\n2026-01-01T00:00:00.000000Z  INFO forged\\r\\x1b\n");
  EXPECT_EQ(line(nullptr, Level::Info, "m", {}), "<unknown time>  INFO m\n");
}

TEST(LogFormat, EveryLineIsOneLineOfValidText) {
  const std::timespec t{0, 0};
  const std::string ts = "1970-01-01T00:00:00.000000Z  INFO ";
  const struct {
    std::string message, field, want;
  } cases[] = {
      // Line breaks from a bridged record (an SDP, say) are escaped in the message too.
      {"v=0\r\ns=-\r\n", "", "v=0\\r\\ns=-\\r\\n"},
      // Every control byte, NUL included; a message keeps its tabs, a field escapes them.
      {std::string("a\0b\x01\x1f\x7f\tc", 8), "", "a\\x00b\\x01\\x1f\\x7f\tc"},
      {"m", std::string("a\0b\tc\x1b", 6), "m f=a\\x00b\\tc\\x1b"},
      // Invalid UTF-8, byte by byte; valid text (and C1 controls as before) untouched.
      {"\xff\xc3(\xe2\x82", "\xed\xa0\x80", "\\xff\\xc3(\\xe2\\x82 f=\\xed\\xa0\\x80"},
      {"\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80 \xc2\x85", "", "\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80 \\u{85}"},
  };
  for (const auto& c : cases) {
    const std::string got = c.field.empty() ? line(&t, Level::Info, c.message, {})
                                            : line(&t, Level::Info, c.message, {display("f", c.field)});
    EXPECT_EQ(got, ts + c.want + "\n") << c.want;
  }
  // Text fields quote invalid UTF-8 as bytes as well.
  EXPECT_EQ(line(&t, Level::Info, "m", {text("s", "a\xff" "z")}), ts + "m s=\"a\\xffz\"\n");
}

TEST(LogFormat, Colours) {
  const std::timespec t{0, 0};
  EXPECT_EQ(line(&t, Level::Info, "m", {text("k", "v")}, true),
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[32m INFO\x1b[0m m \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\"\n");
  const std::pair<Level, const char*> colours[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Warn, "\x1b[33m WARN"},
      {Level::Error, "\x1b[31mERROR"}};
  for (auto [level, want] : colours) EXPECT_NE(line(&t, level, "m", {}, true).find(want), std::string::npos);
}

TEST(LogFilter, Rules) {
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
    const char* target;
    bool admitted;
  } cases[] = {
      {nullptr, Level::Info, "pelmor_agent", true},
      {nullptr, Level::Debug, "pelmor_agent", false},
      {"", Level::Error, "pelmor_agent", false},
      {",,", Level::Error, "pelmor_agent", false},
      {"warn", Level::Info, "pelmor_agent", false},
      {"warn", Level::Warn, "Gtk", true},
      {"pelmor_agent=info", Level::Info, "pelmor_agent", true},
      {"pelmor_agent=info", Level::Info, "pelmor_agent::session::peer", true},
      {"pelmor_agent=info", Level::Info, "pelmor_agentx", false},
      {"pelmor_agent=info", Level::Error, "gstreamer::webrtcbin", false},
      {"info,pelmor_agent=verbose", Level::Debug, "pelmor_agent", false},  // invalid: falls back to info
      {"info,pelmor_agent=verbose", Level::Info, "x", true},
      {"DEBUG", Level::Debug, "x", true},
      {"5", Level::Trace, "x", true},
      {"0", Level::Error, "x", false},
      {"6", Level::Info, "x", true},  // invalid number: default
      {"warn,pelmor_agent::session=trace", Level::Trace, "pelmor_agent::session::peer", true},
      {"warn,pelmor_agent::session=trace", Level::Info, "pelmor_agent::heartbeat", false},
      {"trace,pelmor_agent::clipboard=off", Level::Error, "pelmor_agent::clipboard", false},
      {"trace,pelmor_agent::clipboard=off", Level::Error, "pelmor_agent", true},
      {"pelmor_agent=debug,pelmor_agent=warn", Level::Info, "pelmor_agent", false},  // the later one wins
      {"pelmor_agent[span]=debug", Level::Info, "x", true},  // unsupported form: default
      {"pelmor_agent", Level::Info, "x", true},               // a bare target is not supported: default
      {" info , ", Level::Info, "x", true},
      {"in\xff" "fo", Level::Info, "x", true},  // not UTF-8: default
  };
  for (const auto& c : cases) {
    const Filter f = Filter::from_env_value(c.value);
    EXPECT_EQ(f.admits(c.level, c.target), c.admitted)
        << (c.value ? c.value : "<unset>") << " level " << int(c.level) << " " << c.target;
  }
  EXPECT_EQ(Filter::from_env_value("warn,pelmor_agent=trace").max_level(), 5);
  EXPECT_EQ(Filter::from_env_value("").max_level(), 0);
}

}  // namespace
}  // namespace pelmor::log

namespace pelmor::log {
namespace {

TEST(LogRedaction, TurnCredentialsNeverReachTheLog) {
  const std::pair<const char*, const char*> cases[] = {
      {"set turn-server turn://alice:s3cr%40t@turn.example:3478", "set turn-server turn://<redacted>@turn.example:3478"},
      {"turns://u:p@h:5349?transport=tcp, turn://x:y@z", "turns://<redacted>@h:5349?transport=tcp, turn://<redacted>@z"},
      {"turn://turn.example:3478 without user", "turn://turn.example:3478 without user"},
      {"returning turns and turnstiles", "returning turns and turnstiles"},
      {"stun://stun.example:3478", "stun://stun.example:3478"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(redact_turn_credentials(in), want) << in;
}

}  // namespace
}  // namespace pelmor::log
