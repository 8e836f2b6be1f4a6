// Soak: many consecutive scheduled sessions through one agent process (default 100; the number from
// PELMOR_SOAK_SESSIONS). Each session: the poll starts it, a fresh headless Chromium viewer connects,
// streams for 2 s and says bye. After each session, once the agent polls again (it polls only between
// sessions), the agent's resident memory, thread count and open descriptors are read from /proc; the
// first-frame time is from the offer handed to the agent to the viewer's first decoded frame.
// Prints one line per session and a Markdown table (the fresh agent as session 0, sessions 1, 2, 10,
// 50 and the last) with the last against session 10 and session 0; with
// PELMOR_SOAK_TABLE=path the table is also written there. Run through bench/soak, which provides the
// private network, X server, bus and keyring. Not a test: only a failing session stops it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/product_harness.hpp"

namespace pelmor {
namespace {

using namespace testing;

struct Sample {
  int session = 0;
  long rss_kb = 0;
  long anon_kb = 0;  // the heap's share: file-backed pages come and go with the machine's memory pressure
  int threads = 0;
  int fds = 0;
  double first_frame_ms = 0;
};

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

int open_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

std::string row(const Sample& s) {
  char line[160];
  std::snprintf(line, sizeof line, "| %d | %.1f | %.1f | %d | %d | %.0f |", s.session, s.rss_kb / 1024.0,
                s.anon_kb / 1024.0, s.threads, s.fds, s.first_frame_ms);
  return line;
}

class Soak : public ProductHarness {};

TEST_F(Soak, ConsecutiveSessionsThroughOneAgent) {
  const char* wanted = std::getenv("PELMOR_SOAK_SESSIONS");
  const int sessions = wanted ? std::atoi(wanted) : 100;
  ASSERT_GT(sessions, 0);
  std::string menu;
  int quit_id = -1;
  first_run(menu, quit_id);
  if (HasFatalFailure()) return;
  next_run(menu, quit_id);
  if (HasFatalFailure()) return;
  hide_window();
  RootPainter painter(std::getenv("DISPLAY"));

  // Session 0: the agent as started, enrolled and polling, before any session.
  auto sample = [&](int session) {
    Sample s;
    s.session = session;
    s.rss_kb = status_field(agent_->pid(), "VmRSS");
    s.anon_kb = status_field(agent_->pid(), "RssAnon");
    s.threads = static_cast<int>(status_field(agent_->pid(), "Threads"));
    s.fds = open_fds(agent_->pid());
    return s;
  };
  auto after_polls = [&](std::size_t n) {
    const std::size_t polls = requests("/api/agent/sessions/poll").size();
    return wait_until([&] { return requests("/api/agent/sessions/poll").size() >= polls + n; }, 10s);
  };
  ASSERT_TRUE(after_polls(2));
  std::vector<Sample> samples{sample(0)};
  std::cout << "soak " << row(samples.back()) << std::endl;
  for (int i = 1; i <= sessions; ++i) {
    const std::string id = "soak-" + std::to_string(i);
    SCOPED_TRACE(id);
    // A colour of its own per session, so a stale picture would show.
    const Rgb colour{static_cast<std::uint8_t>(40 + i % 200), 90, 160};
    painter.fill(0, 0, kWidth, kHeight, colour);
    painter.sync();
    double first_frame_ms = 0;
    {
      auto session = join_scheduled(i, id);
      if (!session) return;
      first_frame_ms = std::chrono::duration<double, std::milli>(*session->first_frame).count();
      json px;
      ASSERT_TRUE(session->shows(colour, kWidth / 2, kHeight / 2, px)) << px.dump();
      session->bridge().pump_until([] { return false; }, 2s);
      session->bye();
      ASSERT_TRUE(wait_log("INFO viewer requested bye", static_cast<std::size_t>(i), 10s, &session->bridge()));
    }
    // Between sessions the agent polls again: the session is over and its teardown done.
    ASSERT_TRUE(after_polls(2));
    Sample s = sample(i);
    s.first_frame_ms = first_frame_ms;
    samples.push_back(s);
    std::cout << "soak " << row(s) << std::endl;
  }
  EXPECT_EQ(agent_->lines_with(" WARN session task failed"), 0u);
  quit_from_tray(menu, quit_id);

  std::ostringstream table;
  table << "| session | RSS (MiB) | anonymous RSS (MiB) | threads | open fds | first frame (ms) |\n|---|---|---|---|---|---|\n";
  std::set<int> shown;
  for (const int n : {0, 1, 2, 10, 50, sessions}) {
    if (n <= sessions) shown.insert(n);
  }
  for (const int n : shown) table << row(samples[static_cast<std::size_t>(n)]) << "\n";
  const auto mib = [&](int n, long Sample::*field) { return samples[static_cast<std::size_t>(n)].*field / 1024.0; };
  if (sessions >= 10) {
    for (const auto& [name, field] : {std::pair{"RSS", &Sample::rss_kb}, std::pair{"anonymous RSS", &Sample::anon_kb}}) {
      char goals[200];
      std::snprintf(goals, sizeof goals, "\n%s after session %d: %+.1f MiB against session 10, %+.1f MiB against the fresh agent\n",
                    name, sessions, mib(sessions, field) - mib(10, field), mib(sessions, field) - mib(0, field));
      table << goals;
    }
  }
  std::cout << "\n" << table.str();
  if (const char* out = std::getenv("PELMOR_SOAK_TABLE")) std::ofstream(out) << table.str();
}

}  // namespace
}  // namespace pelmor
