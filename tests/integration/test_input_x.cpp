// Input injection against real Xvfb servers, observed by a probe client's focused full-screen window.

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <memory>
#include <optional>

#include "support/x_server.hpp"
#include "session/input.hpp"

namespace pelmor {
namespace {

using testing::ProbeWindow;
using testing::XvfbScreens;
using Lines = std::vector<std::string>;

InputMessage mouse(float x, float y, MouseAction action, std::optional<std::uint8_t> button = std::nullopt,
                   std::optional<std::int32_t> wheel = std::nullopt) {
  return InputMessage{InputMessage::Mouse{x, y, button, action, wheel}};
}
InputMessage key(std::string code, KeyAction action, std::uint8_t modifiers = 0) {
  return InputMessage{InputMessage::Key{std::move(code), action, modifiers}};
}

// One server for the suite; the screen is not 1280x720 on purpose, so scaling by the session's
// requested size instead of the screen's would show.
class InputSinkX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XvfbScreens({{1000, 600}});
    server_->make_default();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->make_default();
    probe_ = std::make_unique<ProbeWindow>(server_->name());
  }

  static XvfbScreens* server_;
  std::unique_ptr<ProbeWindow> probe_;
};
XvfbScreens* InputSinkX::server_ = nullptr;

struct MessageCase {
  const char* name;
  std::vector<std::string> messages;  // as they arrive on the "input" channel
  Lines events;
};

