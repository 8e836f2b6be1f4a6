#pragma once
// The session commands: start, stop and the status of the remote session.

#include <string>

#include "commands.hpp"
#include "json/json.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "session/manager.hpp"

namespace pelmor {

// The status as the page gets it: JSON tagged by "kind" (written only).
namespace session_status_detail {
inline json::Fault not_read(const json::Value& v, SessionStatus&) { return json::invalid_type(v, "nothing"); }
inline void write(std::string& out, const SessionStatus& status) { out += session_status_json(status); }
}  // namespace session_status_detail

inline auto json_shape(json::Tag<SessionStatus>) {
  return json::custom<SessionStatus>("SessionStatus", session_status_detail::not_read, session_status_detail::write);
}

// What start_session answers: {"sessionId": .., "state": the status}.
struct StartSessionReply {
  std::string session_id;
  SessionStatus state;
};

inline auto json_shape(json::Tag<StartSessionReply>) {
  using T = StartSessionReply;
  return json::record<T>("StartSessionReply", json::field("sessionId", &T::session_id),
                         json::field("state", &T::state));
}

rt::awaitable<CommandResult<StartSessionReply>> start_session(SharedSessionManager state, json::Value params);
rt::awaitable<CommandResult<SessionStatus>> stop_session(SharedSessionManager state);
rt::awaitable<CommandResult<SessionStatus>> get_session_status(SharedSessionManager state);

}  // namespace pelmor
