/*
 * Asks the server again and again whether a session is waiting for this device and, when one is,
 * starts it through the shared session manager. Each pass goes from the manager's state to the
 * stored device id, an mTLS client, one POST and then the start, and the first step that fails
 * ends the pass with its error. The loop turns the outcome of a pass into the wait before the next
 * one. It also owns the record of the last session joined, which passes read and update by
 * reference so that the same session is not joined twice in quick succession.
 */
#include "session_poll.hpp"

#include <utility>

#include "api_client.hpp"
#include "heartbeat.hpp"
#include "logging/log.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::session_poll";

struct SessionPollRequest {
  std::string device_id;
};

auto json_shape(json::Tag<SessionPollRequest>) {
  return json::record<SessionPollRequest>("SessionPollRequest",
                                          json::field("deviceId", &SessionPollRequest::device_id));
}

// The result is a view into the argument's storage. Input made only of slashes gives an empty
// view.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// Idle, or a failed session that start may replace.
rt::awaitable<bool> manager_can_start(SharedSessionManager manager) {
  // The answer is a snapshot: the manager's state may change between this return and the start in
  // poll_once.
  auto guard = co_await manager->lock();
  rt::awaitable<SessionStatus> reading = guard->status();
  const SessionStatus status = co_await std::move(reading);
  co_return status.is_idle() || std::holds_alternative<SessionStatus::Error>(status.value);
}

}  // namespace

std::string to_ws_url(std::string_view signaling_url, std::string_view api_base_url) {
  if (signaling_url.starts_with("https://")) return "wss://" + std::string(signaling_url.substr(8));
  if (signaling_url.starts_with("http://")) return "ws://" + std::string(signaling_url.substr(7));
  if (signaling_url.starts_with("ws://") || signaling_url.starts_with("wss://")) return std::string(signaling_url);
  const std::string_view base = without_trailing_slashes(api_base_url);
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://" + std::string(base.substr(8));
  } else if (base.starts_with("http://")) {
    out = "ws://" + std::string(base.substr(7));
  } else {
    out = std::string(base);
  }
  // The base has lost its trailing slashes, so this puts back the one separator a path such as
  // "ws" lacks. The empty test must come first, as front() needs a character.
  if (signaling_url.empty() || signaling_url.front() != '/') out += '/';
  out += signaling_url;
  return out;
}

SessionParams session_params_from(const PendingSession& session, std::string_view api_base_url) {
  SessionParams p;
  p.session_id = session.session_id;
  p.signaling_url = to_ws_url(session.signaling_url, api_base_url);
  p.connect_token = session.connect_token;
  for (const WireIceServer& s : session.ice_servers) p.ice_servers.push_back({s.urls, s.username, s.credential});
  // The stream settings are fixed here and do not depend on the poll reply.
  p.bitrate_kbps = 2000;
  p.fps = 30;
  p.width = 1280;
  p.height = 720;
  return p;
}

SessionPollSeams default_session_poll_seams() {
  SessionPollSeams s;
  s.sleep = sleep_seconds;
  s.now = steady_now;
  return s;
}

// Success also covers passes with nothing to do: manager busy, no session offered, or one joined
// too recently. `last` is used across suspensions, so it must outlive the returned awaitable.
rt::awaitable<Result<void>> poll_once(AgentConfig config, std::shared_ptr<SecretStore> store,
                                      std::optional<LastJoinedSession>& last, SharedSessionManager manager,
                                      std::chrono::steady_clock::time_point now) {
  // Checked first, so a busy manager costs neither a secret store read nor a request.
  rt::awaitable<bool> checking = manager_can_start(manager);
  const bool can_start = co_await std::move(checking);
  if (!can_start) co_return ok();

  rt::awaitable<Result<std::optional<std::string>>> reading = read_device_id(store);
  Result<std::optional<std::string>> device_id = co_await std::move(reading);
  if (!device_id) co_return std::move(device_id).error();
  if (!device_id->has_value()) co_return AgentError::not_paired();
  rt::awaitable<Result<HttpClient>> building = build_mtls_client_off_thread(store);
  Result<HttpClient> client = co_await std::move(building);
  if (!client) co_return std::move(client).error();

  RequestBuilder post = client_post(*client, api_url(config.api_base_url, "/api/agent/sessions/poll"));
  post.header("Content-Type", "application/json").body(json::write(SessionPollRequest{std::move(**device_id)}));
  Result<Response> sent = co_await send_request(std::move(post));
  Result<SessionPollResponse> reply = decode_api_reply<SessionPollResponse>(std::move(sent));
  if (!reply) co_return std::move(reply).error();
  if (!reply->session) co_return ok();

  const PendingSession& pending = *reply->session;
  // Only the same id inside the window is skipped; a different id goes ahead at once. An age of
  // exactly kRejoinWindow no longer counts as recent.
  if (last && last->session_id == pending.session_id && now - last->at < kRejoinWindow) co_return ok();
  // Recorded before the start, so a session whose start fails is also held back until the window
  // has passed.
  last = LastJoinedSession{pending.session_id, now};

  SessionParams params = session_params_from(pending, config.api_base_url);
  log::info(kTarget, "session discovered via poll; joining signaling room",
            {log::text("session_id", pending.session_id), log::text("session_type", pending.session_type)});
  auto starting = SessionManager::start(manager, std::move(params));
  Result<std::pair<std::string, SessionStatus>> started = co_await std::move(starting);
  if (!started) {
    log::warn(kTarget, "failed to start discovered session", {log::display("error", started.error().display())});
    co_return std::move(started).error();
  }
  log::debug(kTarget, "session runtime started", {log::text("session_id", started->first)});
  co_return ok();
}

rt::awaitable<void> run_session_poll_loop(SharedSessionManager manager) {
  // The configuration is loaded once, and every pass works from that copy.
  rt::awaitable<void> loop = run_session_poll_loop(std::move(manager), load_agent_config(),
                                                   std::make_shared<SystemSecretStore>(), default_session_poll_seams());
  co_await std::move(loop);
}

rt::awaitable<void> run_session_poll_loop(SharedSessionManager manager, AgentConfig config,
                                          std::shared_ptr<SecretStore> store, SessionPollSeams seams) {
  std::optional<LastJoinedSession> last;
  for (;;) {
    rt::awaitable<Result<void>> pass = poll_once(config, store, last, manager, seams.now());
    const Result<void> outcome = co_await std::move(pass);
    std::uint64_t wait = config.session_poll_secs;
    if (!outcome) {
      // Replaces the configured interval, whether shorter or longer.
      wait = kPollFailureWaitSecs;
      if (outcome.error().kind() == AgentError::Kind::NotPaired) {
        log::debug(kTarget, "session poll: not paired yet; backing off");
      } else {
        log::warn(kTarget, "session poll failed; backing off", {log::display("error", outcome.error().display())});
      }
    }
    // The floor of 1 keeps a configured 0 from polling without pause. The wait begins after the
    // pass ends, so the pass's own duration adds to the period.
    rt::awaitable<void> pause = seams.sleep(std::max<std::uint64_t>(wait, 1));
    co_await std::move(pause);
  }
}

}  // namespace pelmor