TEST_F(InputSinkX, MessagesBecomeTheseXEvents) {
  // Every pointer move reaches the window as one motion event, even to where the pointer already is.
  const MessageCase cases[] = {
      {"move scales by the screen", {R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})"}, {"motion 500,150"}},
      {"1.0 is the last pixel", {R"({"kind":"mouse","x":1,"y":1.0,"action":"move"})"}, {"motion 999,599"}},
      {"out of range clamps", {R"(["mouse",-0.5,1.7,null,"move"])"}, {"motion 0,599"}},
      {"left down and up",
       {R"({"kind":"mouse","x":0.1,"y":0.1,"action":"down","button":0})",
        R"({"kind":"mouse","x":0.1,"y":0.1,"action":"up","button":0})"},
       {"motion 100,60", "button 1 down", "motion 100,60", "button 1 up"}},
      {"right button",
       {R"({"kind":"mouse","x":0.2,"y":0.2,"action":"down","button":2})",
        R"({"kind":"mouse","x":0.2,"y":0.2,"action":"up","button":2})"},
       {"motion 200,120", "button 3 down", "motion 200,120", "button 3 up"}},
      {"middle, back and forward buttons",
       {R"(["mouse",0.3,0.3,1,"down"])", R"(["mouse",0.3,0.3,1,"up"])", R"(["mouse",0.3,0.3,3,"down"])",
        R"(["mouse",0.3,0.3,3,"up"])", R"(["mouse",0.3,0.3,4,"down"])", R"(["mouse",0.3,0.3,4,"up"])"},
       {"motion 300,180", "button 2 down", "motion 300,180", "button 2 up", "motion 300,180", "button 8 down",
        "motion 300,180", "button 8 up", "motion 300,180", "button 9 down", "motion 300,180", "button 9 up"}},
      {"unknown or no button is left",
       {R"({"kind":"mouse","x":0.4,"y":0.4,"action":"down","button":7})",
        R"({"kind":"mouse","x":0.4,"y":0.4,"action":"up"})"},
       {"motion 400,240", "button 1 down", "motion 400,240", "button 1 up"}},
      {"wheel up three, no move", {R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":-3})"},
       {"button 4 down", "button 4 up", "button 4 down", "button 4 up", "button 4 down", "button 4 up"}},
      {"wheel down one", {R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":1})"},
       {"button 5 down", "button 5 up"}},
      {"wheel without steps does nothing", {R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel"})"}, {}},
      {"Ctrl+Shift+q in order",
       {R"({"kind":"key","code":"KeyQ","action":"down","modifiers":3})",
        R"({"kind":"key","code":"KeyQ","action":"up","modifiers":3})"},
       {"press Control_L", "press Shift_L+ctrl", "press q+shift+ctrl", "release q+shift+ctrl",
        "release Shift_L+shift+ctrl", "release Control_L+ctrl"}},
      {"Alt and Meta", {R"(["key","KeyA","down",12])", R"(["key","KeyA","up",12])"},
       {"press Alt_L", "press Super_L+mod1", "press a+mod1+mod4", "release a+mod1+mod4", "release Super_L+mod1+mod4",
        "release Alt_L+mod1"}},
      {"modifier bits above 3 carry nothing", {R"(["key","Digit7","down",16])", R"(["key","Digit7","up",16])"},
       {"press 7", "release 7"}},
      {"F-keys",
       {R"(["key","F5","down"])", R"(["key","F5","up"])", R"(["key","F12","down"])", R"(["key","F12","up"])"},
       {"press F5", "release F5", "press F12", "release F12"}},
      {"named keys",
       {R"(["key","NumpadEnter","down"])", R"(["key","NumpadEnter","up"])", R"(["key","ArrowLeft","down"])",
        R"(["key","ArrowLeft","up"])", R"(["key","Escape","down"])", R"(["key","Escape","up"])"},
       {"press Return", "release Return", "press Left", "release Left", "press Escape", "release Escape"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = InputSink::create();
    ASSERT_TRUE(sink.ok()) << sink.error().display();
    // Start each case away from the positions the table uses.
    ASSERT_TRUE(sink->move_pointer(7, 7).ok());
    probe_->take_events();
    for (const auto& payload : c.messages) {
      auto message = read_input_message(payload);
      ASSERT_TRUE(message.ok()) << payload << ": " << message.error().display();
      auto r = apply_input_message(*sink, *message);
      EXPECT_TRUE(r.ok()) << r.error().display();
    }
    EXPECT_EQ(probe_->take_event_lines(), c.events);
  }
}

// Each step is a round trip to the server: a viewer's two billion steps must not hold the sink.
TEST_F(InputSinkX, WheelStepsAreCappedPerMessage) {
  auto sink = InputSink::create();
  ASSERT_TRUE(sink.ok()) << sink.error().display();
  probe_->take_events();
  for (const char* payload : {R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":2147483647})",
                              R"({"kind":"mouse","x":0,"y":0,"action":"wheel","wheel_dy":-2147483648})"}) {
    auto message = read_input_message(payload);
    ASSERT_TRUE(message.ok());
    ASSERT_TRUE(apply_input_message(*sink, *message).ok());
  }
  Lines want;
  for (const char* button : {"5", "4"}) {
    for (int i = 0; i < kMaxWheelSteps; ++i) {
      want.push_back(std::string("button ") + button + " down");
      want.push_back(std::string("button ") + button + " up");
    }
  }
  EXPECT_EQ(probe_->take_event_lines(), want);
}

TEST_F(InputSinkX, CharacterWithoutKeycodeIsBoundOnTheLowestSpareKeycode) {
  const auto before = probe_->keyboard_mapping();
  const auto spare = probe_->empty_keycodes();
  ASSERT_FALSE(spare.empty());
  {
    auto sink = InputSink::create();
    ASSERT_TRUE(sink.ok()) << sink.error().display();
    // Capital A sits only in column 1 of the usual mapping; é in none.
    for (char32_t ch : {U'A', U'\u00e9', U'A'}) {
      ASSERT_TRUE(sink->send_key(InternalKey::character(ch), InputDirection::Press).ok());
      ASSERT_TRUE(sink->send_key(InternalKey::character(ch), InputDirection::Release).ok());
    }
    const auto events = probe_->take_events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].detail, spare[0]);
    EXPECT_EQ(events[0].keysym, "A");
    EXPECT_EQ(events[0].state, 0) << "no Shift is involved";
    EXPECT_EQ(events[2].detail, spare[1]);
    EXPECT_EQ(events[2].keysym, "eacute");
    EXPECT_EQ(events[4].detail, spare[0]) << "a binding is reused";

    // A letter in column 0 uses its own keycode and leaves the mapping alone.
    const auto bound = probe_->keyboard_mapping();
    ASSERT_TRUE(sink->send_key(InternalKey::character(U'z'), InputDirection::Press).ok());
    ASSERT_TRUE(sink->send_key(InternalKey::character(U'z'), InputDirection::Release).ok());
    EXPECT_EQ(probe_->take_event_lines(), (Lines{"press z", "release z"}));
    EXPECT_EQ(probe_->keyboard_mapping(), bound);
  }
  EXPECT_EQ(probe_->keyboard_mapping(), before) << "releasing the sink restores the keyboard mapping";
}

TEST_F(InputSinkX, ReleasingTheSinkReleasesHeldKeys) {
  std::vector<testing::ProbeEvent> pressed;
  {
    auto sink = InputSink::create();
    ASSERT_TRUE(sink.ok());
    ASSERT_TRUE(apply_input_message(*sink, key("ControlLeft", KeyAction::Down)).ok());
    ASSERT_TRUE(sink->send_key(InternalKey::character(U'\u00fc'), InputDirection::Press).ok());
    pressed = probe_->take_events();
    ASSERT_EQ(pressed.size(), 2u);
    EXPECT_EQ(pressed[1].keysym, "udiaeresis");
  }
  // Released in the order of pressing (the binding of ü is undone by the time the probe looks).
  const auto released = probe_->take_events();
  ASSERT_EQ(released.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(released[i].type, XCB_KEY_RELEASE);
    EXPECT_EQ(released[i].detail, pressed[i].detail);
  }
}

