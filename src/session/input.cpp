/*
 * Reads mouse and key events from JSON and plays them into the X server as XTEST events.
 * read_input_message checks a payload's shape; apply_input_message turns fractions into pixels and
 * browser key codes into InternalKey values, then calls InputSink, which forwards to its Injector,
 * the owner of the X connection. The injector works from a keyboard mapping read once at start and
 * binds keysyms it cannot find there to spare keycodes. It records held keys and bindings so that
 * its destructor can release and undo them while the connection is open. No lock guards this
 * state, so callers of one sink must take turns.
 */
#include "session/input.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "text.hpp"
#include "x11/xcb.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kLogTarget = "pelmor_agent::session::input";
// Sent as the delay of each faked button event, which the server waits out before playing it: a
// click takes at least 12 + 12 = 24 ms.
constexpr std::uint32_t kButtonDelayMs = 12;
// The spacing apply_binding_delay aims for. Signed, because the time already passed is subtracted
// from it and the result may drop below zero.
constexpr std::int64_t kKeyDelayMs = 12;

// X modifier indices in protocol order.
enum ModifierIndex : std::uint8_t { kShift = 0, kLock = 1, kControl = 2, kMod1 = 3, kMod4 = 6 };
// Indexed by modifier row, like modifier_keycodes_. Mod2, Mod3 and Mod5 have no enumerator above
// because no entry of kInjectorKeys uses them.
constexpr const char* kModifierNames[8] = {"Shift", "Lock", "Control", "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"};

// What the injector sends for a key: a keysym to look up, or the keycode of an X modifier.
struct InjectorKey {
  bool is_modifier = false;
  std::uint8_t modifier = 0;  // when is_modifier
  xcb_keysym_t keysym = 0;    // otherwise; 0 for "the character's own keysym"
};

constexpr InjectorKey sym(xcb_keysym_t k) { return InjectorKey{false, 0, k}; }
constexpr InjectorKey mod(std::uint8_t m) { return InjectorKey{true, m, 0}; }

// Entry 0 stands for every character; entry k + 1 for named key k.
constexpr std::array<InjectorKey, 33> kInjectorKeys = {
    sym(0),
    sym(0xFF0D), sym(0xFF1B), sym(0xFF09), sym(0xFF08), sym(0x0020), sym(0xFFFF), sym(0xFF63),  // Enter..Insert
    sym(0xFF50), sym(0xFF57), sym(0xFF55), sym(0xFF56),                                      // Home..PageDown
    sym(0xFF52), sym(0xFF54), sym(0xFF51), sym(0xFF53),                                      // arrows
    mod(kShift), mod(kControl), mod(kMod1), mod(kMod4), mod(kLock),                          // modifiers
    sym(0xFFBE), sym(0xFFBF), sym(0xFFC0), sym(0xFFC1), sym(0xFFC2), sym(0xFFC3),            // F1..F6
    sym(0xFFC4), sym(0xFFC5), sym(0xFFC6), sym(0xFFC7), sym(0xFFC8), sym(0xFFC9),            // F7..F12
};

// Splits the value range of InternalKey: below kNamedBase a value is a Unicode code point, from
// there on the index of a named key. Surrogates (0xD800 to 0xDFFF) are no characters and give
// nullopt, as does an index past the table.
std::optional<InjectorKey> to_injector_key(InternalKey key) {
  const std::uint32_t v = key.value();
  if (v < InternalKey::kNamedBase) {
    if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
    return kInjectorKeys[0];
  }
  // The table must keep NamedKey's order. k = 0 reads entry 1 (0xFF0D, Enter) and k = 31 the last
  // entry, 32 (0xFFC9, F12); k = 32 is refused.
  const std::uint32_t k = v - InternalKey::kNamedBase;
  if (k + 1 >= kInjectorKeys.size()) return std::nullopt;
  return kInjectorKeys[k + 1];
}

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// X core button numbers. The vertical wheel is buttons 4 and 5; 6 and 7 are by convention the
// horizontal wheel, hence the jump to 8 and 9.
std::uint8_t x_button(PointerButton b) {
  switch (b) {
    case PointerButton::Left: return 1;
    case PointerButton::Middle: return 2;
    case PointerButton::Right: return 3;
    case PointerButton::WheelUp: return 4;
    case PointerButton::WheelDown: return 5;
    case PointerButton::Back: return 8;
    case PointerButton::Forward: return 9;
  }
  // A value with no case above counts as the left button.
  return 1;
}

AgentError failure(std::string text) { return AgentError::internal(std::move(text)); }

}  // namespace

// ---- Reading messages -----------------------------------------------------------------------------

// The shapes live in this namespace so that the reader finds them by argument-dependent lookup.
using InputVariant = std::variant<InputMessage::Mouse, InputMessage::Key>;

