/*
 * Runs the page's recording commands in two layers: the command coroutines read the arguments and
 * fetch the recording manager, and the _on functions drive that manager and return a value or a
 * refusal. Arguments are read before recording_of is awaited, so an unreadable one ends the
 * command without taking the session lock. A refusal's text becomes the CommandFailure word for
 * word.
 */
#include "commands_recording.hpp"

#include "commands.hpp"
#include "json/json.hpp"

namespace pelmor {

namespace {

// The bridge's argument error, as the dispatcher words it for every command.
std::string argument_error(std::string_view key, std::string_view command, const AgentError& error) {
  // Null when the error did not come from the JSON reader; its general display text is used then.
  const JsonError* e = error.json_error();
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + (e ? e->display() : error.display());
}

}  // namespace

// Writes the inner value because json_shape is declared for RecordingStatus::Value, not for the
// struct around it.
std::string recording_status_json(const RecordingStatus& status) { return json::write(status.value); }
std::string finalize_summary_json(const FinalizeSummary& summary) { return json::write(summary); }
// Lifts the nested counts to the top level, the flat form the page receives.
ConsentSummaryReply consent_summary_reply(const RecordingManager::ConsentSummary& summary) {
  return ConsentSummaryReply{summary.recording_id, summary.counts.pending, summary.counts.consented,
                             summary.counts.rejected};
}
std::string consent_summary_json(const RecordingManager::ConsentSummary& summary) {
  return json::write(consent_summary_reply(summary));
}

rt::awaitable<std::shared_ptr<RecordingManager>> recording_of(SharedSessionManager state) {
  // `outer` holds the session lock only until this coroutine returns; the shared_ptr copied out
  // keeps the recording manager alive after that.
  auto outer = co_await state->lock();
  co_return outer->recording;
}

rt::awaitable<Refusable<RecordingStatus>> start_recording_on(std::shared_ptr<RecordingManager> recording,
                                                             StartParams params) {
  // Making the awaitable in its own statement keeps the call's temporaries out of the co_await
  // expression, where g++ 12 may destroy them twice.
  auto start = recording->start(std::move(params));
  Verdict started = co_await std::move(start);
  if (!started) co_return Refusal{started.refusal()};
  // A separate step from the start, so it reports the status of this moment, including a change
  // another caller made in between.
  co_return co_await recording->snapshot();
}

rt::awaitable<Refusable<FinalizeSummary>> stop_recording_on(std::shared_ptr<RecordingManager> recording,
                                                            Uuid recording_id) {
  Verdict stopped = co_await recording->stop(recording_id);
  if (!stopped) co_return Refusal{stopped.refusal()};
  co_return co_await recording->finalize(recording_id);
}

rt::awaitable<RecordingManager::ConsentSummary> record_consent_on(std::shared_ptr<RecordingManager> recording,
                                                                  ConsentResponse response) {
  auto record = recording->record_consent(std::move(response));
  (void)co_await std::move(record);
  // The outcome of recording the response is dropped; the counts read now are the answer either
  // way.
  co_return co_await recording->consent_summary();
}

rt::awaitable<CommandResult<RecordingStatus::Value>> start_recording(SharedSessionManager state, json::Value params) {
  auto read = json::read_value<StartParams>(params);
  if (!read) co_return CommandFailure{argument_error("params", "start_recording", read.error())};
  auto recording = co_await recording_of(std::move(state));
  auto start = start_recording_on(std::move(recording), std::move(read).value());
  const Refusable<RecordingStatus> status = co_await std::move(start);
  if (!status) co_return CommandFailure{status.refusal()};
  co_return status.value().value;
}

rt::awaitable<CommandResult<FinalizeSummary>> stop_recording(SharedSessionManager state, std::string recording_id) {
  // The bridge hands the text over; it is read as a UUID by the same reader as every argument. The
  // position would be that of the re-encoded text, not of the page's call, so it is left out.
  auto id = json::read<Uuid>(json::write(recording_id));
  // A text such as abc was written as a JSON string and fails here because it is no UUID, before
  // the session is touched.
  if (!id) {
    const JsonError* e = id.error().json_error();
    co_return CommandFailure{"invalid args `recordingId` for command `stop_recording`: " +
                             (e ? e->message : id.error().display())};
  }
  auto recording = co_await recording_of(std::move(state));
  auto stop = stop_recording_on(std::move(recording), *id);
  const Refusable<FinalizeSummary> summary = co_await std::move(stop);
  if (!summary) co_return CommandFailure{summary.refusal()};
  co_return summary.value();
}

rt::awaitable<CommandResult<ConsentSummaryReply>> record_consent(SharedSessionManager state, json::Value response) {
  auto read = json::read_value<ConsentResponse>(response);
  // The one failure this command returns itself; past this point it answers with the counts.
  if (!read) co_return CommandFailure{argument_error("response", "record_consent", read.error())};
  auto recording = co_await recording_of(std::move(state));
  auto record = record_consent_on(std::move(recording), std::move(read).value());
  const RecordingManager::ConsentSummary summary = co_await std::move(record);
  co_return consent_summary_reply(summary);
}

// There is no argument to read and no step that can refuse, so the answer is a status value, not a
// failure text.
rt::awaitable<CommandResult<RecordingStatus::Value>> get_recording_state(SharedSessionManager state) {
  auto recording = co_await recording_of(std::move(state));
  const RecordingStatus status = co_await recording->snapshot();
  co_return status.value;
}

}  // namespace pelmor
