/*
 * Gives tests a hand on both sides of a live X server: a window that records the input it
 * receives, and child programs that own or read selections. Input events pile up in the
 * connection's queue until they are drained, and a request with a reply serves as the barrier that
 * proves the server has caught up. The core keyboard mapping is fetched afresh for each question,
 * so remaps show at once. Child programs all start through one pipe-and-spawn helper, then are
 * either read to the end or left running until their owner object goes. Selection changes are
 * detected by polling the owner window.
 */
#include "integration/x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. Handing it to the spawn call gives children the
// current environment, which is how xclip, started without a display argument, finds its server.
extern char** environ;

namespace pelmor::testing {

ProbeWindow::ProbeWindow(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("probe cannot connect to " + display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  window_ = xcb_generate_id(c_);
  // xcb reads these values in ascending order of mask bit, so override-redirect must stay ahead of
  // the event mask.
  const std::uint32_t values[] = {
      1,  // override-redirect: no window manager decides where it goes
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c_, window_);
  xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  // Throws away events caused by the setup itself, so a test's first call starts from an empty
  // record.
  take_events();
}

ProbeWindow::~ProbeWindow() { xcb_disconnect(c_); }

std::vector<ProbeEvent> ProbeWindow::take_events() {
  // Events the server generated before this reply come ahead of it on the wire, so they are
  // already queued when it arrives. The loop below looks only at that queue and never reads the
  // socket.
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  std::vector<ProbeEvent> out;
  while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c_)) {
    // The top bit marks events sent by another client with SendEvent; masking it treats them like
    // real ones. Errors have type 0 and fall outside the range test.
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type >= XCB_KEY_PRESS && type <= XCB_MOTION_NOTIFY) {
      // Key, button and motion events share one layout.
      const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(ev);
      out.push_back(ProbeEvent{type, e->detail, e->state, e->root_x, e->root_y, {}});
    }
    free(ev);
  }
  // Names are looked up after the queue is drained because each lookup is a round trip that may
  // bring in new events; those then wait for the next call.
  for (auto& e : out) {
    if (e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE) {
      char name[64];
      if (xkb_keysym_get_name(keysym_of(e.detail), name, sizeof name) < 0) name[0] = '\0';
      e.keysym = name;
    }
  }
  return out;
}

std::vector<std::string> ProbeWindow::take_event_lines() {
  // Index equals the bit number in the core state field. State 5 has bits 0 and 2 set, so a press
  // of q gives "press q+shift+ctrl". Bits 8 and up are held buttons and are left out.
  static constexpr const char* kMods[] = {"+shift", "+lock", "+ctrl", "+mod1", "+mod2", "+mod3", "+mod4", "+mod5"};
  std::vector<std::string> lines;
  for (const auto& e : take_events()) {
    std::string line;
    switch (e.type) {
      case XCB_KEY_PRESS: line = "press " + e.keysym; break;
      case XCB_KEY_RELEASE: line = "release " + e.keysym; break;
      case XCB_BUTTON_PRESS: line = "button " + std::to_string(e.detail) + " down"; break;
      case XCB_BUTTON_RELEASE: line = "button " + std::to_string(e.detail) + " up"; break;
      default: line = "motion " + std::to_string(e.root_x) + "," + std::to_string(e.root_y); break;
    }
    if (e.type != XCB_MOTION_NOTIFY) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (e.state & (1u << bit)) line += kMods[bit];
      }
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::uint32_t> ProbeWindow::keyboard_mapping() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  // The protocol keeps keycodes within 8 to 255, so the count is at most 248 and fits the byte.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> reply(
      xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, count), nullptr), &free);
  if (!reply) throw std::runtime_error("GetKeyboardMapping failed");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  // The braces make a one-element vector, not one of that size. Column j of keycode k therefore
  // sits at 1 + (k - min_keycode) * per + j.
  std::vector<std::uint32_t> out{reply->keysyms_per_keycode};
  out.insert(out.end(), syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
  return out;
}

std::uint32_t ProbeWindow::keysym_of(std::uint8_t keycode) {
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> reply(
      xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, keycode, 1), nullptr), &free);
  if (!reply || xcb_get_keyboard_mapping_keysyms_length(reply.get()) == 0) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const xcb_keysym_t second = reply->keysyms_per_keycode > 1 ? syms[1] : 0;
  // By the core protocol, a letter with an empty second column stands for its lower and upper case
  // pair. A key listing only Q thus types q unshifted, and lowering the keysym reports that.
  return second == 0 ? xkb_keysym_to_lower(syms[0]) : syms[0];
}

