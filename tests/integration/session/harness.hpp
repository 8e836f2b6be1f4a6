#pragma once
// Driving whole sessions from a test: parameters carrying recognisable secrets, the manager's status
// read as the page reads it, and waits with deadlines.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands_session.hpp"
#include "session/manager.hpp"
#include "support/run_task.hpp"

namespace pelmor::testing {

// What no status, error text or log line may ever show.
inline constexpr const char* kDeviceJwt = "jwt+SECRET.device token";
inline constexpr const char* kResumeToken = "resume-SECRET-7f3a";

inline SessionParams session_params(std::string id, std::string url) {
  SessionParams p;
  p.session_id = std::move(id);
  p.signaling_url = std::move(url);
  p.device_jwt = kDeviceJwt;
  p.connect_token = kResumeToken;
  p.bitrate_kbps = 2000;
  p.fps = 30;
  p.width = 1280;
  p.height = 720;
  return p;
}

class SessionDriver {
 public:
  explicit SessionDriver(rt::Runtime& runtime) : runtime_(runtime), manager_(make_session_manager()) {}

  const SharedSessionManager& manager() const { return manager_; }

  Result<std::pair<std::string, SessionStatus>> start(SessionParams params) {
    return run(runtime_, SessionManager::start(manager_, std::move(params)));
  }
  // What stop_session answers, and how long it took.
  std::string stop(std::chrono::milliseconds* took = nullptr) {
    const auto before = std::chrono::steady_clock::now();
    std::string answer = run(runtime_, stop_session(manager_)).json;
    if (took) {
      *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    }
    return answer;
  }
  // get_session_status's answer, parsed.
  nlohmann::json status() { return nlohmann::json::parse(run(runtime_, get_session_status(manager_)).json); }

  // Polls the status until `pred` holds; the last status seen either way.
  nlohmann::json wait_status(const std::function<bool(const nlohmann::json&)>& pred,
                             std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      nlohmann::json s = status();
      if (pred(s) || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  nlohmann::json wait_kind(const std::string& kind, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return wait_status([&](const nlohmann::json& s) { return s.value("kind", "") == kind; }, limit);
  }

 private:
  rt::Runtime& runtime_;
  SharedSessionManager manager_;
};

}  // namespace pelmor::testing