// The names stand without their enumerators, so they are matched by position and must follow the
// order in which the enum declares them.
auto json_shape(json::Tag<MouseAction>) { return json::enumeration<MouseAction>("move", "down", "up", "wheel"); }
auto json_shape(json::Tag<KeyAction>) { return json::enumeration<KeyAction>("down", "up"); }

auto json_shape(json::Tag<InputVariant>) {
  using M = InputMessage::Mouse;
  using K = InputMessage::Key;
  // "kind" selects the record to read. modifiers is the one field given a default here: a key
  // message without it reads as 0, no modifiers.
  return json::tagged_union<InputVariant>(
      "InputMessage", "kind",
      json::kind("mouse", json::record<M>("Mouse", json::field("x", &M::x), json::field("y", &M::y),
                                          json::field("button", &M::button), json::field("action", &M::action),
                                          json::field("wheel_dy", &M::wheel_dy))),
      json::kind("key", json::record<K>("Key", json::field("code", &K::code), json::field("action", &K::action),
                                        json::field("modifiers", &K::modifiers).or_default(0))));
}

// Adds no check of the values: scale_fraction clamps a fraction outside 0 to 1 later, and
// apply_key refuses an unknown key code.
Result<InputMessage> read_input_message(std::string_view payload) {
  auto event = json::read<InputVariant>(payload);
  if (!event) return std::move(event).error();
  return InputMessage{std::move(event).value()};
}

// ---- The injector ---------------------------------------------------------------------------------

class InputSink::Injector {
 public:
  static Result<std::unique_ptr<Injector>> open();
  ~Injector();

  Result<void> move_pointer(std::int32_t x, std::int32_t y);
  Result<void> mouse_button(PointerButton button, InputDirection direction);
  Result<void> scroll_vertical(std::int32_t steps);
  Result<void> send_key(InternalKey key, InputDirection direction);

  // Not const: pending events are read first, so a resize that has already arrived counts in the
  // answer.
  std::uint32_t width() {
    drain_events();
    return width_;
  }
  std::uint32_t height() {
    drain_events();
    return height_;
  }

 private:
  // Leaves conn_ empty until open fills it, so the destructor must cope with an instance that was
  // never connected.
  Injector() = default;

  xcb_connection_t* c() const { return conn_.get(); }
  void drain_events();
  Result<void> check_connection() const;
  Result<std::uint8_t> device_id(std::uint8_t use);
  Result<void> require_xtest();
  void fake(std::uint8_t type, std::uint8_t detail, std::uint32_t delay, xcb_window_t root, std::int16_t x,
            std::int16_t y, std::uint8_t device);
  Result<void> finish_operation();
  Result<void> button_events(std::uint8_t button, InputDirection direction);

  xcb_keysym_t column0(xcb_keycode_t keycode) const;
  std::optional<xcb_keycode_t> find_in_snapshot(xcb_keysym_t keysym) const;
  Result<xcb_keycode_t> bound_keycode(xcb_keysym_t keysym);
  bool change_mapping(xcb_keycode_t keycode, xcb_keysym_t keysym, bool checked, std::string* error);
  void apply_binding_delay(xcb_keycode_t keycode);
  bool is_held(xcb_keycode_t keycode) const {
    return std::find(held_keycodes_.begin(), held_keycodes_.end(), keycode) != held_keycodes_.end();
  }

  // Still open while the destructor's body runs, which needs it to release keys and undo bindings;
  // members are destroyed only after that body.
  x11::Connection conn_;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;

  // Keyboard-mapping snapshot, read once at set-up.
  xcb_keycode_t min_keycode_ = 0;
  xcb_keycode_t max_keycode_ = 0;
  // The row length of keysyms_: keycode kc has its row at (kc - min_keycode_) *
  // keysyms_per_keycode_.
  std::uint8_t keysyms_per_keycode_ = 0;
  // Not updated by the injector's own bindings; those are found through bindings_.
  std::vector<xcb_keysym_t> keysyms_;

  std::deque<xcb_keycode_t> spare_;                              // free keycodes, oldest first
  std::vector<std::pair<xcb_keysym_t, xcb_keycode_t>> bindings_;  // in the order they were made
  // The first keycode of each modifier's row, 0 where the row has none.
  std::array<xcb_keycode_t, 8> modifier_keycodes_{};
  // One entry per successful press. bound_keycode consults it through is_held to spare the
  // bindings of keys that are down.
  std::vector<xcb_keycode_t> held_keycodes_;
  // Bound keycodes used since apply_binding_delay last started a new round.
  std::vector<xcb_keycode_t> recent_keycodes_;
  // Set by every key event that went through, modifiers and keys of the snapshot included.
  std::chrono::steady_clock::time_point last_key_event_{};
  std::uint32_t pending_key_delay_ = 0;
  // The same presses as held_keycodes_, kept as the callers' keys so that the destructor can pass
  // them to send_key.
  std::vector<InternalKey> held_keys_;
};

