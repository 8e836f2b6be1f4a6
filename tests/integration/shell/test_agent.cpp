// The agent as a user meets it: started under Xvfb with a session bus on which this test plays the
// desktop's StatusNotifier host. The window, the page, the autostart entry, the tray menu over
// D-Bus, hiding on close and quitting with code 0.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/scratch_dir.hpp"
#include "support/status_notifier_host.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop's StatusNotifier host, played on the test's session bus.
using FakeWatcher = pelmor::testing::StatusNotifierHost;
using pelmor::testing::click;
using pelmor::testing::click_quit;
using pelmor::testing::menu_rows;
using pelmor::testing::MenuRow;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  return pelmor::testing::wait_for_with_main_loop(done, timeout);
}

// The agent process; killed by pid if the test ends early.
class Agent {
 public:
  explicit Agent(const std::string& config_home, const std::vector<std::string>& more_env = {}) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // Nothing of the real user's: the autostart entry and the web data go to the test's folder.
    std::vector<std::string> changes = {"XDG_CONFIG_HOME=" + config_home, "XDG_DATA_HOME=" + config_home + "/data",
                                        "XDG_CACHE_HOME=" + config_home + "/cache", "NO_COLOR=1", "PELMOR_LOG=info"};
    changes.insert(changes.end(), more_env.begin(), more_env.end());
    std::vector<std::string> env = pelmor::testing::environment_with(changes);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* bin = std::getenv("PELMOR_AGENT_BIN");
    char* argv[] = {const_cast<char*>(bin), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Agent() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  std::optional<int> exit_status() {
    if (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

  const std::string& output() {
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<std::size_t>(n));
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string output_;
};

Window find_window(Display* d, const std::string& title) {
  Window root_return, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return 0;
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (title == reinterpret_cast<char*>(data)) found = children[i];
      XFree(data);
    }
  }
  if (children) XFree(children);
  return found;
}

int map_state(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  return a.map_state;
}

// The share of the window's pixels in the page's dark background colour.
double dark_share(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  long dark = 0, total = 0;
  for (int y = 0; y < a.height; y += 4) {
    for (int x = 0; x < a.width; x += 4) {
      const unsigned long p = XGetPixel(img, x, y);
      const int r = static_cast<int>((p >> 16) & 0xff), g = static_cast<int>((p >> 8) & 0xff), b = static_cast<int>(p & 0xff);
      ++total;
      if (r < 40 && g < 45 && b < 60) ++dark;
    }
  }
  XDestroyImage(img);
  return total ? static_cast<double>(dark) / static_cast<double>(total) : 0;
}

// Software rendering under Xvfb, no accessibility bus, and no sandbox for root.
void headless_environment() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
}

