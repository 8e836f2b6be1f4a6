#pragma once
// Remote input: the viewer's "input" channel messages, and their injection into the local X server
// through XTEST on a connection of the sink's own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

namespace pelmor {

// ---- Messages of the "input" data channel -------------------------------------------------------

enum class MouseAction : std::uint8_t { Move, Down, Up, Wheel };
enum class KeyAction : std::uint8_t { Down, Up };

// The two kinds of message: "mouse" and "key".
struct MouseMessage {
  float x = 0;  // fraction of the picture's width, 0 left edge .. 1 right edge
  float y = 0;
  std::optional<std::uint8_t> button;  // 0 left, 1 middle, 2 right, 3 back, 4 forward
  MouseAction action = MouseAction::Move;
  std::optional<std::int32_t> wheel_dy;  // negative scrolls up
  bool operator==(const MouseMessage&) const = default;
};
struct KeyMessage {
  std::string code;  // the browser's KeyboardEvent.code ("KeyA", "Enter", ...)
  KeyAction action = KeyAction::Down;
  std::uint8_t modifiers = 0;  // bit 0 Control, 1 Shift, 2 Alt, 3 Meta
  bool operator==(const KeyMessage&) const = default;
};

struct InputMessage {
  using Mouse = MouseMessage;
  using Key = KeyMessage;
  std::variant<Mouse, Key> event;
  bool operator==(const InputMessage&) const = default;
};

// Reads one message (object form or array form). Errors are JSON errors with the reader's position.
Result<InputMessage> read_input_message(std::string_view payload);

// ---- Keys -----------------------------------------------------------------------------------------

// The named keys, in the order that gives their InternalKey values.
enum class NamedKey : std::uint8_t {
  Enter, Escape, Tab, Backspace, Space, Delete, Insert, Home, End, PageUp, PageDown,
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight, Shift, Control, Alt, Meta, CapsLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// A key as one 32-bit value: a Unicode scalar value (the key typing that character), or
// 0x110000 + the index of a NamedKey.
class InternalKey {
 public:
  static constexpr std::uint32_t kNamedBase = 0x110000;

  constexpr explicit InternalKey(std::uint32_t value) : value_(value) {}
  static constexpr InternalKey character(char32_t c) { return InternalKey(static_cast<std::uint32_t>(c)); }
  static constexpr InternalKey named(NamedKey k) { return InternalKey(kNamedBase + static_cast<std::uint32_t>(k)); }

  constexpr std::uint32_t value() const { return value_; }
  constexpr bool operator==(const InternalKey&) const = default;

 private:
  std::uint32_t value_;
};

// The key that a browser key code stands for; nullopt for codes that are not supported.
std::optional<InternalKey> internal_key_for_code(std::string_view code);

enum class PointerButton : std::uint8_t { Left, Middle, Right, Back, Forward, WheelUp, WheelDown };
enum class InputDirection : std::uint8_t { Press, Release, Click };

// ---- The sink -------------------------------------------------------------------------------------

// Injects pointer and key events into the X display that DISPLAY names. Operations are synchronous:
// each returns once the server has processed its events. Not thread-safe; the session serialises use.
// Destroying the sink releases the keys still held and undoes the keyboard-mapping changes it made.
inline constexpr std::int64_t kMaxWheelSteps = 64;

class InputSink {
 public:
  // Connects and reads the keyboard and modifier mappings. XTEST and X Input are not required here:
  // without them every later operation fails instead.
  static Result<InputSink> create();

  InputSink(InputSink&&) noexcept;
  InputSink& operator=(InputSink&&) noexcept;
  ~InputSink();

  // Absolute position on the screen that holds the pointer; each coordinate from -32768 to 32767.
  Result<void> move_pointer(std::int32_t x, std::int32_t y);
  Result<void> mouse_button(PointerButton button, InputDirection direction);
  // One wheel click per step: negative up, positive down; at most kMaxWheelSteps clicks per call
  // (each is a round trip to the X server, and a viewer's message must not stall the session).
  Result<void> scroll_vertical(std::int32_t steps);
  // Press or Release (Click is refused for keys).
  Result<void> send_key(InternalKey key, InputDirection direction);

  // The size the viewer's fractions are scaled to: the size of the X screen, which is what the
  // screen capture sends. Follows screen resizes.
  std::uint32_t width() const;
  std::uint32_t height() const;

  class Injector;

 private:
  explicit InputSink(std::unique_ptr<Injector> injector);
  std::unique_ptr<Injector> injector_;
};

// The pixel that a fraction of `size` lands on: 0 for 0 and below (and for NaN), size - 1 for 1 and above.
std::int32_t scale_fraction(float fraction, std::uint32_t size);

// Injects one message. The first failing step ends it with an Internal error naming the step; a key
// "down" whose press fails releases the modifiers this message pressed, so none stays stuck.
Result<void> apply_input_message(InputSink& sink, const InputMessage& message);

}  // namespace pelmor