// Connects, reads the screen size and both keyboard tables, and derives the spare and modifier
// keycodes. self exists before the connection does, so each early return runs the destructor, at a
// point where no key is held and nothing is bound.
Result<std::unique_ptr<InputSink::Injector>> InputSink::Injector::open() {
  std::unique_ptr<Injector> self(new Injector());
  int screen_number = 0;
  auto conn = x11::connect_display(screen_number);
  if (!conn) return conn.error();
  self->conn_ = std::move(conn).value();
  xcb_connection_t* c = self->c();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = x11::screen_of(c, screen_number);
  self->root_ = screen->root;
  self->width_ = screen->width_in_pixels;
  self->height_ = screen->height_in_pixels;
  self->min_keycode_ = setup->min_keycode;
  self->max_keycode_ = setup->max_keycode;

  // Follow screen resizes: the root window reports its new size.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // An unchecked request: a refusal would arrive in the event queue and be skipped by
  // drain_events, leaving the size at its start value.
  xcb_change_window_attributes(c, self->root_, XCB_CW_EVENT_MASK, &mask);

  // The protocol keeps min_keycode at 8 or above, so the count is at most 255 - 8 + 1 = 248 and
  // fits in a byte.
  const auto count = static_cast<std::uint8_t>(self->max_keycode_ - self->min_keycode_ + 1);
  auto kb_cookie = xcb_get_keyboard_mapping(c, self->min_keycode_, count);
  // Sent before the first reply is awaited, so both tables cost one round trip.
  auto mod_cookie = xcb_get_modifier_mapping(c);

  xcb_generic_error_t* raw_error = nullptr;
  x11::Owned<xcb_get_keyboard_mapping_reply_t> kb(xcb_get_keyboard_mapping_reply(c, kb_cookie, &raw_error));
  x11::Owned<xcb_generic_error_t> kb_error(raw_error);
  // kb_error owns the first error by now; the pointer is cleared so that mod_error cannot come to
  // own the same one.
  raw_error = nullptr;
  x11::Owned<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(c, mod_cookie, &raw_error));
  x11::Owned<xcb_generic_error_t> mod_error(raw_error);
  // No reply and no error object means that the connection itself broke, hence the second text.
  if (!kb) {
    return failure("GetKeyboardMapping failed: " + (kb_error ? x11::protocol_error_text(*kb_error)
                                                            : x11::connection_error_text(xcb_connection_has_error(c))));
  }
  if (!mods) {
    return failure("GetModifierMapping failed: " + (mod_error ? x11::protocol_error_text(*mod_error)
                                                              : x11::connection_error_text(xcb_connection_has_error(c))));
  }

  self->keysyms_per_keycode_ = kb->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(kb.get());
  self->keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(kb.get()));
  const std::size_t per = self->keysyms_per_keycode_;
  // The counter is wider than a keycode on purpose: with max_keycode_ at 255 an 8-bit one would
  // wrap to 0 and the loop would not end.
  for (unsigned kc = self->min_keycode_; kc <= self->max_keycode_; ++kc) {
    const std::size_t base = (kc - self->min_keycode_) * per;
    if (base + per > self->keysyms_.size()) break;
    // A keycode is spare only if all its columns are empty, so a binding takes no symbol away from
    // the user's layout.
    const bool empty = std::all_of(self->keysyms_.begin() + base, self->keysyms_.begin() + base + per,
                                   [](xcb_keysym_t k) { return k == XCB_NO_SYMBOL; });
    if (empty) self->spare_.push_back(static_cast<xcb_keycode_t>(kc));
  }

  const xcb_keycode_t* mod_codes = xcb_get_modifier_mapping_keycodes(mods.get());
  const unsigned per_mod = mods->keycodes_per_modifier;
  for (unsigned m = 0; m < 8; ++m) {
    for (unsigned i = 0; i < per_mod; ++i) {
      // Unused slots hold 0 and the first used one wins. With 4 slots per modifier, Control (row
      // 2) starts at index 8.
      if (mod_codes[m * per_mod + i] != 0) {
        self->modifier_keycodes_[m] = mod_codes[m * per_mod + i];
        break;
      }
    }
    if (self->modifier_keycodes_[m] == 0) {
      log::warn(kLogTarget, "no keycode for X modifier; its key will have no effect",
                {log::text("modifier", kModifierNames[m])});
    }
  }
  return self;
}