void ProbeWindow::set_keycode(std::uint8_t keycode, std::uint32_t keysym) {
  // Filling both columns gives the same keysym with and without Shift, and keeps keysym_of from
  // lowering it. Keysym 0 makes the keycode count as empty.
  const xcb_keysym_t syms[2] = {keysym, keysym};
  // Waiting for the check means the server has handled the change on return. An error is freed and
  // not reported.
  free(xcb_request_check(c_, xcb_change_keyboard_mapping_checked(c_, 1, keycode, 2, syms)));
}

std::vector<std::uint8_t> ProbeWindow::empty_keycodes() {
  const auto mapping = keyboard_mapping();
  const std::uint32_t per = mapping[0];
  const std::uint8_t min = xcb_get_setup(c_)->min_keycode;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 1; i + per <= mapping.size(); i += per) {
    bool empty = true;
    for (std::uint32_t j = 0; j < per; ++j) empty = empty && mapping[i + j] == 0;
    // With 7 keysyms per keycode and a minimum of 8, i = 15 gives 8 + 14 / 7 = keycode 10.
    if (empty) out.push_back(static_cast<std::uint8_t>(min + (i - 1) / per));
  }
  return out;
}

namespace {

// The pointers lead into the strings of `args`, which must stay alive and unchanged until the
// spawn call has returned.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Spawns with a pipe on standard input (and one from standard output when `out_fd` is given).
pid_t spawn_with_pipes(std::vector<std::string> args, int* in_fd, int* out_fd) {
  int in[2], out[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would stop
  // it from ever seeing end of file. The dup2 copies do not carry the flag, so they survive.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (out_fd && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (out_fd) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  auto argv = argv_of(args);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; while it held out[1], reading the output would never
  // reach the end.
  close(in[0]);
  if (out_fd) close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  *in_fd = in[1];
  if (out_fd) *out_fd = out[0];
  return pid;
}

// Repeats after partial writes and stops silently at the first failed one.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ProgramResult run_process(const std::vector<std::string>& args, const std::string& input) {
  int in_fd = -1, out_fd = -1;
  const pid_t pid = spawn_with_pipes(args, &in_fd, &out_fd);
  // Input is written on its own thread because a child may fill its output pipe before it has read
  // everything; one thread doing both could then block forever. Closing the descriptor tells the
  // child its input is over.
  std::thread writer([in_fd, &input] {
    write_all(in_fd, input);
    close(in_fd);
  });
  ProgramResult result;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(out_fd, buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_fd);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const std::string& input) {
  int in_fd = -1;
  pid_ = spawn_with_pipes(args, &in_fd, nullptr);
  // Writing on the calling thread cannot deadlock on output, since the child's goes to /dev/null.
  write_all(in_fd, input);
  close(in_fd);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// With WNOHANG, 0 means the child is still alive. Once it has ended, this call reaps it and
// answers false.
bool BackgroundProcess::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

namespace {

xcb_atom_t atom_of(xcb_connection_t* c, const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(strlen(name)), name), nullptr), &free);
  return atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

xcb_window_t take_selection(xcb_connection_t* c, const char* selection) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(c, w, atom_of(c, selection), XCB_CURRENT_TIME);
  // The round trip ensures the server has processed the ownership request before other clients
  // look.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return w;
}

xcb_window_t selection_owner(xcb_connection_t* c, const char* selection) {
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&free)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom_of(c, selection)), nullptr), &free);
  return owner ? owner->owner : xcb_window_t{XCB_WINDOW_NONE};
}

bool wait_for_new_owner(xcb_connection_t* c, const char* selection, xcb_window_t previous) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const xcb_window_t owner = selection_owner(c, selection);
    // Retaking the selection with the same window does not count as new.
    if (owner != XCB_WINDOW_NONE && owner != previous) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::unique_ptr<BackgroundProcess> xclip_owns(xcb_connection_t* c, const std::string& data, const char* target) {
  // Read before xclip starts; read later, it could already be xclip's own window, and the wait
  // would run out.
  const xcb_window_t before = selection_owner(c, "CLIPBOARD");
  auto xclip = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-target", target, "-i"}, data);
  if (!wait_for_new_owner(c, "CLIPBOARD", before)) throw std::runtime_error("xclip did not take CLIPBOARD");
  return xclip;
}

ProgramResult xclip_reads(const char* target) {
  // Blocks until xclip exits, so a selection owned by the test itself must be served from another
  // thread.
  return run_process({"xclip", "-selection", "clipboard", "-target", target, "-o"});
}

}  // namespace pelmor::testing
