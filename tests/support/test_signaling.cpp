#include "support/test_signaling.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pelmor::testing {

namespace {

std::string source_dir() {
  const char* dir = std::getenv("PELMOR_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("PELMOR_SOURCE_DIR is not set (run the test through ctest)");
  return dir;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

TestSignaling::TestSignaling(std::string ca_dir) {
  try {
    start(ca_dir);
  } catch (...) {
    stop();
    throw;
  }
}

TestSignaling::~TestSignaling() { stop(); }

void TestSignaling::start(const std::string& ca_dir) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pelmor-signaling.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::string script = source_dir() + "/tests/fixtures/signaling/server.js";
  std::vector<std::string> args{"node", script, "--dir", dir_};
  if (!ca_dir.empty()) {
    args.emplace_back("--ca");
    args.push_back(ca_dir);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  to_server_ = in[1];
  from_server_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start node: " + std::string(strerror(rc)));

  const auto ready = nlohmann::json::parse(read_line());
  if (ready.value("event", "") != "ready") throw std::runtime_error("unexpected first line from the signaling server");
  port_ = ready.at("port").get<int>();
  wrong_name_port_ = ready.at("wrongNamePort").get<int>();
  plain_port_ = ready.at("plainPort").get<int>();
  silent_port_ = ready.at("silentPort").get<int>();
  ca_file_ = ready.at("caFile").get<std::string>();
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);
}

void TestSignaling::stop() {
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
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string TestSignaling::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the signaling server did not answer");
    pollfd p{from_server_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(from_server_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the signaling server ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json TestSignaling::command(nlohmann::json cmd) {
  const int id = next_id_++;
  cmd["id"] = id;
  const std::string line = cmd.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = write(to_server_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write to the signaling server");
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto answer = nlohmann::json::parse(read_line());
    if (answer.value("id", -1) != id) continue;
    if (!answer.value("ok", false)) throw std::runtime_error("signaling server: " + answer.value("error", std::string()));
    return answer["result"];
  }
}

std::string TestSignaling::url(std::string_view p) const {
  return "wss://127.0.0.1:" + std::to_string(port_) + std::string(p);
}
std::string TestSignaling::wrong_name_url(std::string_view p) const {
  return "wss://127.0.0.1:" + std::to_string(wrong_name_port_) + std::string(p);
}
std::string TestSignaling::plain_url(std::string_view p) const {
  return "ws://127.0.0.1:" + std::to_string(plain_port_) + std::string(p);
}
std::string TestSignaling::silent_url(std::string_view p) const {
  return "wss://127.0.0.1:" + std::to_string(silent_port_) + std::string(p);
}

void TestSignaling::set_handshake(std::string_view mode, int refuse_status) {
  command({{"cmd", "set"}, {"handshake", mode}, {"refuseStatus", refuse_status}});
}
void TestSignaling::set_relay(bool on) { command({{"cmd", "set"}, {"relay", on}}); }
nlohmann::json TestSignaling::connections() { return command({{"cmd", "connections"}}); }
nlohmann::json TestSignaling::frames(int since) { return command({{"cmd", "frames"}, {"since", since}}); }

nlohmann::json TestSignaling::target(int conn) const {
  nlohmann::json t = nlohmann::json::object();
  if (conn > 0) t["conn"] = conn;
  return t;
}

void TestSignaling::send_text(std::string_view text, int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "send";
  cmd["text"] = text;
  command(std::move(cmd));
}

void TestSignaling::send_binary(std::string_view bytes, int conn) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    b64.push_back(kAlphabet[(v >> 18) & 63]);
    b64.push_back(kAlphabet[(v >> 12) & 63]);
    b64.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    b64.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
  }
  auto cmd = target(conn);
  cmd["cmd"] = "send";
  cmd["base64"] = b64;
  command(std::move(cmd));
}

void TestSignaling::send_ping(std::string_view payload, int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "send";
  cmd["ping"] = payload;
  command(std::move(cmd));
}

void TestSignaling::send_close(int code, std::string_view reason, int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "send";
  cmd["close"] = {{"code", code}, {"reason", reason}};
  command(std::move(cmd));
}

void TestSignaling::drop(int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "drop";
  command(std::move(cmd));
}

void TestSignaling::pause(int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "pause";
  command(std::move(cmd));
}

void TestSignaling::resume(int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "resume";
  command(std::move(cmd));
}

nlohmann::json TestSignaling::wait_connection(int n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = connections();
    if (static_cast<int>(all.size()) >= n) return all[static_cast<std::size_t>(n - 1)];
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no connection reached the signaling server");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json TestSignaling::wait_frames(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto all = frames();
    nlohmann::json upto = nlohmann::json::array();
    for (auto& f : all) {
      upto.push_back(f);
      if (pred(f)) return upto;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the awaited frame did not come; frames so far: " + all.dump());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<nlohmann::json> TestSignaling::texts_from_agent(int conn) {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames()) {
    if (f["dir"] != "in" || f["kind"] != "text") continue;
    if (conn > 0 && f["conn"] != conn) continue;
    out.push_back(nlohmann::json::parse(f["text"].get<std::string>()));
  }
  return out;
}

std::string TestSignaling::header_of(const nlohmann::json& connection, std::string_view name) {
  for (const auto& h : connection["headers"]) {
    if (iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  }
  return {};
}

}  // namespace pelmor::testing
