// Reading the "input" channel's messages: what is accepted, and the exact error of what is not.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "session/input.hpp"

namespace pelmor {
namespace {

// Parses JSON payloads into mouse or key messages and compares the outcome with an expected
// message or an exact error text. The two helpers build the expected messages, with defaults that
// stand for fields left out of the payload. Accepted payloads are compared as whole messages, so a
// field that was wrongly filled in also fails the test. Rejected ones must match in error kind,
// wording, line and column, which makes the text and the position part of the reader's contract.
InputMessage mouse(float x, float y, MouseAction action, std::optional<std::uint8_t> button = std::nullopt,
                   std::optional<std::int32_t> wheel = std::nullopt) {
  return InputMessage{MouseMessage{x, y, button, action, wheel}};
}
// The default of 0 is what the reader must supply when a key message carries no modifiers.
InputMessage key(std::string code, KeyAction action, std::uint8_t modifiers = 0) {
  return InputMessage{KeyMessage{std::move(code), action, modifiers}};
}

// A message may be an object or an array that starts with the kind. The array gives the fields in
// a fixed order: x, y, button, action and wheel for a mouse, or code, action and modifiers for a
// key. The last one may be left out, but a skipped button needs a null to hold its place. An
// action may also be an object with one key whose value is null or an empty object.
TEST(ReadInputMessage, Accepted) {
  const struct {
    std::string payload;
    // Null counts as absent for button and wheel_dy. In the mouse row, null modifiers pass because
    // that field belongs to the other kind and is skipped; in a key message they are an error.
    InputMessage message;
  } cases[] = {
      {R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})", mouse(0.5f, 0.25f, MouseAction::Move)},
      {R"({"kind":"mouse","x":1,"y":0,"action":"down","button":2})", mouse(1.0f, 0.0f, MouseAction::Down, 2)},
      {R"({"action":"down","code":"KeyA","kind":"key"})", key("KeyA", KeyAction::Down)},
      // Keys of the other kind and unknown keys are skipped whatever they hold.
      {R"({"kind":"key","x":"s","y":[1,{"a":null}],"code":"Enter","z":{"q":[]},"action":"up","modifiers":3})",
       key("Enter", KeyAction::Up, 3)},
      {R"({"kind":"mouse","code":5,"x":0.1,"y":0.2,"action":"wheel","wheel_dy":-3,"modifiers":null})",
       mouse(0.1f, 0.2f, MouseAction::Wheel, std::nullopt, -3)},
      {R"({"kind":"key","code":"KeyA","action":{"down":null}})", key("KeyA", KeyAction::Down)},
      {R"({"kind":"key","code":"KeyA","action":{"up":{}}})", key("KeyA", KeyAction::Up)},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up","button":255})", mouse(0, 0, MouseAction::Up, 255)},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up","button":null,"wheel_dy":null})", mouse(0, 0, MouseAction::Up)},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":2147483647})",
       mouse(0, 0, MouseAction::Wheel, std::nullopt, 2147483647)},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":-2147483648})",
       mouse(0, 0, MouseAction::Wheel, std::nullopt, INT32_MIN)},
      {R"({"kind":"key","code":"","action":"down","modifiers":255})", key("", KeyAction::Down, 255)},
      {R"({"kind":"key","code":"Key\u0041","action":"down"})", key("KeyA", KeyAction::Down)},
      {R"(["key","KeyA","down"])", key("KeyA", KeyAction::Down)},
      {R"(["key","KeyA","down",5])", key("KeyA", KeyAction::Down, 5)},
      {R"(["mouse",0.1,0.2,null,"move"])", mouse(0.1f, 0.2f, MouseAction::Move)},
      {R"(["mouse",0.1,0.2,4,"wheel",-3])", mouse(0.1f, 0.2f, MouseAction::Wheel, 4, -3)},
      {" \t\r\n{\"kind\":\"key\",\"code\":\"Tab\",\"action\":\"down\"} \n", key("Tab", KeyAction::Down)},
  };
  for (const auto& c : cases) {
    auto read = read_input_message(c.payload);
    // The result is checked before it is dereferenced, and the error is read just when the check
    // fails, as gtest evaluates the streamed text on failure.
    ASSERT_TRUE(read.ok()) << c.payload << ": " << read.error().display();
    EXPECT_EQ(*read, c.message) << c.payload;
  }
}

