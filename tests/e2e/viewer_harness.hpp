#pragma once
// What the browser tests share: a network namespace of the test's own (lo plus a veth pair, so ICE
// has a non-loopback address and nothing leaves the machine) and the headless Chromium viewer
// driver (tests/fixtures/webrtc_viewer.mjs) spoken to in JSON lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace pelmor::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- processes and the network namespace -------------------------------------------------------

inline int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Moves this (still single-threaded) process into a network namespace of its own with lo up and a
// veth pair whose address carries the default route, so ICE has a non-loopback address to use.
inline std::string enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"},
      {"ip", "addr", "add", "10.250.0.1/24", "dev", "d0"},
      {"ip", "link", "set", "d0", "up"},
      {"ip", "link", "set", "d0p", "up"},
      {"ip", "route", "add", "default", "dev", "d0"},
  };
  for (const auto& step : steps) {
    if (run_command(step) != 0) return "network set-up failed: " + step[1] + " " + step[2] + " " + step[3];
  }
  return {};
}

// Lines of JSON, thread-safe, waited for with a deadline.
class Inbox {
 public:
  void push(json message) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The first message that `match` accepts, removed; none at the deadline or once closed and empty.
  std::optional<json> take(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (match(*it)) {
          json found = std::move(*it);
          messages_.erase(it);
          return found;
        }
      }
      if (closed_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::optional<json> take_op(const std::string& op, std::chrono::milliseconds limit) {
    return take([&](const json& m) { return m.value("op", "") == op; }, limit);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> messages_;
  bool closed_ = false;
};

// The viewer driver (node + Chromium), spoken to in JSON lines.
class Viewer {
 public:
  Viewer() = default;
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  std::string start(const std::string& script, const std::string& home) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // Chromium and node write their caches under HOME: a scratch one of the test's own.
    std::vector<std::string> env_store = environment_with({"HOME=" + home});
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    std::string node = "node";
    char* argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) return "node could not be started";
    in_ = to_child[1];
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
    return {};
  }

  void send(const json& message) {
    std::string line = message.dump() + "\n";
    std::lock_guard lock(write_mutex_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(in_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  Inbox& signaling() { return signaling_; }
  Inbox& inbox() { return inbox_; }

  ~Viewer() {
    if (in_ >= 0) {
      send({{"op", "quit"}});
      close(in_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        json message = json::parse(line, nullptr, false);
        if (message.is_discarded()) continue;
        std::string op = message.value("op", "");
        if (op == "error") ADD_FAILURE() << "viewer: " << message.value("message", "");
        (op == "offer" || op == "candidate" ? signaling_ : inbox_).push(std::move(message));
      }
    }
    close(fd);
    signaling_.close();
    inbox_.close();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex write_mutex_;
  std::thread reader_;
  Inbox signaling_;
  Inbox inbox_;
};


}  // namespace pelmor::testing
