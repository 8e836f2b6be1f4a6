#pragma once
// Starts the Node test signaling server (tests/fixtures/signaling/server.js) for one test and drives
// it over its stdin/stdout control lines. The server ends with this object.
//
//   TestSignaling sig;                                  // points SSL_CERT_FILE at its CA
//   dial sig.url("/ws?role=device&sessionId=S1") ...
//   auto conn = sig.wait_connection();                  // the recorded handshake
//   sig.send_text(R"({"type":"bye","sessionId":"S1","from":"viewer"})");
//   auto frames = sig.wait_frames([](const auto& f) { return f["kind"] == "close"; });

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/node_fixture.hpp"

namespace pelmor::testing {

class TestSignaling {
 public:
  // `ca_dir`: a folder holding ca.pem and ca.key (the test backend's state folder, the folder of its
  // ca_file()) whose CA signs this server's certificates; empty: a CA of its own.
  explicit TestSignaling(std::string ca_dir = {});
  ~TestSignaling();
  TestSignaling(const TestSignaling&) = delete;
  TestSignaling& operator=(const TestSignaling&) = delete;

  // wss://127.0.0.1:<port><path_and_query>
  std::string url(std::string_view path_and_query) const;
  // The same on the listener whose certificate names another host.
  std::string wrong_name_url(std::string_view path_and_query) const;
  // ws:// without TLS.
  std::string plain_url(std::string_view path_and_query) const;
  // wss:// to a port that accepts TCP and never answers anything.
  std::string silent_url(std::string_view path_and_query) const;
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // One control command; throws std::runtime_error when the server reports a failure.
  nlohmann::json command(nlohmann::json cmd);

  // How later handshakes go: "accept" (the default), "hang" (never answered) or "refuse" (HTTP status).
  void set_handshake(std::string_view mode, int refuse_status = 403);
  void set_relay(bool on);
  nlohmann::json connections();
  nlohmann::json frames(int since = 0);

  // To connection `conn` (0: the newest open connection with role device).
  void send_text(std::string_view text, int conn = 0);
  // To the newest open device connection if there is one; false when there is none.
  bool send_text_if_open(std::string_view text);
  void send_binary(std::string_view bytes, int conn = 0);
  void send_ping(std::string_view payload, int conn = 0);
  void send_close(int code, std::string_view reason, int conn = 0);
  void drop(int conn = 0);
  void pause(int conn = 0);
  void resume(int conn = 0);

  // Polls until the n-th recorded connection exists (1-based), or throws after `limit`.
  nlohmann::json wait_connection(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Polls until some frame entry satisfies `pred`; returns every entry up to and including it.
  nlohmann::json wait_frames(const std::function<bool(const nlohmann::json&)>& pred,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The frames the agent sent (dir "in", kind "text"), in order: exactly as sent, and parsed.
  std::vector<std::string> raw_texts_from_agent(int conn = 0);
  std::vector<nlohmann::json> texts_from_agent(int conn = 0);

  // The value of a recorded handshake header ("" when absent; names compared without case).
  static std::string header_of(const nlohmann::json& connection, std::string_view name);

 private:
  nlohmann::json target(int conn) const;

  std::unique_ptr<NodeFixture> node_;
  std::string ca_file_;
  int port_ = 0, wrong_name_port_ = 0, plain_port_ = 0, silent_port_ = 0;
};

}  // namespace pelmor::testing