InputSink::Injector::~Injector() {
  // Covers an instance whose connection attempt failed: there is no server to talk to.
  if (!conn_) return;
  // Release in the order of pressing; each release removes the key from held_keys_.
  const auto held = held_keys_;
  // Runs over a copy, since that removal would invalidate iterators into held_keys_.
  for (const InternalKey key : held) {
    if (auto r = send_key(key, InputDirection::Release); !r) {
      log::warn(kLogTarget, "releasing a held key failed", {log::display("error", r.error().display())});
    }
  }
  // Comes after the releases, so that those still go out on keycodes that carry their keysyms. The
  // checked form makes sure the server has handled each change before the connection closes.
  for (const auto& [keysym, keycode] : bindings_) {
    std::string error;
    if (!change_mapping(keycode, XCB_NO_SYMBOL, true, &error)) {
      log::warn(kLogTarget, "undoing a keycode binding failed", {log::display("error", error)});
    }
  }
  bindings_.clear();
}

// Takes what has arrived without waiting for more. XCB queues events until they are read, so
// regular calls also keep that queue short.
void InputSink::Injector::drain_events() {
  // Errors of unchecked requests (a refused FakeInput) arrive here too; they are not the caller's.
  while (x11::Owned<xcb_generic_event_t> ev{xcb_poll_for_event(c())}) {
    // The top bit marks events that another client sent with SendEvent; it is masked off so that
    // both sorts compare alike.
    if ((ev->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
      const auto* cfg = reinterpret_cast<const xcb_configure_notify_event_t*>(ev.get());
      // Zero sizes are skipped and the last good size stays, because scale_fraction maps
      // everything to pixel 0 for a size of 0.
      if (cfg->window == root_ && cfg->width > 0 && cfg->height > 0) {
        width_ = cfg->width;
        height_ = cfg->height;
      }
    }
  }
}

// Reads the error state XCB keeps on the client side and sends nothing, so a broken connection
// that XCB has not noticed yet still passes.
Result<void> InputSink::Injector::check_connection() const {
  if (const int err = xcb_connection_has_error(c()); err != 0) {
    return failure("X connection broken: " + x11::connection_error_text(err));
  }
  return ok();
}

// Asks the server anew for each event, at the price of a round trip, so the id is not one
// remembered from an earlier device list. The first device with the wanted use is taken.
Result<std::uint8_t> InputSink::Injector::device_id(std::uint8_t use) {
  PELMOR_TRY(check_connection());
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c(), &xcb_input_id);
  if (ext == nullptr || !ext->present) {
    // XCB also gives no extension data when the connection is broken, so that cause is ruled out
    // before the extension is called missing.
    PELMOR_TRY(check_connection());
    return failure("the X server has no X Input extension");
  }
  xcb_generic_error_t* raw_error = nullptr;
  x11::Owned<xcb_input_list_input_devices_reply_t> reply(
      xcb_input_list_input_devices_reply(c(), xcb_input_list_input_devices(c()), &raw_error));
  x11::Owned<xcb_generic_error_t> error(raw_error);
  if (!reply) {
    PELMOR_TRY(check_connection());
    return failure("ListInputDevices failed: " + (error ? x11::protocol_error_text(*error) : std::string("no reply")));
  }
  const xcb_input_device_info_t* devices = xcb_input_list_input_devices_devices(reply.get());
  const int n = xcb_input_list_input_devices_devices_length(reply.get());
  for (int i = 0; i < n; ++i) {
    if (devices[i].device_use == use) return devices[i].device_id;
  }
  return failure(use == XCB_INPUT_DEVICE_USE_IS_X_POINTER ? "no core pointer among the X Input devices"
                                                          : "no core keyboard among the X Input devices");
}

// Must come before a FakeInput: XCB puts the whole connection into an error state when a request
// of an absent extension is sent.
Result<void> InputSink::Injector::require_xtest() {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c(), &xcb_test_id);
  if (ext == nullptr || !ext->present) {
    PELMOR_TRY(check_connection());
    return failure("the X server has no XTEST extension");
  }
  return ok();
}

// Only queues an unchecked request. finish_operation gets it to the server, and a refusal ends in
// drain_events.
void InputSink::Injector::fake(std::uint8_t type, std::uint8_t detail, std::uint32_t delay, xcb_window_t root,
                               std::int16_t x, std::int16_t y, std::uint8_t device) {
  xcb_test_fake_input(c(), type, detail, delay, root, x, y, device);
}

// The round trip returns once the server has handled what was queued before it, the event's delay
// included. Success therefore speaks for the connection, not for the server having accepted the
// event.
Result<void> InputSink::Injector::finish_operation() {
  if (auto r = x11::round_trip(c()); !r) return failure("X connection broken: " + r.error().text());
  drain_events();
  return ok();
}

