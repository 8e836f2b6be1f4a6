// The agent's first output, as a user sees it on standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/scratch_dir.hpp"

namespace {

// Starts the agent with changes to the environment ("NAME=value" sets, "NAME" unsets), reads its stdout until `lines` lines arrived, it ended
// or `wait` passed, then ends it.
std::string agent_output(std::vector<std::string> env_changes, int lines, std::chrono::milliseconds wait) {
  const char* bin = std::getenv("PELMOR_AGENT_BIN");
  EXPECT_NE(bin, nullptr);
  // The agent goes on with its whole start: its autostart entry and web data stay out of the real home.
  static const pelmor::testing::ScratchDir scratch("pelmor-startup");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    env_changes.push_back(std::string(name) + "=" + (scratch / name));
  }
  std::vector<std::string> env = pelmor::testing::environment_with(env_changes);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(bin), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, bin, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::count(text.begin(), text.end(), '\n') < lines) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return text;
}

const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

TEST(Startup, TwoPlainLines) {
  const auto text = agent_output({"NO_COLOR=0", "PELMOR_LOG"}, 2, std::chrono::seconds(20));
  const std::regex want(kTime + "  INFO pelmor-agent v0\\.2\\.8 version=\"0\\.2\\.8\"\n" + kTime +
                        "  INFO Sprint 2B2 \u2014 quality profiles \\+ AUTO BWE \\+ multi-monitor \\+ reconnect\\.\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(Startup, ColouredWhenNoColorIsEmpty) {
  const auto text = agent_output({"NO_COLOR=", "PELMOR_LOG=info"}, 2, std::chrono::seconds(20));
  EXPECT_EQ(text.rfind("\x1b[2m", 0), 0u) << text;
  EXPECT_NE(text.find("\x1b[32m INFO\x1b[0m pelmor-agent v0.2.8 \x1b[3mversion\x1b[0m\x1b[2m=\x1b[0m\"0.2.8\"\n"),
            std::string::npos)
      << text;
}

TEST(Startup, FilterSettings) {
  struct Case {
    const char* filter;
    bool shown;
  } cases[] = {{"PELMOR_LOG=", false},
               {"PELMOR_LOG=warn", false},
               {"PELMOR_LOG=pelmor_agent=info", true},
               {"PELMOR_LOG=warn,pelmor_agent=loud", true}};  // invalid: back to info
  for (const auto& c : cases) {
    const auto text = agent_output({"NO_COLOR=1", c.filter}, 2, std::chrono::milliseconds(c.shown ? 20000 : 3000));
    if (c.shown) {
      EXPECT_NE(text.find(" INFO pelmor-agent v0.2.8"), std::string::npos) << c.filter << ": " << text;
    } else if (std::string_view(c.filter) == "PELMOR_LOG=") {
      EXPECT_EQ(text, "") << c.filter;
    } else {
      // The agent runs on after the start-up lines; warnings of its start may follow.
      EXPECT_EQ(text.find("pelmor-agent v0.2.8"), std::string::npos) << c.filter << ": " << text;
      EXPECT_EQ(text.find("Sprint 2B2"), std::string::npos) << c.filter << ": " << text;
    }
  }
}

}  // namespace