TEST_F(InputSinkX, UnsupportedCodeFailsBeforeAnythingIsPressed) {
  auto sink = InputSink::create();
  ASSERT_TRUE(sink.ok());
  probe_->take_events();
  for (const char* code : {"Numpad1", "F13", "F0", "F256", "enter", ""}) {
    auto r = apply_input_message(*sink, key(code, KeyAction::Down, 3));
    ASSERT_FALSE(r.ok()) << code;
    EXPECT_EQ(r.error().display(), std::string("internal: unsupported key code: ") + code);
  }
  EXPECT_EQ(probe_->take_event_lines(), Lines{});
}

TEST_F(InputSinkX, PointerOutsideTheProtocolRangeIsRefused) {
  auto sink = InputSink::create();
  ASSERT_TRUE(sink.ok());
  probe_->take_events();
  EXPECT_FALSE(sink->move_pointer(32768, 0).ok());
  EXPECT_FALSE(sink->move_pointer(0, -32769).ok());
  EXPECT_EQ(probe_->take_event_lines(), Lines{});
}

// Every spare keycode taken: binding fails with the mapping error, a failed press releases the
// modifiers its message pressed, and keys in column 0 keep working.
TEST(InputSinkNoSpareKeycodes, MappingErrorWhilePlainKeysWork) {
  XvfbScreens server({{800, 600}});
  server.make_default();
  ProbeWindow probe(server.name());
  for (std::uint8_t kc : probe.empty_keycodes()) probe.set_keycode(kc, XKB_KEY_F20);
  ASSERT_TRUE(probe.empty_keycodes().empty());
  // And "q" taken off the keyboard, so a browser code of ours names a character no keycode holds.
  for (unsigned kc = 8; kc < 256; ++kc) {
    if (probe.keysym_of(static_cast<std::uint8_t>(kc)) == XKB_KEY_q) probe.set_keycode(static_cast<std::uint8_t>(kc), XKB_KEY_F20);
  }
  const auto before = probe.keyboard_mapping();

  auto sink = InputSink::create();
  ASSERT_TRUE(sink.ok());
  probe.take_events();
  auto r = sink->send_key(InternalKey::character(U'A'), InputDirection::Press);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("no spare keycode"), std::string::npos) << r.error().text();

  // Ctrl+Alt with a character that no keycode holds in column 0: the key fails, and the message
  // lets go of the Ctrl and Alt it pressed.
  auto failed = apply_input_message(*sink, key("KeyQ", KeyAction::Down, 5));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().text().starts_with("key: cannot bind keysym 0x71")) << failed.error().text();
  EXPECT_EQ(probe.take_event_lines(),
            (Lines{"press Control_L", "press Alt_L+ctrl", "release Alt_L+ctrl+mod1", "release Control_L+ctrl"}));

  ASSERT_TRUE(apply_input_message(*sink, key("KeyA", KeyAction::Down)).ok());
  ASSERT_TRUE(apply_input_message(*sink, key("KeyA", KeyAction::Up)).ok());
  EXPECT_EQ(probe.take_event_lines(), (Lines{"press a", "release a"}));
  EXPECT_EQ(probe.keyboard_mapping(), before);
}

TEST(InputSinkWithoutXtest, SinkIsBuiltAndEveryOperationFails) {
  XvfbScreens server({{640, 480}}, {"-extension", "XTEST"});
  server.make_default();
  ProbeWindow probe(server.name());
  auto sink = InputSink::create();
  ASSERT_TRUE(sink.ok()) << sink.error().display();
  const Result<void> results[] = {
      sink->move_pointer(10, 10),
      sink->mouse_button(PointerButton::Left, InputDirection::Click),
      sink->scroll_vertical(2),
      sink->send_key(InternalKey::character(U'a'), InputDirection::Press),
      sink->send_key(InternalKey::named(NamedKey::Shift), InputDirection::Press),
      apply_input_message(*sink, mouse(0.5f, 0.5f, MouseAction::Move)),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("XTEST"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(probe.take_event_lines(), Lines{});
}

TEST(InputSinkSetup, NoDisplayFailsWithTheStartPrefix) {
  setenv("DISPLAY", ":nonexistent", 1);
  auto sink = InputSink::create();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error().kind(), AgentError::Kind::Internal);
  EXPECT_TRUE(sink.error().text().starts_with("input injector start: ")) << sink.error().text();
  unsetenv("DISPLAY");
  EXPECT_FALSE(InputSink::create().ok());
}

}  // namespace
}  // namespace pelmor