Result<void> InputSink::Injector::move_pointer(std::int32_t x, std::int32_t y) {
  // FakeInput carries signed 16-bit coordinates; without this test the casts below would wrap,
  // 40000 becoming -25536.
  if (x < -32768 || x > 32767 || y < -32768 || y > 32767) {
    return failure("pointer position " + std::to_string(x) + "," + std::to_string(y) + " is out of range");
  }
  drain_events();
  auto device = device_id(XCB_INPUT_DEVICE_USE_IS_X_POINTER);
  if (!device) return device.error();
  PELMOR_TRY(require_xtest());
  // Detail 0 makes the position absolute, and no root window means the screen the pointer is on.
  fake(XCB_MOTION_NOTIFY, 0, 0, XCB_WINDOW_NONE, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), *device);
  return finish_operation();
}

Result<void> InputSink::Injector::button_events(std::uint8_t button, InputDirection direction) {
  drain_events();
  auto device = device_id(XCB_INPUT_DEVICE_USE_IS_X_POINTER);
  if (!device) return device.error();
  PELMOR_TRY(require_xtest());
  // Click passes both tests, press first; Press and Release pass one each.
  if (direction != InputDirection::Release) fake(XCB_BUTTON_PRESS, button, kButtonDelayMs, root_, 0, 0, *device);
  if (direction != InputDirection::Press) fake(XCB_BUTTON_RELEASE, button, kButtonDelayMs, root_, 0, 0, *device);
  return finish_operation();
}

Result<void> InputSink::Injector::mouse_button(PointerButton button, InputDirection direction) {
  return button_events(x_button(button), direction);
}

Result<void> InputSink::Injector::scroll_vertical(std::int32_t steps) {
  if (steps == 0) return ok();
  // A negative count scrolls up: -3 is three clicks of button 4, and 2 is two clicks of button 5.
  const std::uint8_t button = x_button(steps < 0 ? PointerButton::WheelUp : PointerButton::WheelDown);
  // Each step is a synchronous click; a viewer's message must not hold the sink for long.
  const std::int64_t count = std::min<std::int64_t>(steps < 0 ? -static_cast<std::int64_t>(steps) : steps, kMaxWheelSteps);
  // count is 64 bits wide because negating INT32_MIN does not fit in 32. The first failing click
  // ends the loop; those before it have taken effect.
  for (std::int64_t i = 0; i < count; ++i) PELMOR_TRY(button_events(button, InputDirection::Click));
  return ok();
}

// The keysym a keycode gives without Shift, according to the snapshot. A row holding only A gives
// a; a row holding 1 and ! gives 1. A keycode outside the snapshot gives XCB_NO_SYMBOL.
xcb_keysym_t InputSink::Injector::column0(xcb_keycode_t keycode) const {
  const std::size_t per = keysyms_per_keycode_;
  const std::size_t base = static_cast<std::size_t>(keycode - min_keycode_) * per;
  if (per == 0 || base + per > keysyms_.size()) return XCB_NO_SYMBOL;
  const xcb_keysym_t first = keysyms_[base];
  const xcb_keysym_t second = per > 1 ? keysyms_[base + 1] : XCB_NO_SYMBOL;
  // Core protocol: a lone alphabetic keysym stands for its lower case in column 0.
  if (second == XCB_NO_SYMBOL) return xkb_keysym_to_lower(first);
  return first;
}

// The lowest matching keycode wins. Only column 0 counts: a character that needs Shift, such as A
// on a key with a and A, is not found and gets a binding of its own.
std::optional<xcb_keycode_t> InputSink::Injector::find_in_snapshot(xcb_keysym_t keysym) const {
  for (unsigned kc = min_keycode_; kc <= max_keycode_; ++kc) {
    if (column0(static_cast<xcb_keycode_t>(kc)) == keysym) return static_cast<xcb_keycode_t>(kc);
  }
  return std::nullopt;
}

bool InputSink::Injector::change_mapping(xcb_keycode_t keycode, xcb_keysym_t keysym, bool checked,
                                         std::string* error) {
  // Both columns get the same keysym, so the key gives the same symbol whether or not Shift is
  // down.
  const xcb_keysym_t syms[2] = {keysym, keysym};
  // Here true means only that the request was queued; the server may still refuse it.
  if (!checked) {
    xcb_change_keyboard_mapping(c(), 1, keycode, 2, syms);
    return true;
  }
  // The checked form waits until the server has processed the change.
  x11::Owned<xcb_generic_error_t> err(
      xcb_request_check(c(), xcb_change_keyboard_mapping_checked(c(), 1, keycode, 2, syms)));
  if (err) {
    if (error) *error = "ChangeKeyboardMapping of keycode " + std::to_string(keycode) + ": " + x11::protocol_error_text(*err);
    return false;
  }
  // A broken connection also yields no error object, so its state is checked before the change
  // counts as done.
  if (const int code = xcb_connection_has_error(c()); code != 0) {
    if (error) *error = "X connection broken: " + x11::connection_error_text(code);
    return false;
  }
  return true;
}

