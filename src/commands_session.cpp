/*
 * Turns the page's start, stop and status requests into calls on the shared session manager, and
 * the results into JSON answers. Start reads its `params` through the record shapes first, so a
 * bad argument is answered before the manager is touched. Start and stop hand the shared manager
 * on to SessionManager's static calls and await them, while the status query takes the lock
 * itself.
 */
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

// What start_session answers.
struct StartSessionReply {
  std::string session_id;
  SessionStatus state;
};

// A custom shape takes a reader as well as a writer; this one refuses whatever value it gets and
// leaves the status argument untouched.
json::Fault status_not_read(const json::Value& v, SessionStatus&) { return json::invalid_type(v, "nothing"); }
// Appends the JSON text as it stands, so the status nests in the reply as a value and not as a
// quoted string.
void write_status(std::string& out, const SessionStatus& status) { out += session_status_json(status); }

}  // namespace

auto json_shape(json::Tag<SessionStatus>) {
  return json::custom<SessionStatus>("SessionStatus", status_not_read, write_status);
}

namespace {

auto json_shape(json::Tag<StartSessionReply>) {
  using T = StartSessionReply;
  return json::record<T>("StartSessionReply", json::field("sessionId", &T::session_id),
                         json::field("state", &T::state));
}

// The bridge's argument error for `params`, as the dispatcher words it for every command.
std::string params_error(const AgentError& error) {
  // Null when the failure did not come from JSON reading; the general text is used then.
  const JsonError* e = error.json_error();
  return "invalid args `params` for command `start_session`: " + (e ? e->display() : error.display());
}

shell::Answer answer_json(std::string text) { return shell::Answer{true, std::move(text)}; }

}  // namespace

rt::awaitable<shell::Answer> start_session(SharedSessionManager state, json::Value params) {
  auto read = read_session_params(params);
  if (!read) co_return answer_failure(params_error(read.error()));
  // Both `state` and `read` are moved from here and must not be used below.
  auto start = SessionManager::start(std::move(state), std::move(read).value());
  auto started = co_await std::move(start);
  if (!started) co_return answer_error(started.error());
  co_return answer_json(json::write(StartSessionReply{started->first, started->second}));
}

rt::awaitable<shell::Answer> stop_session(SharedSessionManager state) {
  auto stop = SessionManager::stop(std::move(state));
  co_await std::move(stop);
  // Answers with a default status and does not ask the manager again, so no lock is taken after
  // the stop.
  co_return answer_json(session_status_json(SessionStatus{}));
}

rt::awaitable<shell::Answer> get_session_status(SharedSessionManager state) {
  // Declared outside the block so that it outlives the lock guard, which is held across the
  // awaited status() and gone before the text is built.
  SessionStatus status;
  {
    auto manager = co_await state->lock();
    status = co_await manager->status();
  }
  co_return answer_json(session_status_json(status));
}

}  // namespace pelmor
