#include "session/manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "session/session_task.hpp"
#include "shell/app.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::session::manager";

}  // namespace

// The shapes live in this namespace so that the writer finds them by argument-dependent lookup.
auto json_shape(json::Tag<SessionStatus::Value>) {
  using S = SessionStatus;
  // The quoted names are the wire format; renaming a C++ member leaves the JSON unchanged as long
  // as its string stays.
  return json::tagged_union<S::Value>(
      "SessionStatus", "kind", json::kind("idle", json::record<S::Idle>("Idle")),
      json::kind("connecting",
                 json::record<S::Connecting>("Connecting", json::field("session_id", &S::Connecting::session_id))),
      json::kind("connected",
                 json::record<S::Connected>("Connected", json::field("session_id", &S::Connected::session_id),
                                            json::field("started_at", &S::Connected::started_at))),
      json::kind("disconnecting", json::record<S::Disconnecting>(
                                      "Disconnecting", json::field("session_id", &S::Disconnecting::session_id))),
      json::kind("error", json::record<S::Error>("Error", json::field("message", &S::Error::message))));
}

std::string session_status_json(const SessionStatus& status) { return json::write(status.value); }

std::string session_status_diagnostic(const SessionStatus& status) {
  // One overload per alternative and no generic fallback, so an alternative added to Value without
  // its text here fails to compile at std::visit.
  struct Form {
    std::string operator()(const SessionStatus::Idle&) const { return "Idle"; }
    std::string operator()(const SessionStatus::Connecting& s) const {
      return "Connecting { session_id: " + debug_quote(s.session_id) + " }";
    }
    std::string operator()(const SessionStatus::Connected& s) const {
      return "Connected { session_id: " + debug_quote(s.session_id) + ", started_at: " +
             std::to_string(s.started_at) + " }";
    }
    std::string operator()(const SessionStatus::Disconnecting& s) const {
      return "Disconnecting { session_id: " + debug_quote(s.session_id) + " }";
    }
    std::string operator()(const SessionStatus::Error& s) const {
      return "Error { message: " + debug_quote(s.message) + " }";
    }
  };
  return std::visit(Form{}, status.value);
}

SharedMonitorCell new_monitor_cell() { return std::make_shared<MonitorCell>(0); }

namespace {

log::SecretScope masked_while_running(const SessionParams& params) {
  log::SecretScope scope;
  if (params.connect_token) scope.add(*params.connect_token);
  for (const auto& server : params.ice_servers) {
    if (server.username) scope.add(*server.username);
    if (server.credential) scope.add(*server.credential);
  }
  return scope;
}

// Runs the session task with its secrets masked: the frame holds them until the task ends, however it
// ends (finished, stopped, aborted).
rt::awaitable<void> holding(log::SecretScope, rt::awaitable<void> task) { co_await std::move(task); }

}  // namespace

SessionManager::SessionManager()
    : state(std::make_shared<rt::AsyncMutex<SessionManagerState>>()),
      grant_tracker(std::make_shared<ControlGrantTracker>()),
      streams(std::make_shared<MultiStreamRegistry>()),
      recording(std::make_shared<RecordingManager>()) {}

rt::awaitable<Result<std::pair<std::string, SessionStatus>>> SessionManager::start(SharedSessionManager manager,
                                                                                   SessionParams params) {
  // The tokens open the session to whoever holds them: no log line may ever show them. The device's
  // token outlives sessions; the others are this session's and leave the mask with its task.
  log::pin_secret(log::LongLived::DeviceJwt, params.device_jwt);
  log::SecretScope session_secrets = masked_while_running(params);
  auto outer = co_await manager->lock();
  auto inner = co_await outer->state->lock();
  const SessionStatus& current = inner->status;
  if (!current.is_idle() && !std::holds_alternative<SessionStatus::Error>(current.value)) {
    co_return AgentError::internal("session already in state " + session_status_diagnostic(current));
  }

  std::string session_id = params.session_id;
  SessionStatus connecting{SessionStatus::Connecting{session_id}};
  inner->status = connecting;
  const std::uint64_t serial = ++inner->serial;

  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  auto stop_flag = std::make_shared<StopFlag>(0);
  auto profile_cell = std::make_shared<ProfileCell>(kInitialProfile);
  const rt::CancellationToken session_end;

  // Spawned through a post: the task takes the inner lock that is held here.
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  rt::TaskHandle task = rt::spawn(
      ex,
      holding(std::move(session_secrets),
              session_task(outer->clone_handles(), std::move(params), stop_flag, profile_cell, std::move(stop_rx), serial,
                           session_end)),
      "session_task");

  inner->task = std::move(task);
  inner->session_end = session_end;
  inner->stop_tx.emplace(std::move(stop_tx));
  inner->stop_flag = std::move(stop_flag);
  inner->profile_cell = std::move(profile_cell);
  co_return std::pair<std::string, SessionStatus>(std::move(session_id), std::move(connecting));
}

