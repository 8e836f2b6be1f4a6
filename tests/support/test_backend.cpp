/*
 * Runs the Node backend as a child process and talks to it in JSON lines over two pipes. Startup
 * creates the scratch folder, spawns the process and blocks on a first "ready" line that carries
 * the ports and the CA path. After that, each request goes through command(), which writes one
 * line and reads until the answer with its id arrives. Reads share one buffer and ids one counter,
 * with no locking, so one thread at a time may drive an instance. Shutdown closes the child's
 * stdin first and removes the folder last.
 */
#include "support/test_backend.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/scratch_dir.hpp"

extern char** environ;

namespace pelmor::testing {

namespace {

// The fixture script is located from the source tree, so the test does not depend on its working
// directory.
std::string source_dir() {
  const char* dir = std::getenv("PELMOR_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("PELMOR_SOURCE_DIR is not set (run the test through ctest)");
  return dir;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, and plain char may be signed,
    // hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

TestBackend::TestBackend() {
  try {
    start();
  } catch (...) {
    // A destructor does not run when its constructor throws, so a half-finished start has to
    // release its process, pipes and folder here.
    stop();
    throw;
  }
}

TestBackend::~TestBackend() { stop(); }

void TestBackend::start() {
  dir_ = std::make_unique<ScratchDir>("pelmor-backend");
  std::string dir = dir_->path();

  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies made by dup2 lose that
  // flag, so they survive as its stdin and stdout. If the child inherited the write end of its own
  // stdin, it would not see the end of input that stop() relies on.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  const std::string script = source_dir() + "/tests/fixtures/backend/server.js";
  std::string node = "node";
  char* argv[] = {node.data(), const_cast<char*>(script.c_str()), const_cast<char*>("--dir"), dir.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. While it held a write end of the output pipe, read_line()
  // could not see end of file when the backend dies.
  close(in[0]);
  close(out[1]);
  // Both descriptors are stored before the result is checked, so stop() closes them when the spawn
  // failed.
  to_server_ = in[1];
  from_server_ = out[0];
  // posix_spawnp returns the error number itself, so the message uses `rc` and not errno.
  if (rc != 0) throw std::runtime_error("cannot start node: " + std::string(strerror(rc)));

  // Blocks until the backend has reported its ports; before this line there is no URL to hand out.
  const auto ready = nlohmann::json::parse(read_line());
  if (ready.value("event", "") != "ready") throw std::runtime_error("unexpected first line from the backend");
  port_ = ready.at("port").get<int>();
  strict_port_ = ready.at("strictPort").get<int>();
  http_port_ = ready.at("httpPort").get<int>();
  wrong_name_port_ = ready.at("wrongNamePort").get<int>();
  ca_file_ = ready.at("caFile").get<std::string>();
  // This changes the environment of the whole test process and stays in place after the object is
  // gone. It has to happen before the client under test loads its trust store.
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  // Nothing between the client and 127.0.0.1.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);
}

void TestBackend::stop() {
  if (to_server_ >= 0) close(to_server_);  // the backend exits when its stdin ends
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    // Allows 100 polls of 20 ms, about 2 s, for a voluntary exit. After that the child is killed,
    // and the blocking waitpid collects it so that no zombie remains.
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
  // The -1 values make a second stop() harmless: the guards above then skip closing and waiting.
  to_server_ = from_server_ = pid_ = -1;
  // The folder goes only after the process has ended, as it holds the server's state.
  dir_.reset();
}

// Returns one line without its newline and keeps the rest for the next call: after reading "a\nb"
// it returns "a" and leaves "b" pending. The 20 s limit covers the whole line, not each read.
std::string TestBackend::read_line() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the test backend did not answer");
    pollfd p{from_server_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is recomputed
    // and an expired deadline throws.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(from_server_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the test backend ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json TestBackend::command(nlohmann::json cmd) {
  const int id = next_id_++;
  cmd["id"] = id;
  // dump() without indentation escapes newlines inside strings, so the appended one is the only
  // line break and marks the end of the command.
  const std::string line = cmd.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    // A pipe may accept only part of a long line, so writing continues from the first unsent byte.
    const ssize_t n = write(to_server_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write to the test backend");
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    auto answer = nlohmann::json::parse(read_line());
    // Lines without an id count as -1, which cannot match because ids start at 1. Lines for
    // another id are discarded, not kept.
    if (answer.value("id", -1) != id) continue;
    if (!answer.value("ok", false)) throw std::runtime_error("test backend: " + answer.value("error", std::string()));
    return answer["result"];
  }
}

std::string TestBackend::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestBackend::url(std::string_view path) const { return origin() + std::string(path); }

std::string TestBackend::strict_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(strict_port_) + std::string(path);
}

std::string TestBackend::wrong_name_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(wrong_name_port_) + std::string(path);
}

std::string TestBackend::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

void TestBackend::route(std::string_view method, std::string_view path, nlohmann::json reply, int times) {
  nlohmann::json cmd = {{"cmd", "route"}, {"method", method}, {"path", path}, {"reply", std::move(reply)}};
  // With `times` at 0 or below the field is left out, so no limit is sent.
  if (times > 0) cmd["times"] = times;
  command(std::move(cmd));
}

nlohmann::json TestBackend::log(int since) { return command({{"cmd", "log"}, {"since", since}}); }

nlohmann::json TestBackend::last_request(std::string_view path) {
  const auto entries = log();
  // The log is searched from its end, so with several requests for one path the latest is
  // returned.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if ((*it)["path"] == path) return *it;
  }
  throw std::runtime_error("no request logged for " + std::string(path));
}

std::string TestBackend::sign_csr(const std::string& csr_pem, std::string_view device_id, bool untrusted) {
  nlohmann::json cmd = {{"cmd", "signCsr"}, {"csrPem", csr_pem}, {"untrusted", untrusted}};
  // The field is left out, not sent empty, when no device is given.
  if (!device_id.empty()) cmd["deviceId"] = device_id;
  return command(std::move(cmd))["certPem"].get<std::string>();
}

// Headers are [name, value] pairs compared without case; when a name is repeated, the first value
// wins.
std::string TestBackend::header_of(const nlohmann::json& entry, std::string_view name) {
  for (const auto& h : entry["headers"]) {
    if (iequals(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  }
  return {};
}

std::string TestBackend::base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes; missing bytes count as zero
    // and their places become "=". "Hi" gives 0x486900, indexes 18, 6 and 36, and so "SGk=".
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

int TestBackend::unused_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0 in `addr`, so bind lets the kernel choose one, and getsockname then
  // reads the choice back in network byte order.
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace pelmor::testing
