#include "support/test_signaling.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace pelmor::testing {

TestSignaling::TestSignaling(std::string ca_dir) {
  std::vector<std::string> args;
  // The option is passed only when a folder is given, so an empty string does not reach the server
  // as a path.
  if (!ca_dir.empty()) args = {"--ca", ca_dir};
  node_ = std::make_unique<NodeFixture>("tests/fixtures/signaling/server.js", args, "signaling server");
  // at() throws when an expected field is missing, so an incomplete ready message fails here and
  // not later as a bad URL.
  const auto& ready = node_->ready();
  port_ = ready.at("port").get<int>();
  wrong_name_port_ = ready.at("wrongNamePort").get<int>();
  plain_port_ = ready.at("plainPort").get<int>();
  silent_port_ = ready.at("silentPort").get<int>();
  ca_file_ = ready.at("caFile").get<std::string>();
  // Replaces the process-wide value, including one set by a TestBackend. A test that uses both
  // servers needs a CA common to both, which is what `ca_dir` is for.
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  // Nothing between the client and 127.0.0.1.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(proxy);
}

TestSignaling::~TestSignaling() = default;

nlohmann::json TestSignaling::command(nlohmann::json cmd) { return node_->command(std::move(cmd)); }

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
  // The status is sent with each mode, so a call that does not name one sets it back to 403.
  command({{"cmd", "set"}, {"handshake", mode}, {"refuseStatus", refuse_status}});
}
void TestSignaling::set_relay(bool on) { command({{"cmd", "set"}, {"relay", on}}); }
nlohmann::json TestSignaling::connections() { return command({{"cmd", "connections"}}); }
nlohmann::json TestSignaling::frames(int since) { return command({{"cmd", "frames"}, {"since", since}}); }

// Starts a command for one connection. For 0 or less the "conn" field is left out, which leaves
// the choice to the server; 3 gives {"conn": 3}.
nlohmann::json TestSignaling::target(int conn) const {
  nlohmann::json t = nlohmann::json::object();
  if (conn > 0) t["conn"] = conn;
  return t;
}

void TestSignaling::send_text(std::string_view text, int conn) {
  auto cmd = target(conn);
  // Text, binary, ping and close all use the "send" command; the server tells them apart by which
  // payload field is present.
  cmd["cmd"] = "send";
  cmd["text"] = text;
  command(std::move(cmd));
}

bool TestSignaling::send_text_if_open(std::string_view text) {
  return !command({{"cmd", "send"}, {"text", text}, {"ifOpen", true}})["conn"].is_null();
}

void TestSignaling::send_binary(std::string_view bytes, int conn) {
  auto cmd = target(conn);
  cmd["cmd"] = "send";
  // JSON strings must be UTF-8, so arbitrary bytes travel as base64.
  cmd["base64"] = base64_encode(bytes);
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
    // The records are fetched before the clock is checked, so even a very short limit gets one
    // look.
    auto all = connections();
    // `n` counts from 1: with three connections recorded, n = 2 returns index 1. The count must be
    // at least 1.
    if (static_cast<int>(all.size()) >= n) return all[static_cast<std::size_t>(n - 1)];
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no connection reached the signaling server");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

nlohmann::json TestSignaling::wait_frames(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each round fetches the whole record from the start, so `pred` sees earlier frames again. It
    // should judge a frame by its content and not count its calls.
    auto all = frames();
    nlohmann::json upto = nlohmann::json::array();
    for (auto& f : all) {
      upto.push_back(f);
      // Stops at the first match, so frames recorded after it are not in the result. If frames 1
      // to 5 exist and the third matches, three are returned.
      if (pred(f)) return upto;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The message carries all recorded frames, so a failed wait shows what arrived instead.
      throw std::runtime_error("the awaited frame did not come; frames so far: " + all.dump());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> TestSignaling::raw_texts_from_agent(int conn) {
  std::vector<std::string> out;
  for (const auto& f : frames()) {
    // A snapshot without waiting: a frame still on its way is missing, so tests usually call
    // wait_frames() first.
    if (f["dir"] != "in" || f["kind"] != "text") continue;
    // Here 0 means all connections, unlike in the send methods, where it leaves the choice to the
    // server.
    if (conn > 0 && f["conn"] != conn) continue;
    out.push_back(f["text"].get<std::string>());
  }
  return out;
}

std::vector<nlohmann::json> TestSignaling::texts_from_agent(int conn) {
  std::vector<nlohmann::json> out;
  // A text that is not valid JSON makes parse throw; use raw_texts_from_agent() to inspect such
  // frames.
  for (const auto& text : raw_texts_from_agent(conn)) out.push_back(nlohmann::json::parse(text));
  return out;
}

std::string TestSignaling::header_of(const nlohmann::json& connection, std::string_view name) {
  return header_value(connection["headers"], name);
}

}  // namespace pelmor::testing
