#pragma once
// The recording commands: the page's direct access to the recording manager that the session task
// drives from signaling. Each copies the manager's `recording` member under the outer lock, lets go
// of it, and then works on the recording manager alone, one locked step at a time.
//
//   start_recording(params)         {"kind":"starting","recording_id":".."}; fails with the start's
//                                   refusal text unchanged
//   stop_recording(recordingId)     stop, then finalize: {"recordingId":"..","totalBytes":0,
//                                   "durationMs":0,"segmentCount":0}; fails with the refusal text of
//                                   the step that refused (finalize is not tried after a refused stop)
//   record_consent(response)        {"recordingId":".."|null,"pending":N,"consented":N,"rejected":N},
//                                   the tracker's bound id and counts; never fails
//   get_recording_state()           the current status object
//
// An unreadable argument fails with the bridge's argument error
// ("invalid args `params` for command `start_recording`: " and the reader's message); the recording
// manager is then not touched.

#include "json/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "json/json.hpp"
#include "recording/manager.hpp"
#include "runtime/runtime.hpp"
#include "session/manager.hpp"

namespace pelmor {

// The answers' JSON forms. (The shapes live in this namespace so that the writer finds them by
// argument-dependent lookup.)
inline auto json_shape(json::Tag<RecordingStatus::Value>) {
  using S = RecordingStatus;
  return json::tagged_union<S::Value>(
      "RecordingStatus", "kind", json::kind("idle", json::record<S::Idle>("Idle")),
      json::kind("starting",
                 json::record<S::Starting>("Starting", json::field("recording_id", &S::Starting::recording_id))),
      json::kind("stopping",
                 json::record<S::Stopping>("Stopping", json::field("recording_id", &S::Stopping::recording_id))),
      json::kind("failed", json::record<S::Failed>("Failed", json::field("recording_id", &S::Failed::recording_id),
                                                   json::field("reason", &S::Failed::reason))));
}

inline auto json_shape(json::Tag<FinalizeSummary>) {
  using T = FinalizeSummary;
  return json::record<T>("FinalizeSummary", json::field("recordingId", &T::recording_id),
                         json::field("totalBytes", &T::total_bytes), json::field("durationMs", &T::duration_ms),
                         json::field("segmentCount", &T::segment_count));
}

struct ConsentSummaryReply {
  std::optional<Uuid> recording_id;
  std::uint32_t pending = 0;
  std::uint32_t consented = 0;
  std::uint32_t rejected = 0;
};

inline auto json_shape(json::Tag<ConsentSummaryReply>) {
  using T = ConsentSummaryReply;
  return json::record<T>("ConsentSummary", json::field("recordingId", &T::recording_id),
                         json::field("pending", &T::pending), json::field("consented", &T::consented),
                         json::field("rejected", &T::rejected));
}


// The commands' work, apart from the bridge.
rt::awaitable<std::shared_ptr<RecordingManager>> recording_of(SharedSessionManager state);
rt::awaitable<Refusable<RecordingStatus>> start_recording_on(std::shared_ptr<RecordingManager> recording,
                                                             StartParams params);
rt::awaitable<Refusable<FinalizeSummary>> stop_recording_on(std::shared_ptr<RecordingManager> recording,
                                                            Uuid recording_id);
rt::awaitable<RecordingManager::ConsentSummary> record_consent_on(std::shared_ptr<RecordingManager> recording,
                                                                  ConsentResponse response);

ConsentSummaryReply consent_summary_reply(const RecordingManager::ConsentSummary& summary);
std::string recording_status_json(const RecordingStatus& status);
std::string finalize_summary_json(const FinalizeSummary& summary);
std::string consent_summary_json(const RecordingManager::ConsentSummary& summary);

rt::awaitable<CommandResult<RecordingStatus::Value>> start_recording(SharedSessionManager state, json::Value params);
rt::awaitable<CommandResult<FinalizeSummary>> stop_recording(SharedSessionManager state, std::string recording_id);
rt::awaitable<CommandResult<ConsentSummaryReply>> record_consent(SharedSessionManager state, json::Value response);
rt::awaitable<CommandResult<RecordingStatus::Value>> get_recording_state(SharedSessionManager state);

}  // namespace pelmor
