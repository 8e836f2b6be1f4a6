#pragma once
// The loop that asks the backend for scheduled sessions and starts them through the session manager.
//
// While the manager's status is Idle or Error (a failed session does not end remote access: start
// replaces Error), each pass reads device_id, builds a mutual-TLS client and POSTs
// /api/agent/sessions/poll. A pending session becomes SessionParams (the reply's ICE servers and
// connect token, 2000 kbps, 30 fps, 1280 x 720) and is started at once, unless it is the session
// last started less than 10 s ago. The loop never ends: after a success it waits session_poll_secs,
// after any failure 30 s. It holds the manager's outer lock only to read the status.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "secure_store.hpp"
#include "session/manager.hpp"

namespace pelmor {

struct WireIceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

inline auto json_shape(json::Tag<WireIceServer>) {
  using T = WireIceServer;
  return json::record<T>("WireIceServer", json::field("urls", &T::urls), json::field("username", &T::username),
                         json::field("credential", &T::credential));
}

struct PendingSession {
  std::string session_id;
  std::string session_type;  // logged only
  std::string status;        // read, not used
  std::string signaling_url;
  std::string connect_token;
  std::vector<WireIceServer> ice_servers;
};

inline auto json_shape(json::Tag<PendingSession>) {
  using T = PendingSession;
  return json::record<T>("PendingSession", json::field("sessionId", &T::session_id),
                         json::field("sessionType", &T::session_type), json::field("status", &T::status),
                         json::field("signalingUrl", &T::signaling_url),
                         json::field("connectToken", &T::connect_token), json::field("iceServers", &T::ice_servers));
}

struct SessionPollResponse {
  std::optional<PendingSession> session;
};

inline auto json_shape(json::Tag<SessionPollResponse>) {
  return json::record<SessionPollResponse>("SessionPollResponse",
                                           json::field("session", &SessionPollResponse::session));
}

// The session the loop tried to start last, and when.
struct LastJoinedSession {
  std::string session_id;
  std::chrono::steady_clock::time_point at;
};

// A signaling URL as a WebSocket URL: http(s):// becomes ws(s)://, ws(s):// stays, anything else is a
// path on the API base (trailing "/" removed, its http(s) turned into ws(s)), given a leading "/".
std::string to_ws_url(std::string_view signaling_url, std::string_view api_base_url);

// What a pending session starts from.
SessionParams session_params_from(const PendingSession& session, std::string_view api_base_url);

// The loop's links to time; tests replace them.
struct SessionPollSeams {
  std::function<rt::awaitable<void>(std::uint64_t seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

SessionPollSeams default_session_poll_seams();

inline constexpr std::uint64_t kPollFailureWaitSecs = 30;
// The same session id is not started again while fewer than this many seconds have passed.
inline constexpr std::chrono::seconds kRejoinWindow{10};

// One pass. Errors: the store's, NotPaired (no device id, certificate or key), the client's and the
// reply's (Http, Certificate, Backend, Json), and a refused start.
rt::awaitable<Result<void>> poll_once(AgentConfig config, std::shared_ptr<SecretStore> store,
                                      std::optional<LastJoinedSession>& last, SharedSessionManager manager,
                                      std::chrono::steady_clock::time_point now);

// Runs for the life of the process (configuration and store opened once, at its start).
rt::awaitable<void> run_session_poll_loop(SharedSessionManager manager);
rt::awaitable<void> run_session_poll_loop(SharedSessionManager manager, AgentConfig config,
                                          std::shared_ptr<SecretStore> store, SessionPollSeams seams);

}  // namespace pelmor