// Reuses the keysym's binding if there is one, else takes the oldest spare keycode, and only when
// none is left gives up bindings to gain some. The release of a bound key thus finds the keycode
// its press used.
Result<xcb_keycode_t> InputSink::Injector::bound_keycode(xcb_keysym_t keysym) {
  for (const auto& [bound_sym, keycode] : bindings_) {
    if (bound_sym == keysym) return keycode;
  }
  if (spare_.empty()) {
    // Make room: undo every binding whose key is not down.
    bool undone = false;
    for (auto it = bindings_.begin(); it != bindings_.end();) {
      // A key that is down keeps its binding, because its release must still go out on this
      // keycode.
      if (is_held(it->second)) {
        ++it;
        continue;
      }
      // Needs no wait of its own: the server handles requests in order, and the checked change
      // below follows on the same connection.
      change_mapping(it->second, XCB_NO_SYMBOL, false, nullptr);
      spare_.push_back(it->second);
      it = bindings_.erase(it);
      undone = true;
    }
    if (!undone) {
      return failure("cannot bind keysym " + hex(keysym) + ": no spare keycode left");
    }
  }
  const xcb_keycode_t keycode = spare_.front();
  std::string error;
  if (!change_mapping(keycode, keysym, true, &error)) {
    return failure("cannot bind keysym " + hex(keysym) + ": " + error);
  }
  // Taken off the list only after the server has accepted the binding, so a failure above leaves
  // the keycode available.
  spare_.pop_front();
  bindings_.emplace_back(keysym, keycode);
  return keycode;
}

// Called for presses and releases alike, so the release of a freshly bound key already counts as
// reuse.
void InputSink::Injector::apply_binding_delay(xcb_keycode_t keycode) {
  // Clients need a moment to pick up a mapping change before a key on that keycode arrives: quick
  // reuse of a bound keycode is spaced out.
  if (std::find(recent_keycodes_.begin(), recent_keycodes_.end(), keycode) != recent_keycodes_.end()) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             last_key_event_).count();
    // With the last key event 5 ms ago the delay is 12 - 5 = 7 ms; with 20 ms it would be -8 and
    // is raised to 0.
    pending_key_delay_ = static_cast<std::uint32_t>(std::max<std::int64_t>(0, kKeyDelayMs - since));
    // Starts a new round in which only this keycode, added below, counts as recent.
    recent_keycodes_.clear();
  } else {
    pending_key_delay_ = 1;
  }
  recent_keycodes_.push_back(keycode);
}

// Finds the keycode for the key (modifier table, then snapshot, then binding), fakes the event and
// waits for the server, and only then records the key as held or released.
Result<void> InputSink::Injector::send_key(InternalKey key, InputDirection direction) {
  // Value 0 stands for no key and succeeds without an event.
  if (key.value() == 0) return ok();
  // Each call moves a key into or out of the held lists, and a click would be both at once.
  if (direction == InputDirection::Click) return failure("a key takes press or release, not click");
  const auto row = to_injector_key(key);
  if (!row) return failure("not a key: " + hex(key.value()));
  drain_events();

  xcb_keycode_t keycode = 0;
  if (row->is_modifier) {
    keycode = modifier_keycodes_[row->modifier];
  } else {
    // Entry 0 of the table has keysym 0, so a character is translated from its code point; named
    // keys bring their keysym along.
    const xcb_keysym_t keysym = row->keysym != 0 ? row->keysym : xkb_utf32_to_keysym(key.value());
    if (keysym == XCB_NO_SYMBOL) return failure("no keysym for the character " + hex(key.value()));
    // Only a keysym that column 0 of the layout lacks costs a mapping change.
    if (auto found = find_in_snapshot(keysym)) {
      keycode = *found;
    } else {
      PELMOR_TRY(check_connection());
      auto bound = bound_keycode(keysym);
      if (!bound) return bound.error();
      keycode = *bound;
      apply_binding_delay(keycode);
    }
  }

  auto device = device_id(XCB_INPUT_DEVICE_USE_IS_X_KEYBOARD);
  if (!device) return device.error();
  PELMOR_TRY(require_xtest());
  const bool press = direction == InputDirection::Press;
  fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, pending_key_delay_, root_, 0, 0, *device);
  PELMOR_TRY(finish_operation());

  // Reached only if the round trip succeeded. A press that failed is thus not recorded as held,
  // and a key whose release failed stays in the lists, where the destructor tries it again.
  last_key_event_ = std::chrono::steady_clock::now();
  if (press) {
    held_keycodes_.push_back(keycode);
    held_keys_.push_back(key);
  } else {
    // Removes all entries of the key, so one release ends any number of repeated presses.
    std::erase(held_keycodes_, keycode);
    std::erase(held_keys_, key);
  }
  return ok();
}

// ---- InputSink ------------------------------------------------------------------------------------

