#include "commands_session.hpp"

#include "commands.hpp"
#include "json/json.hpp"
#include "session/params.hpp"

namespace pelmor {

// The shapes live in this namespace so that the reader finds them by argument-dependent lookup.
auto json_shape(json::Tag<IceServerEntry>) {
  using T = IceServerEntry;
  return json::record<T>("IceServerEntry", json::field("urls", &T::urls), json::field("username", &T::username),
                         json::field("credential", &T::credential))
      .require_all_elements();
}

auto json_shape(json::Tag<SessionParams>) {
  using T = SessionParams;
  return json::record<T>("SessionParams", json::field("sessionId", &T::session_id),
                         json::field("signalingUrl", &T::signaling_url), json::field("deviceJwt", &T::device_jwt),
                         json::field("connectToken", &T::connect_token),
                         json::field("iceServers", &T::ice_servers), json::field("bitrateKbps", &T::bitrate_kbps),
                         json::field("fps", &T::fps), json::field("width", &T::width),
                         json::field("height", &T::height))
      .require_all_elements();
}

Result<SessionParams> read_session_params(const json::Value& value) { return json::read_value<SessionParams>(value); }

namespace {

// The bridge's argument error for `params`, as the dispatcher words it for every command.
std::string params_error(const AgentError& error) {
  const JsonError* e = error.json_error();
  return "invalid args `params` for command `start_session`: " + (e ? e->display() : error.display());
}

}  // namespace

rt::awaitable<CommandResult<StartSessionReply>> start_session(SharedSessionManager state, json::Value params) {
  auto read = read_session_params(params);
  if (!read) co_return CommandFailure{params_error(read.error())};
  auto start = SessionManager::start(std::move(state), std::move(read).value());
  auto started = co_await std::move(start);
  if (!started) co_return std::move(started).error();
  co_return StartSessionReply{started->first, started->second};
}

rt::awaitable<CommandResult<SessionStatus>> stop_session(SharedSessionManager state) {
  auto stop = SessionManager::stop(std::move(state));
  co_await std::move(stop);
  co_return SessionStatus{};
}

rt::awaitable<CommandResult<SessionStatus>> get_session_status(SharedSessionManager state) {
  SessionStatus status;
  {
    auto manager = co_await state->lock();
    status = co_await manager->status();
  }
  co_return status;
}

}  // namespace pelmor
