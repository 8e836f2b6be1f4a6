#pragma once
// Test helpers for real X: a private Xvfb with the screens a test asks for (size and depth), on a
// display of its own choosing, and a painter client that draws known colours on a screen's root.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelmor::testing {

struct ScreenSpec {
  unsigned width = 1280;
  unsigned height = 720;
  unsigned depth = 24;
};

// Starts `Xvfb -displayfd` with the given screens (and any further server options, such as
// "-extension", "XTEST" to switch one off); stops it (by pid) on destruction.
class XvfbScreens {
 public:
  explicit XvfbScreens(std::vector<ScreenSpec> screens = {ScreenSpec{}}, std::vector<std::string> extra_args = {});
  ~XvfbScreens();
  XvfbScreens(const XvfbScreens&) = delete;
  XvfbScreens& operator=(const XvfbScreens&) = delete;

  // ":N", or ":N.S" for screen S.
  std::string name(int screen = -1) const;
  // Points DISPLAY at the server (and screen), which is what the code under test reads.
  void make_default(int screen = -1) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// Draws on the root window of one screen of a 24- or 30-bit display.
class RootPainter {
 public:
  explicit RootPainter(const std::string& display);
  ~RootPainter();
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;

  void fill(int x, int y, unsigned w, unsigned h, Rgb colour);
  // Returns once the server has carried out everything sent so far.
  void sync();

  unsigned width() const { return width_; }
  unsigned height() const { return height_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  unsigned width_ = 0, height_ = 0;
};

}  // namespace pelmor::testing
