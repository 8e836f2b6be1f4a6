#pragma once
// Runs a helper program with an environment of the test's choosing, optionally feeds its standard
// input, and collects its standard output. A program that outlives its time limit is killed (and
// reported as such), so a hang fails the test instead of stalling it. The one process runner of the
// tests.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace pelmor::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> env;  // "NAME=value" entries: the whole environment
  std::string cwd;               // empty: the test's own
  std::optional<uid_t> uid;      // run as this user (and group gid) when set
  gid_t gid = 0;
  std::chrono::milliseconds limit{15000};
  std::optional<std::string> input;  // written to standard input, which is then closed; none: inherited
};

// The test's environment with changes: "NAME=value" sets, a bare "NAME" removes.
inline std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  auto name_of = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const std::string& c) { return name_of(c) == name_of(kv); });
    if (!changed) env.push_back(kv);
  }
  for (const auto& c : changes) {
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// A program name without a slash, looked up in the PATH of `env` (as a shell would); else as given.
inline std::string find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
  }
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

inline void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

inline ProcessResult run_process(std::vector<std::string> argv, ProcessOptions options = {}) {
  if (options.env.empty()) options.env = environment_with({});
  if (!argv.empty()) argv[0] = find_program(argv[0], options.env);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : options.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int in[2] = {-1, -1};
  if (options.input && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    dup2(out[1], STDOUT_FILENO);
    if (in[0] >= 0) dup2(in[0], STDIN_FILENO);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.uid && (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(*options.uid) != 0)) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  std::thread writer;
  if (options.input) {
    close(in[0]);
    // A writer of its own: a program may fill its output before it has read all of its input.
    writer = std::thread([fd = in[1], data = std::move(*options.input)] {
      signal(SIGPIPE, SIG_IGN);
      write_all(fd, data);
      close(fd);
    });
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (writer.joinable()) writer.join();
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace pelmor::testing