// 1e39 is beyond the largest float, about 3.4e38, so it becomes infinity and the message is still
// accepted. Range is left to scale_fraction, which turns the infinities into the first and last
// pixel.
TEST(ReadInputMessage, NumbersBecomeTheNearestFloat) {
  auto read = read_input_message(R"({"kind":"mouse","x":1e39,"y":-1e39,"action":"move"})");
  ASSERT_TRUE(read.ok()) << read.error().display();
  const auto& m = std::get<MouseMessage>(read->event);
  EXPECT_EQ(m.x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(m.y, -std::numeric_limits<float>::infinity());
  // Assigning to the result replaces the message that m refers to, so m must not be used from here
  // on. The y of 3 shows that integers are accepted as floats and that values above 1 are not
  // refused here.
  read = read_input_message(R"({"kind":"mouse","x":0.1,"y":3,"action":"move"})");
  ASSERT_TRUE(read.ok());
  // Exact equality is intended: the parsed 0.1 must be the same float as the literal, with no
  // tolerance.
  EXPECT_EQ(std::get<MouseMessage>(read->event).x, 0.1f);
}

// Columns count from 1, and the place reported depends on the error. A wrong value points at its
// first character, as the 1 in {"kind":1} is at column 9. A duplicate field points at the second
// key, a missing field at the closing bracket, and an early end one past the last character, so 14
// characters give column 15.
TEST(ReadInputMessage, Rejected) {
  const struct {
    // Nesting is refused at the 128th open bracket, before the reader looks at what the array
    // holds.
    std::string payload;
    // An integer outside the field's range, such as 256 for a u8, is an invalid value, while 1.0
    // and 1e0 are an invalid type even though they equal whole numbers. Array lengths leave out
    // the leading kind, so ["mouse",0.1,0.2] is reported as length 2. Variant names are
    // case-sensitive and belong to their kind: wheel is a mouse action but unknown for a key.
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   \n", "EOF while parsing a value at line 2 column 1"},
      {R"({"kind":"key",)", "EOF while parsing an object at line 1 column 15"},
      {R"({"kind":"key","code":"KeyA","action":"down"}{"kind":"key"})", "trailing characters at line 1 column 45"},
      {R"({"kind":"key","code":"KeyA","action":"down"} x)", "trailing characters at line 1 column 46"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {"5", "invalid type: integer `5`, expected internally tagged enum InputMessage at line 1 column 1"},
      {R"("mouse")", "invalid type: string \"mouse\", expected internally tagged enum InputMessage at line 1 column 1"},
      {"null", "invalid type: null, expected internally tagged enum InputMessage at line 1 column 1"},
      {R"({"x":1})", "missing field `kind` at line 1 column 7"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"key","kind":"key"})", "duplicate field `kind` at line 1 column 15"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"Mouse"})", "unknown variant `Mouse`, expected `mouse` or `key` at line 1 column 9"},
      {R"(["KEY","KeyA","down"])", "unknown variant `KEY`, expected `mouse` or `key` at line 1 column 2"},
      {R"({"kind":"mouse","y":0,"action":"move"})", "missing field `x` at line 1 column 38"},
      {R"({"kind":"mouse","x":0,"y":0})", "missing field `action` at line 1 column 28"},
      {R"({"kind":"key","action":"down"})", "missing field `code` at line 1 column 30"},
      {R"({"kind":"mouse","x":0,"x":0,"y":0,"action":"move"})", "duplicate field `x` at line 1 column 23"},
      {R"({"kind":"mouse","x":"0.5","y":0,"action":"move"})",
       "invalid type: string \"0.5\", expected f32 at line 1 column 21"},
      {R"({"kind":"mouse","x":null,"y":0,"action":"move"})", "invalid type: null, expected f32 at line 1 column 21"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up","button":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 52"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up","button":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 52"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up","button":1.0})",
       "invalid type: floating point `1.0`, expected u8 at line 1 column 52"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"up","button":1e0})",
       "invalid type: floating point `1e0`, expected u8 at line 1 column 52"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 57"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":1.5})",
       "invalid type: floating point `1.5`, expected i32 at line 1 column 57"},
      {R"({"kind":"key","code":"KeyA","action":"down","modifiers":null})",
       "invalid type: null, expected u8 at line 1 column 57"},
      {R"({"kind":"key","code":5,"action":"down"})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"kind":"key","code":"KeyA","action":1})",
       "invalid type: integer `1`, expected string or map at line 1 column 38"},
      {R"({"kind":"key","code":"KeyA","action":{}})",
       "invalid value: map, expected map with a single key at line 1 column 38"},
      {R"({"kind":"key","code":"KeyA","action":{"down":null,"up":null}})",
       "invalid value: map, expected map with a single key at line 1 column 38"},
      {R"({"kind":"key","code":"KeyA","action":{"down":1}})", "invalid type: integer `1`, expected null or an empty object at line 1 column 46"},
      {R"({"kind":"key","code":"KeyA","action":"press"})",
       "unknown variant `press`, expected `down` or `up` at line 1 column 38"},
      {R"({"kind":"key","code":"KeyA","action":"wheel"})",
       "unknown variant `wheel`, expected `down` or `up` at line 1 column 38"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"click"})",
       "unknown variant `click`, expected one of `move`, `down`, `up`, `wheel` at line 1 column 38"},
      {R"(["mouse",0.1,0.2])",
       "invalid length 2, expected struct variant InputMessage::Mouse with 5 elements at line 1 column 17"},
      {R"(["key","KeyA"])", "invalid length 1, expected struct variant InputMessage::Key with 3 elements at line 1 column 14"},
      {R"(["key","KeyA","down",0,1])", "invalid length 4, expected 3 elements in sequence at line 1 column 25"},
      {R"(["mouse",0.1,0.2,null,"move",1,2])", "invalid length 6, expected 5 elements in sequence at line 1 column 33"},
  };
  for (const auto& c : cases) {
    auto read = read_input_message(c.payload);
    // A payload that is wrongly accepted has no error to inspect, so the test stops here before
    // reading it.
    ASSERT_FALSE(read.ok()) << c.payload;
    EXPECT_EQ(read.error().kind(), AgentError::Kind::Json) << c.payload;
    // The table leaves out the prefix that display puts before the parser's text, so it is added
    // here for the full comparison.
    EXPECT_EQ(read.error().display(), "json error: " + c.error) << c.payload;
  }
}

}  // namespace
}  // namespace pelmor
