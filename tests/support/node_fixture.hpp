#pragma once
// A Node test server run for one test and driven over JSON control lines: it prints one "ready" line,
// then answers each command line {"id":N,"cmd":...} with {"id":N,"ok":...,"result"|"error":...}, and
// exits when its standard input ends. The server's state folder is a scratch folder of its own.
// Header-only, like process.hpp, so a test lists no extra source for it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"

extern char** environ;

namespace pelmor::testing {


class NodeFixture {
 public:
  // Runs `node <source dir>/<script> --dir <state folder> <args...>` and waits for its ready line.
  NodeFixture(const std::string& script, const std::vector<std::string>& args, std::string_view name);
  ~NodeFixture();
  NodeFixture(const NodeFixture&) = delete;
  NodeFixture& operator=(const NodeFixture&) = delete;

  const nlohmann::json& ready() const { return ready_; }
  const std::string& state_dir() const { return dir_->path(); }

  // One command; throws std::runtime_error with the server's text when it reports a failure.
  nlohmann::json command(nlohmann::json cmd);

 private:
  void stop();
  std::string read_line();

  std::string name_;
  std::unique_ptr<ScratchDir> dir_;
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
  nlohmann::json ready_;
  int next_id_ = 1;
};



namespace detail {

inline std::string source_dir() {
  const char* dir = std::getenv("PELMOR_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("PELMOR_SOURCE_DIR is not set (run the test through ctest)");
  return dir;
}

}  // namespace detail

inline NodeFixture::NodeFixture(const std::string& script, const std::vector<std::string>& args, std::string_view name)
    : name_(name) {
  try {
    dir_ = std::make_unique<ScratchDir>("pelmor-" + std::string(name));
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<std::string> argv_text{"node", detail::source_dir() + "/" + script, "--dir", dir_->path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start node: " + std::string(strerror(rc)));
    ready_ = nlohmann::json::parse(read_line());
    if (ready_.value("event", "") != "ready") throw std::runtime_error("unexpected first line from the " + name_);
  } catch (...) {
    stop();
    throw;
  }
}

inline NodeFixture::~NodeFixture() { stop(); }

inline void NodeFixture::stop() {
  if (to_server_ >= 0) close(to_server_);  // the server exits when its stdin ends
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (from_server_ >= 0) close(from_server_);
  to_server_ = from_server_ = pid_ = -1;
  dir_.reset();
}

inline std::string NodeFixture::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the " + name_ + " did not answer");
    pollfd p{from_server_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(from_server_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the " + name_ + " ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

inline nlohmann::json NodeFixture::command(nlohmann::json cmd) {
  const int id = next_id_++;
  cmd["id"] = id;
  const std::string line = cmd.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(to_server_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write to the " + name_);
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto answer = nlohmann::json::parse(read_line());
    if (answer.value("id", -1) != id) continue;
    if (!answer.value("ok", false)) throw std::runtime_error(name_ + ": " + answer.value("error", std::string()));
    return answer["result"];
  }
}


// The value of a header in a recorded list of [name, value] pairs ("" when absent; names compared
// without case).
inline std::string header_value(const nlohmann::json& headers, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  for (const auto& h : headers) {
    if (same(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  }
  return {};
}

// The standard base64 form of the bytes (control lines carry binary payloads this way).
inline std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

}  // namespace pelmor::testing