Result<InputSink> InputSink::create() {
  auto injector = Injector::open();
  if (!injector) return AgentError::internal("input injector start: " + injector.error().text());
  return InputSink(std::move(injector).value());
}

InputSink::InputSink(std::unique_ptr<Injector> injector) : injector_(std::move(injector)) {}
// The moves and the destructor are defaulted in this file because std::unique_ptr needs the
// complete Injector to delete it. A moved-from sink has no injector, and the forwarding calls
// below must not be made on it.
InputSink::InputSink(InputSink&&) noexcept = default;
InputSink& InputSink::operator=(InputSink&&) noexcept = default;
InputSink::~InputSink() = default;

Result<void> InputSink::move_pointer(std::int32_t x, std::int32_t y) { return injector_->move_pointer(x, y); }
Result<void> InputSink::mouse_button(PointerButton button, InputDirection direction) {
  return injector_->mouse_button(button, direction);
}
Result<void> InputSink::scroll_vertical(std::int32_t steps) { return injector_->scroll_vertical(steps); }
Result<void> InputSink::send_key(InternalKey key, InputDirection direction) {
  return injector_->send_key(key, direction);
}
// const does not reach through the pointer: the injector may still drain events and update its
// size here.
std::uint32_t InputSink::width() const { return injector_->width(); }
std::uint32_t InputSink::height() const { return injector_->height(); }

// ---- One message ----------------------------------------------------------------------------------

std::int32_t scale_fraction(float fraction, std::uint32_t size) {
  // Both cases must leave early: size - 1 would wrap for 0, and a NaN would pass through the clamp
  // into a conversion to int that is undefined.
  if (size == 0 || std::isnan(fraction)) return 0;
  // In double: a float cannot hold every pixel index of a size near 2^31, and the product must not
  // leave the int range before it is clamped.
  const std::uint32_t last = std::min<std::uint32_t>(size - 1, INT32_MAX);
  // For a size of 1920, 0.5 gives 960, -0.2 is clamped to 0, and 1.0 gives 1920, which is cut to
  // 1919 below.
  const double pixel = std::trunc(static_cast<double>(std::clamp(fraction, 0.0f, 1.0f)) * static_cast<double>(size));
  // 1.0 is the far edge of the picture: the last pixel, not one past it.
  return static_cast<std::int32_t>(std::min(pixel, static_cast<double>(last)));
}

// Maps browser key codes, which name positions on the keyboard rather than characters: KeyA gives
// a lower-case a, and an upper-case letter comes about through a Shift held with it. Spelling and
// case must match exactly; anything unknown gives nullopt.
std::optional<InternalKey> internal_key_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return InternalKey::character(static_cast<unsigned char>(code[3] - 'A' + 'a'));
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return InternalKey::character(static_cast<unsigned char>(code[5]));
  }
  // F1 to F24 as the browser writes them: no sign, no leading zero.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9' &&
      (code.size() == 2 || (code[2] >= '0' && code[2] <= '9'))) {
    const unsigned n = code.size() == 2 ? static_cast<unsigned>(code[1] - '0')
                                        : static_cast<unsigned>(code[1] - '0') * 10 + static_cast<unsigned>(code[2] - '0');
    // Relies on F1 to F12 being consecutive in NamedKey: F11 reads as 1 * 10 + 1 = 11 and becomes
    // F1 + 10. Higher numbers fit the pattern but fall through to nullopt.
    if (n >= 1 && n <= 12) {
      return InternalKey::named(static_cast<NamedKey>(static_cast<unsigned>(NamedKey::F1) + n - 1));
    }
    return std::nullopt;
  }
  // Left and right variants share one NamedKey, as the injector holds a single keycode per
  // modifier; which side was pressed is lost here.
  static constexpr std::pair<std::string_view, NamedKey> kNamed[] = {
      {"Enter", NamedKey::Enter},         {"NumpadEnter", NamedKey::Enter},  {"Escape", NamedKey::Escape},
      {"Tab", NamedKey::Tab},             {"Backspace", NamedKey::Backspace}, {"Space", NamedKey::Space},
      {"Delete", NamedKey::Delete},       {"Insert", NamedKey::Insert},      {"Home", NamedKey::Home},
      {"End", NamedKey::End},             {"PageUp", NamedKey::PageUp},      {"PageDown", NamedKey::PageDown},
      {"ArrowUp", NamedKey::ArrowUp},     {"ArrowDown", NamedKey::ArrowDown}, {"ArrowLeft", NamedKey::ArrowLeft},
      {"ArrowRight", NamedKey::ArrowRight}, {"ShiftLeft", NamedKey::Shift},  {"ShiftRight", NamedKey::Shift},
      {"ControlLeft", NamedKey::Control}, {"ControlRight", NamedKey::Control}, {"AltLeft", NamedKey::Alt},
      {"AltRight", NamedKey::Alt},        {"MetaLeft", NamedKey::Meta},      {"MetaRight", NamedKey::Meta},
      {"CapsLock", NamedKey::CapsLock},
  };
  for (const auto& [name, key] : kNamed) {
    if (name == code) return InternalKey::named(key);
  }
  return std::nullopt;
}