TEST(Agent, WindowTrayCloseAndQuit) {
  headless_environment();
  const pelmor::testing::ScratchDir scratch("pelmor-agent-test");
  const std::string& config_home = scratch.path();

  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Agent agent(config_home);

  // The main window: 460 x 640 and not resizable (minimum and maximum size hints are its size).
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = find_window(d, "Pelmor Agent")) != 0 && map_state(d, w) == IsViewable; }))
      << agent.output();
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, w, &attrs);
  EXPECT_EQ(attrs.width, 460);
  EXPECT_EQ(attrs.height, 640);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, w, &hints, &supplied));
  ASSERT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 460);
  EXPECT_EQ(hints.max_width, 460);
  EXPECT_EQ(hints.min_height, 640);
  EXPECT_EQ(hints.max_height, 640);

  // The embedded page is drawn: the window turns the page's dark background.
  EXPECT_TRUE(wait_for([&] { return dark_share(d, w) > 0.6; })) << dark_share(d, w);

  // The tray registers with the desktop's host and exports its menu. What is awaited is the
  // registration itself, or a sign that it cannot come (the agent ended, or said its tray failed);
  // the bound only stops a hang, below the test's own time-out.
  const auto tray_settled = [&] {
    return !watcher.items().empty() || agent.exit_status().has_value() ||
           agent.output().find("tray install failed") != std::string::npos ||
           agent.output().find("the indicator could not be created") != std::string::npos;
  };
  ASSERT_TRUE(wait_for(tray_settled, 100s)) << agent.output();
  ASSERT_FALSE(watcher.items().empty()) << agent.output();
  EXPECT_EQ(watcher.item_property("Id"), "pelmor-tray");
  EXPECT_EQ(watcher.item_property("Title"), "Pelmor Agent");
  EXPECT_EQ(watcher.item_property("Status"), "Active");
  const std::string icon = watcher.item_property("IconName");
  EXPECT_TRUE(icon.ends_with("pelmor-tray.png") && fs::exists(icon)) << icon;
  const std::string menu = watcher.item_property("Menu");
  ASSERT_FALSE(menu.empty());
  std::vector<MenuRow> rows;
  ASSERT_TRUE(wait_for([&] { return (rows = menu_rows(watcher, menu)).size() >= 15; }, 10s)) << rows.size();
  const std::pair<std::string, bool> want[] = {
      {"Service ile bağlantı yok", false}, {"", false},  {"Hızlı Destek Kodu", true},     {"Bağlantı İstekleri", true},
      {"İzinler", true},                   {"", false},  {"Aktif Bağlantı", false},       {"Katılımcılar", false},
      {"Ekran Paylaşımı", true},           {"Bağlantıyı bildir", false}, {"", false},     {"Ayarlar", true},
      {"Güvenlik Bildirimleri", true},     {"", false},  {"Çıkış", true},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].separator, want[i].first.empty()) << i;
    if (!rows[i].separator) {
      EXPECT_EQ(rows[i].label, want[i].first) << i;
      EXPECT_EQ(rows[i].enabled, want[i].second) << i;
    }
  }

  // The autostart entry points at this executable.
  const fs::path entry = fs::path(config_home) / "autostart" / "pelmor-agent.desktop";
  EXPECT_TRUE(wait_for([&] { return fs::exists(entry); }, 5s));
  std::ifstream in(entry);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("Exec=\"" + fs::canonical(std::getenv("PELMOR_AGENT_BIN")).string() + "\" --autostart\n"),
            std::string::npos)
      << content.str();

  // A close request hides the window; the process lives on.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = w;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &close);
  XFlush(d);
  EXPECT_TRUE(wait_for([&] { return map_state(d, w) == IsUnmapped; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(agent.exit_status().has_value());
  EXPECT_EQ(find_window(d, "Pelmor Agent"), w);

  // An entry of the tray brings it back.
  click(watcher, menu, rows[11].id);  // "Ayarlar"
  EXPECT_TRUE(wait_for([&] { return map_state(d, w) == IsViewable; }));

  // Quit: exit code 0.
  click_quit(watcher, menu, rows[14].id);
  ASSERT_TRUE(wait_for([&] { return agent.exit_status().has_value(); }));
  EXPECT_EQ(*agent.exit_status(), 0);
  const std::string log = agent.output();
  EXPECT_NE(log.find(" INFO pelmor-agent v0.2.8 version=\"0.2.8\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO autostart registered\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tray install failed"), std::string::npos) << log;

  XCloseDisplay(d);
}

// A bus that comes up after the agent (a slow login): the tray appears once it does.
TEST(Agent, TrayAppearsWhenTheBusComesUpLate) {
  headless_environment();
  const pelmor::testing::ScratchDir scratch("pelmor-agent-late-bus");
  const std::string address = "unix:path=" + (scratch / "bus");
  Agent agent(scratch.path(), {"DBUS_SESSION_BUS_ADDRESS=" + address});
  const auto waiting = [&] {
    return agent.output().find("session bus not reachable; the tray waits for it") != std::string::npos ||
           agent.exit_status().has_value();
  };
  ASSERT_TRUE(wait_for(waiting, 60s)) << agent.output();
  ASSERT_FALSE(agent.exit_status().has_value()) << agent.output();

  // Now the bus, and a host on it.
  pid_t daemon = -1;
  {
    std::string config = "--session", addr = "--address=" + address, nofork = "--nofork";
    char* argv[] = {const_cast<char*>("dbus-daemon"), config.data(), addr.data(), nofork.data(), nullptr};
    ASSERT_EQ(posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, argv, environ), 0);
  }
  GDBusConnection* bus = nullptr;
  wait_for([&] {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    return bus != nullptr;
  }, 10s);
  ASSERT_NE(bus, nullptr);
  {
    FakeWatcher watcher(bus);
    ASSERT_TRUE(watcher.owned());
    const auto registered = [&] { return !watcher.items().empty() || agent.exit_status().has_value(); };
    ASSERT_TRUE(wait_for(registered, 100s)) << agent.output();
    ASSERT_FALSE(watcher.items().empty()) << agent.output();
    EXPECT_EQ(watcher.item_property("Id"), "pelmor-tray");
  }
  g_object_unref(bus);
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
}

}  // namespace
