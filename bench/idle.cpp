// Idle cost: an enrolled agent with its default periods (3 s session poll, the page's 3 s consent poll,
// 30 s heartbeat) and no session, for PELMOR_IDLE_SECONDS. Reports the CPU time of the
// agent process and of the keyring daemon it talks to (utime + stime from /proc/<pid>/stat) over that
// span, as a share of one core, and the page's WebKit processes apart. Run through bench/idle, which
// provides the private network, X server, bus and keyring. Not a test: nothing is asserted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/product_harness.hpp"

namespace pelmor {
namespace {

using namespace testing;

// utime + stime of a process, in clock ticks; -1 when it is gone.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// The agent's descendants (WebKit's web and network processes).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> all;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p > 0) all.push_back(p);
    }
    closedir(d);
  }
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const pid_t p : all) {
      if (parent_of(p) == out[i]) out.push_back(p);
    }
  }
  out.erase(out.begin());
  return out;
}

pid_t keyring_daemon_pid() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

class Idle : public ProductHarness {};

TEST_F(Idle, EnrolledAgentWithDefaultPeriods) {
  // Shares the soak's program: runs only when bench/idle asks for it.
  const char* wanted = std::getenv("PELMOR_IDLE_SECONDS");
  if (wanted == nullptr) GTEST_SKIP() << "run through bench/idle";
  const int seconds = std::atoi(wanted);
  ASSERT_GT(seconds, 0);
  std::string menu;
  int quit_id = -1;
  first_run(menu, quit_id);
  if (HasFatalFailure()) return;
  quick_periods_ = false;
  next_run(menu, quit_id);
  if (HasFatalFailure()) return;
  hide_window();
  // Settled: the page has enrolled and polls for consent, the first poll and heartbeat are done.
  ASSERT_TRUE(wait_until([&] { return requests("/api/agent/heartbeat").size() >= 2; }, 40s)) << agent_->output();

  const pid_t agent = agent_->pid();
  const pid_t keyring = keyring_daemon_pid();
  ASSERT_GT(keyring, 0);
  const std::vector<pid_t> page = descendants(agent);
  if (const char* out = std::getenv("PELMOR_IDLE_PIDS")) std::ofstream(out) << agent << " " << keyring << "\n";

  auto page_ticks = [&] {
    long sum = 0;
    for (const pid_t p : page) sum += std::max(0L, cpu_ticks(p));
    return sum;
  };
  const std::size_t polls0 = requests("/api/agent/sessions/poll").size();
  const std::size_t consent0 = requests("/api/agent/sessions/pending-consent").size();
  const std::size_t beats0 = requests("/api/agent/heartbeat").size();
  const long a0 = cpu_ticks(agent), k0 = cpu_ticks(keyring), p0 = page_ticks();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long a1 = cpu_ticks(agent), k1 = cpu_ticks(keyring), p1 = page_ticks();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto share = [&](long ticks) { return 100.0 * ticks / hz / wall; };

  // The connections (client ports) the span's calls came on: each new one is a TLS handshake.
  std::set<int> ports;
  auto count = [&](const char* path, std::size_t from) {
    const auto entries = requests(path);
    for (std::size_t i = from; i < entries.size(); ++i) ports.insert(entries[i]["clientPort"].get<int>());
    return entries.size() - from;
  };
  const std::size_t polls = count("/api/agent/sessions/poll", polls0);
  const std::size_t consent = count("/api/agent/sessions/pending-consent", consent0);
  const std::size_t beats = count("/api/agent/heartbeat", beats0);

  char line[512];
  std::snprintf(line, sizeof line,
                "| %.0f s | %.2f | %.2f | %.3f %% | %.3f %% | %.3f %% | %.3f %% | %zu / %zu / %zu | %zu |", wall,
                (a1 - a0) / hz, (k1 - k0) / hz, share(a1 - a0), share(k1 - k0), share(a1 - a0 + k1 - k0),
                share(p1 - p0), polls, consent, beats, ports.size());
  std::ostringstream table;
  table << "| span | agent CPU-s | keyring CPU-s | agent | keyring | agent + keyring | page processes "
           "| polls / consent polls / beats | connections |\n|---|---|---|---|---|---|---|---|---|\n"
        << line << "\n";
  std::cout << "\n" << table.str();
  if (const char* out = std::getenv("PELMOR_IDLE_TABLE")) std::ofstream(out) << table.str();
  quit_from_tray(menu, quit_id);
}

}  // namespace
}  // namespace pelmor