namespace {

// Waits for the task at most `bound`; true when it ended.
rt::awaitable<bool> join_within(rt::TaskHandle task, std::chrono::steady_clock::duration bound) {
  // Index 0 is the join and index 1 the timer, so the order of the arguments decides the result.
  auto joined = co_await rt::first_of(task.join(), rt::sleep_for(bound));
  co_return joined.index() == 0;
}

}  // namespace

rt::awaitable<void> SessionManager::stop(SharedSessionManager manager) {
  auto outer = co_await manager->lock();

  std::optional<rt::CancellationToken> loop_token;
  std::vector<rt::TaskHandle> loop_handles;
  std::optional<rt::TaskHandle> task;
  std::optional<StopSender> stop_tx;
  SharedStopFlag stop_flag;
  std::optional<rt::CancellationToken> session_end;
  bool idle = false;
  {
    auto inner = co_await outer->state->lock();
    idle = inner->status.is_idle();
    loop_token = std::exchange(inner->loop_token, std::nullopt);
    loop_handles = std::exchange(inner->loop_handles, {});
    if (!idle) {
      std::string id;
      if (const auto* c = std::get_if<SessionStatus::Connecting>(&inner->status.value)) id = c->session_id;
      if (const auto* c = std::get_if<SessionStatus::Connected>(&inner->status.value)) id = c->session_id;
      if (const auto* c = std::get_if<SessionStatus::Disconnecting>(&inner->status.value)) id = c->session_id;
      inner->status = SessionStatus{SessionStatus::Disconnecting{std::move(id)}};
      inner->profile_cell.reset();
      task = std::exchange(inner->task, std::nullopt);
      stop_tx = std::exchange(inner->stop_tx, std::nullopt);
      stop_flag = std::exchange(inner->stop_flag, nullptr);
      session_end = std::exchange(inner->session_end, std::nullopt);
    }
  }

  if (stop_flag) {
    stop_flag->store(1);
    stop_flag.reset();
  }
  if (session_end) session_end->cancel();
  if (stop_tx) (void)stop_tx->send(std::monostate{});
  if (loop_token) loop_token->cancel();
  if (task) {
    auto join = join_within(*task, kStopWait);
    const bool ended = co_await std::move(join);
    if (!ended) {
      log::warn(kTarget, "session task did not end in time; left behind");
      // It unwinds at its current wait and its session ends on the way (see session_task).
      task->abort();
      auto unwind = join_within(*task, kAbortWait);
      (void)co_await std::move(unwind);
    }
  }
  for (const rt::TaskHandle& loop : loop_handles) co_await loop.join();

  if (!idle) {
    auto inner = co_await outer->state->lock();
    inner->status = SessionStatus{};
    // Whatever the old task still does, it no longer writes here.
    ++inner->serial;
    reset_after_stop(*inner);
  }
  // Also when the session task was left behind and could not clear them itself.
  if (!idle) co_await outer->streams->clear();
}

rt::awaitable<SessionStatus> SessionManager::status() const {
  auto inner = co_await state->lock();
  co_return inner->status;
}

// finish_session does not call this, so on its own it leaves the recorded ICE failures in place
// for the next session.
void reset_after_stop(SessionManagerState& state) {
  state.in_wss = false;
  state.stats_source.reset();
  state.ice_grace.clear();
}

SharedSessionManager make_session_manager() { return std::make_shared<rt::AsyncMutex<SessionManager>>(); }

SharedSessionManager session_manager_state(const shell::App& app) {
  return app.try_state<rt::AsyncMutex<SessionManager>>();
}

// The manager is taken by value, so its shared state stays alive while this waits for the lock.
rt::awaitable<void> set_session_status(SessionManager manager, std::uint64_t serial, SessionStatus status) {
  auto inner = co_await manager.state->lock();
  if (inner->serial != serial) co_return;
  inner->status = std::move(status);
}

rt::awaitable<void> finish_session(SessionManager manager, std::uint64_t serial, SessionStatus status) {
  // Dropped after the lock is released.
  std::optional<rt::TaskHandle> task;
  std::optional<StopSender> stop_tx;
  SharedStopFlag stop_flag;
  SharedProfileCell profile_cell;
  {
    auto inner = co_await manager.state->lock();
    if (inner->serial != serial) co_return;
    inner->status = std::move(status);
    task = std::exchange(inner->task, std::nullopt);
    stop_tx = std::exchange(inner->stop_tx, std::nullopt);
    stop_flag = std::exchange(inner->stop_flag, nullptr);
    profile_cell = std::exchange(inner->profile_cell, nullptr);
    inner->session_end.reset();
  }
  // The session's multi-stream records end with it (grant watermarks and the recording stay).
  co_await manager.streams->clear();
}

}  // namespace pelmor
