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

#include <memory>
#include <string>

#include "recording/manager.hpp"
#include "runtime/runtime.hpp"
#include "session/manager.hpp"
#include "shell/bridge.hpp"

namespace pelmor {

// The commands' work, apart from the bridge.
rt::awaitable<std::shared_ptr<RecordingManager>> recording_of(SharedSessionManager state);
rt::awaitable<Refusable<RecordingStatus>> start_recording_on(std::shared_ptr<RecordingManager> recording,
                                                             StartParams params);
rt::awaitable<Refusable<FinalizeSummary>> stop_recording_on(std::shared_ptr<RecordingManager> recording,
                                                            Uuid recording_id);
rt::awaitable<RecordingManager::ConsentSummary> record_consent_on(std::shared_ptr<RecordingManager> recording,
                                                                  ConsentResponse response);

// The JSON forms of the answers.
std::string recording_status_json(const RecordingStatus& status);
std::string finalize_summary_json(const FinalizeSummary& summary);
std::string consent_summary_json(const RecordingManager::ConsentSummary& summary);

rt::awaitable<shell::Answer> start_recording(SharedSessionManager state, json::Value params);
rt::awaitable<shell::Answer> stop_recording(SharedSessionManager state, std::string recording_id);
rt::awaitable<shell::Answer> record_consent(SharedSessionManager state, json::Value response);
rt::awaitable<shell::Answer> get_recording_state(SharedSessionManager state);

}  // namespace pelmor