namespace {

// Follows the browser's button numbers, in which 1 is the middle and 2 the right button, unlike X.
// A missing or unknown number counts as left.
PointerButton message_button(std::optional<std::uint8_t> button) {
  switch (button.value_or(0)) {
    case 1: return PointerButton::Middle;
    case 2: return PointerButton::Right;
    case 3: return PointerButton::Back;
    case 4: return PointerButton::Forward;
    default: return PointerButton::Left;
  }
}

// Adds no separator, so the step text has to bring its own colon and space.
AgentError step_failed(std::string_view step, const AgentError& error) {
  return AgentError::internal(std::string(step) + error.text());
}

Result<void> apply_mouse(InputSink& sink, const InputMessage::Mouse& m) {
  // A wheel message does not move the pointer: its x and y are ignored, and the scroll happens
  // where the pointer is. A missing wheel_dy scrolls by 0.
  if (m.action == MouseAction::Wheel) {
    if (auto r = sink.scroll_vertical(m.wheel_dy.value_or(0)); !r) return step_failed("scroll: ", r.error());
    return ok();
  }
  const std::int32_t px = scale_fraction(m.x, sink.width());
  const std::int32_t py = scale_fraction(m.y, sink.height());
  if (m.action == MouseAction::Move) {
    if (auto r = sink.move_pointer(px, py); !r) return step_failed("pointer move: ", r.error());
    return ok();
  }
  // The button event itself carries no position, so the pointer has to be in place first. If the
  // move fails, no button is sent.
  if (auto r = sink.move_pointer(px, py); !r) return step_failed("pointer move before button: ", r.error());
  // Move and Wheel have returned by now, which leaves Down and Up.
  const auto direction = m.action == MouseAction::Down ? InputDirection::Press : InputDirection::Release;
  if (auto r = sink.mouse_button(message_button(m.button), direction); !r) return step_failed("button: ", r.error());
  return ok();
}

Result<void> apply_key(InputSink& sink, const InputMessage::Key& k) {
  const auto key = internal_key_for_code(k.code);
  if (!key) return AgentError::internal("unsupported key code: " + clip_for_display(k.code));
  // Bit 0 is Control, bit 1 Shift, bit 2 Alt and bit 3 Meta, so modifiers = 5 presses Control and
  // Alt. Higher bits are ignored.
  static constexpr NamedKey kModifierBits[] = {NamedKey::Control, NamedKey::Shift, NamedKey::Alt, NamedKey::Meta};
  std::vector<InternalKey> modifiers;
  for (unsigned bit = 0; bit < 4; ++bit) {
    if (k.modifiers & (1u << bit)) modifiers.push_back(InternalKey::named(kModifierBits[bit]));
  }

  // The mirror image of the press: the key goes up first, then the modifiers from last to first,
  // so the key is not left down without them.
  if (k.action == KeyAction::Up) {
    if (auto r = sink.send_key(*key, InputDirection::Release); !r) return step_failed("key: ", r.error());
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
      if (auto r = sink.send_key(*it, InputDirection::Release); !r) return step_failed("modifier release: ", r.error());
    }
    return ok();
  }

  // A press that fails must not leave this message's modifiers down.
  std::size_t pressed = 0;
  // pressed counts the modifiers that went down, so only those are released, last first. If
  // Control and Shift succeed and Alt fails, pressed is 2 and indices 1 and 0 are undone. Failures
  // are dropped so that the first error is the one reported.
  auto roll_back = [&] {
    while (pressed > 0) {
      --pressed;
      (void)sink.send_key(modifiers[pressed], InputDirection::Release);
    }
  };
  for (const InternalKey m : modifiers) {
    if (auto r = sink.send_key(m, InputDirection::Press); !r) {
      roll_back();
      return step_failed("modifier press: ", r.error());
    }
    ++pressed;
  }
  if (auto r = sink.send_key(*key, InputDirection::Press); !r) {
    // The key itself was not recorded as held, so only the modifiers need undoing.
    roll_back();
    return step_failed("key: ", r.error());
  }
  return ok();
}

}  // namespace

// The variant has two alternatives, so a message that is not Mouse holds a Key. Steps done before
// an error stay in effect, apart from the modifiers apply_key rolls back.
Result<void> apply_input_message(InputSink& sink, const InputMessage& message) {
  if (const auto* m = std::get_if<InputMessage::Mouse>(&message.event)) return apply_mouse(sink, *m);
  return apply_key(sink, std::get<InputMessage::Key>(message.event));
}

}  // namespace pelmor
