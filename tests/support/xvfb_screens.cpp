#include "support/xvfb_screens.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace pelmor::testing {

XvfbScreens::XvfbScreens(std::vector<ScreenSpec> screens, std::vector<std::string> extra_args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset"};
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const auto& s = screens[i];
    args.insert(args.end(), {"-screen", std::to_string(i),
                             std::to_string(s.width) + "x" + std::to_string(s.height) + "x" + std::to_string(s.depth)});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The server must not outlive a test that crashes, nor hold the test's output open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  name_ = ":" + number.substr(0, number.find('\n'));
}

XvfbScreens::~XvfbScreens() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string XvfbScreens::name(int screen) const {
  return screen < 0 ? name_ : name_ + "." + std::to_string(screen);
}

void XvfbScreens::make_default(int screen) const { setenv("DISPLAY", name(screen).c_str(), 1); }

RootPainter::RootPainter(const std::string& display) {
  int number = 0;
  c_ = xcb_connect(display.c_str(), &number);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("painter cannot connect to " + display);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  for (int i = 0; i < number; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  width_ = it.data->width_in_pixels;
  height_ = it.data->height_in_pixels;
  gc_ = xcb_generate_id(c_);
  // IncludeInferiors: the drawing shows whatever windows exist.
  const std::uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(c_, gc_, root_, XCB_GC_SUBWINDOW_MODE, values);
}

RootPainter::~RootPainter() { xcb_disconnect(c_); }

void RootPainter::fill(int x, int y, unsigned w, unsigned h, Rgb colour) {
  // A TrueColor pixel value: 8 bits per channel at depth 24 (the tests paint 24-bit screens only).
  const std::uint32_t pixel = (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(c_, root_, gc_, 1, &rect);
}

void RootPainter::sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace pelmor::testing
