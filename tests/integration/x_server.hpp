#pragma once
// Test helpers for input and clipboard on real X: a probe client whose focused full-screen window
// records what reaches it, and xclip as the other clipboard client. Servers: xvfb_screens.hpp.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "integration/xvfb_screens.hpp"

namespace pelmor::testing {

// What the probe window saw.
struct ProbeEvent {
  std::uint8_t type = 0;     // XCB_KEY_PRESS .. XCB_MOTION_NOTIFY
  std::uint8_t detail = 0;   // keycode or button
  std::uint16_t state = 0;   // modifier and button state before the event
  std::int16_t root_x = 0;
  std::int16_t root_y = 0;
  std::string keysym;        // key events: column-0 keysym name when the event was read
};

class ProbeWindow {
 public:
  explicit ProbeWindow(const std::string& display);
  ~ProbeWindow();
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // Every event that reached the window since the last call (a round trip first, so everything the
  // server processed before this call is included).
  std::vector<ProbeEvent> take_events();
  // Events written one per line: "press Control_L", "press q +shift+ctrl", "button 1 down", "motion 640,180".
  std::vector<std::string> take_event_lines();

  // The whole core keyboard mapping, keysyms_per_keycode first.
  std::vector<std::uint32_t> keyboard_mapping();
  // Sets every keysym of one keycode (used to take spare keycodes away).
  void set_keycode(std::uint8_t keycode, std::uint32_t keysym);
  std::vector<std::uint8_t> empty_keycodes();
  // Column-0 keysym of a keycode, read from the server now.
  std::uint32_t keysym_of(std::uint8_t keycode);

  xcb_connection_t* connection() const { return c_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
};

// Runs a program to its end with `input` on its standard input; returns its exit status and output.
struct ProgramResult {
  int status = -1;  // exit code, or -1 when it did not exit normally
  std::string out;
};
ProgramResult run_process(const std::vector<std::string>& args, const std::string& input = {});

// A program left running (xclip serving a selection, say); stopped by pid on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& args, const std::string& input);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  bool running();

 private:
  pid_t pid_ = -1;
};

// Makes a new window of this connection the selection's owner and returns it.
xcb_window_t take_selection(xcb_connection_t* c, const char* selection);
// The current owner of a selection (XCB_WINDOW_NONE for none).
xcb_window_t selection_owner(xcb_connection_t* c, const char* selection);
// Waits until the selection's owner is neither none nor `previous`; false after 10 s.
bool wait_for_new_owner(xcb_connection_t* c, const char* selection, xcb_window_t previous);

// xclip serving `data` as `target` on CLIPBOARD until another client takes it; returns once it owns it.
std::unique_ptr<BackgroundProcess> xclip_owns(xcb_connection_t* c, const std::string& data,
                                              const char* target = "UTF8_STRING");
// What `xclip -o` reads from CLIPBOARD as `target`.
ProgramResult xclip_reads(const char* target = "UTF8_STRING");

}  // namespace pelmor::testing
