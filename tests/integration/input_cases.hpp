#pragma once
// "input" channel messages and the X events a probe window sees for them on a 960 x 540 screen, shared
// by the dispatcher's test and the whole-session test with a real viewer.

#include <string>
#include <vector>

namespace pelmor::testing {

inline constexpr unsigned kInputScreenWidth = 960, kInputScreenHeight = 540;

struct InputCase {
  const char* name;
  std::vector<std::string> messages;
  std::vector<std::string> events;
};

inline const std::vector<InputCase>& input_cases() {
  static const std::vector<InputCase> cases = {
      {"move to a fraction of the screen", {R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})"}, {"motion 480,135"}},
      {"right click",
       {R"({"kind":"mouse","x":0.25,"y":0.5,"action":"down","button":2})",
        R"({"kind":"mouse","x":0.25,"y":0.5,"action":"up","button":2})"},
       {"motion 240,270", "button 3 down", "motion 240,270", "button 3 up"}},
      {"wheel up three", {R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":-3})"},
       {"button 4 down", "button 4 up", "button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
      {"KeyQ with Control and Shift",
       {R"({"kind":"key","code":"KeyQ","action":"down","modifiers":3})",
        R"({"kind":"key","code":"KeyQ","action":"up","modifiers":3})"},
       {"press Control_L", "press Shift_L+ctrl", "press q+shift+ctrl", "release q+shift+ctrl",
        "release Shift_L+shift+ctrl", "release Control_L+ctrl"}},
      {"an unsupported key presses nothing", {R"({"kind":"key","code":"Numpad1","action":"down","modifiers":1})"}, {}},
      {"invalid JSON injects nothing", {R"({"kind":"mouse","x":0.5} trailing)"}, {}},
  };
  return cases;
}

// The log lines of the two failing cases above.
inline constexpr const char* kUnsupportedKeyWarning =
    "WARN input dispatch failed error=internal: unsupported key code: Numpad1";
inline constexpr const char* kInvalidJsonWarning = "WARN invalid input JSON error=json error: ";
inline constexpr const char* kInvalidJsonLength = "payload_len=33";

}  // namespace pelmor::testing
