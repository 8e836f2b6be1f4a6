#pragma once
// Starts the Node test backend (tests/fixtures/backend/server.js) for one test and drives it over
// its stdin/stdout control lines. The backend ends with this object.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmor::testing {

class ScratchDir;

class TestBackend {
 public:
  // Starts the server, waits for it to be ready and points SSL_CERT_FILE at its CA.
  TestBackend();
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // https://127.0.0.1:<port><path> on the listener that asks for (but does not require) a client
  // certificate; `strict_url` requires one from the test CA; `http_url` is plain HTTP.
  std::string url(std::string_view path) const;
  std::string strict_url(std::string_view path) const;
  std::string http_url(std::string_view path) const;
  // A listener whose certificate (from the test CA) names another host.
  std::string wrong_name_url(std::string_view path) const;
  std::string origin() const;
  const std::string& ca_file() const { return ca_file_; }

  // One control command; throws std::runtime_error when the backend reports a failure.
  nlohmann::json command(nlohmann::json cmd);

  void route(std::string_view method, std::string_view path, nlohmann::json reply, int times = 0);
  nlohmann::json log(int since = 0);
  // The last request logged for a path (throws when there is none).
  nlohmann::json last_request(std::string_view path);
  // Signs a certificate request; `device_id` maps the certificate to a device.
  std::string sign_csr(const std::string& csr_pem, std::string_view device_id = {}, bool untrusted = false);

  // The value of a request header as the backend received it ("" when absent).
  static std::string header_of(const nlohmann::json& entry, std::string_view name);
  // For replies given as "bodyBase64" (bytes that are not UTF-8).
  static std::string base64(std::string_view bytes);
  // A 127.0.0.1 port that was free a moment ago (bound, then released): connections to it are refused.
  static int unused_port();

 private:
  void start();
  void stop();
  std::string read_line();

  std::unique_ptr<ScratchDir> dir_;  // the server's state
  std::string ca_file_;
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string pending_;
  int port_ = 0, strict_port_ = 0, http_port_ = 0, wrong_name_port_ = 0;
  int next_id_ = 1;
};

}  // namespace pelmor::testing
