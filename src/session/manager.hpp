#pragma once
// The one owner of remote-session state, kept as the application's managed state behind an
// asynchronous mutex (the outer lock). Its state record sits behind a second asynchronous mutex
// (the inner lock), always taken after the outer one and never held across a wait.
//
// Who takes what:
//   start, stop, get_session_status, the poll loop's status check   the outer lock, then the inner one
//   the session task and every task it starts, the background loops  the inner lock only, briefly;
//                                                                     never the outer lock (stop holds
//                                                                     it while it waits for them)
//
// At most one session runs. start accepts Idle and Error (a failed session stays visible as Error until
// the next start or stop replaces it) and refuses the rest with
// "session already in state <diagnostic form>".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"
#include "runtime/runtime.hpp"
#include "session/ice_grace.hpp"
#include "session/params.hpp"
// Members shared across sessions, and the bandwidth loop's seams.
#include "recording/manager.hpp"
#include "session/background_loops.hpp"
#include "session/control_grant.hpp"
#include "session/multi_stream.hpp"

namespace pelmor {

namespace shell {
class App;
}

// Idle, Connecting(id), Connected(id, UNIX seconds), Disconnecting(id), Error(message).
struct SessionStatus {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Connecting {
    std::string session_id;
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    std::string session_id;
    std::uint64_t started_at = 0;
    bool operator==(const Connected&) const = default;
  };
  struct Disconnecting {
    std::string session_id;
    bool operator==(const Disconnecting&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  using Value = std::variant<Idle, Connecting, Connected, Disconnecting, Error>;

  Value value;

  bool is_idle() const { return std::holds_alternative<Idle>(value); }
  bool operator==(const SessionStatus&) const = default;
};

// {"kind":"idle"}, {"kind":"connected","session_id":"..","started_at":N}, {"kind":"error","message":".."}.
std::string session_status_json(const SessionStatus& status);
// `Connecting { session_id: "id" }`, `Error { message: "..." }`, `Idle`: texts quoted and escaped.
std::string session_status_diagnostic(const SessionStatus& status);

// The session's shared cells: single atomics, read and written without a lock.
using StopFlag = std::atomic<std::uint8_t>;       // 0 run, 1 stop
using ProfileCell = std::atomic<std::uint8_t>;    // a QualityProfile number, BALANCED (2) at start
using MonitorCell = std::atomic<std::uint64_t>;   // the monitor the viewer chose, 0 at start
using SharedStopFlag = std::shared_ptr<StopFlag>;
using SharedProfileCell = std::shared_ptr<ProfileCell>;
using SharedMonitorCell = std::shared_ptr<MonitorCell>;

inline constexpr std::uint8_t kInitialProfile = 2;  // BALANCED

SharedMonitorCell new_monitor_cell();

// The stop signal carries nothing; a sender dropped without sending also means "stop".
using StopSender = rt::OneShotSender<std::monostate>;
using StopReceiver = rt::OneShotReceiver<std::monostate>;

struct SessionManagerState {
  std::optional<StopSender> stop_tx;
  std::vector<rt::TaskHandle> loop_handles;  // bandwidth loop, then watchdog
  SessionStatus status;
  std::optional<rt::TaskHandle> task;
  SharedStopFlag stop_flag;
  SharedProfileCell profile_cell;
  // The running session's end: stop cancels it first thing, so the session's peer-event loop and
  // every wait of its own give way at once, whatever the session task is doing.
  std::optional<rt::CancellationToken> session_end;
  std::optional<rt::CancellationToken> loop_token;
  bool in_wss = false;  // the transport mode: false P2p, true WssFallback
  IceFailureGrace ice_grace;  // the peer connection's failures of this and earlier sessions

  // Which session may still write the fields above. start and stop raise it; a session task writes
  // status and clears its handles only while the serial it was started with is current, so a task
  // that outlived a bounded stop never touches the next session's state.
  std::uint64_t serial = 0;

  // Session control's other shared state (ICE-failure grace window, bandwidth statistics source)
  // goes below; stop resets it in reset_after_stop.

  // The bandwidth loop's statistics source; nothing in the agent installs one (tests do).
  SharedStatsSource stats_source;
};

class SessionManager;
using SharedSessionManager = std::shared_ptr<rt::AsyncMutex<SessionManager>>;

class SessionManager {
 public:
  SessionManager();

  // A copy sharing every member: what the session task and the loops hold.
  SessionManager clone_handles() const { return *this; }

  // Moves Idle (or Error) to Connecting and spawns the session task on the caller's executor (the
  // long-lived runtime: the peer connection posts its callbacks there). Returns the session id and
  // the Connecting status. Takes the outer lock itself.
  // Error: Internal "session already in state <diagnostic form>"; the running session is untouched.
  static rt::awaitable<Result<std::pair<std::string, SessionStatus>>> start(SharedSessionManager manager,
                                                                            SessionParams params);

  // Stops whatever runs and returns Idle: status Disconnecting, the stop flag, the session's end
  // token and the stop signal, the background loops cancelled, then waits for the session task (at
  // most kStopWait: a task that has not ended by then is aborted, which still ends its session as it
  // unwinds, and left behind, its later writes ignored) and the loops, and sets Idle. In Idle only
  // the loops are stopped. Takes the outer lock itself, for the whole call; never fails.
  static rt::awaitable<void> stop(SharedSessionManager manager);

  // A copy of the status. Callers hold the outer lock.
  rt::awaitable<SessionStatus> status() const;

  // Starts the bandwidth loop and the reconnect watchdog, once (a second call logs DEBUG "background
  // loops already running; start_background_loops is a no-op"). The caller holds the outer lock; this
  // takes the inner lock only, and the loops never take the outer lock. The loops run until the first
  // stop cancels their token.
  rt::awaitable<void> start_background_loops();
  rt::awaitable<void> start_background_loops(BackgroundLoopPeriods periods);

  std::shared_ptr<rt::AsyncMutex<SessionManagerState>> state;

  // Members shared across sessions, each behind its own read-write lock. Watermarks and the
  // recording outlive sessions; the registry is cleared when a session ends.
  std::shared_ptr<ControlGrantTracker> grant_tracker;
  std::shared_ptr<MultiStreamRegistry> streams;
  std::shared_ptr<RecordingManager> recording;

  // Stores `profile` in the running session's profile cell (INFO "quality change requested");
  // without a session only DEBUG "change_quality with no active session; ignored". Inner lock only.
  rt::awaitable<void> change_quality(QualityProfile profile) const;
};

// How long stop waits for the session task. The task's own stop path is bounded well below it
// (the bye waits at most ~2 s for room, each teardown step at most 2 s, set-up gives way to the stop).
inline constexpr std::chrono::seconds kStopWait{10};
// After an abort, how long stop waits for the task to unwind (its waits all give way at once).
inline constexpr std::chrono::seconds kAbortWait{1};

// Clears what a stop resets besides the status: the transport mode and the other shared state
// noted in SessionManagerState. Called under the inner lock.
void reset_after_stop(SessionManagerState& state);

// A new manager: status Idle, nothing running.
SharedSessionManager make_session_manager();

// The manager registered as managed state, or null when none was.
SharedSessionManager session_manager_state(const shell::App& app);

// For the session task and its tasks: writes under the inner lock, only while `serial` is current.
// Connected (each answered offer).
rt::awaitable<void> set_session_status(SessionManager manager, std::uint64_t serial, SessionStatus status);
// The session's end: `status`, and the task, stop sender, stop flag and profile cell emptied.
rt::awaitable<void> finish_session(SessionManager manager, std::uint64_t serial, SessionStatus status);

}  // namespace pelmor
