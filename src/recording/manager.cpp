/*
 * Moves one recording through its states and keeps the consent decisions beside it under a single
 * lock. Each changing operation takes the write lock, checks the current state where it matters,
 * and changes it before releasing, so two callers cannot both pass the same check. Readers take
 * the read lock and return copies. Consent calls do not look at the state, and only start and
 * reset_consent clear the decisions.
 */
#include "recording/manager.hpp"

#include "logging/log.hpp"

namespace pelmor {
namespace {

// Joins several lambdas into one visitor for std::visit; the guide below deduces their types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The result converts implicitly to a Verdict or to a Refusable of a summary, so the same helper
// serves all refusing operations.
Refusal refuse(std::string text) { return Refusal{std::move(text)}; }

}  // namespace

std::string_view recording_state_name(const RecordingState& state) noexcept {
  // The order must match the alternatives of RecordingState::Value, since the variant's index
  // picks the name: Stopping is index 2.
  constexpr std::string_view kNames[] = {"Idle", "Starting", "Stopping", "Failed"};
  return kNames[state.value.index()];
}

rt::awaitable<Verdict> RecordingManager::start(StartParams params) {
  // The band is checked before the state, without the lock.
  if (params.segment_ms < kMinSegmentMs || params.segment_ms > kMaxSegmentMs) {
    // Both bounds are accepted: 5000 and 120000 pass, 4999 and 120001 are refused.
    co_return refuse("segment_ms " + std::to_string(params.segment_ms) + " outside accepted band [" +
                     std::to_string(kMinSegmentMs) + "," + std::to_string(kMaxSegmentMs) + "]");
  }
  auto data = co_await data_.write();
  auto& state = data->state.value;
  // The id is not compared, so repeating a start for the recording already in Starting is refused
  // too.
  if (std::holds_alternative<RecordingState::Starting>(state) ||
      std::holds_alternative<RecordingState::Stopping>(state)) {
    co_return refuse("recording.start rejected: cannot transition from " +
                     std::string(recording_state_name(data->state)) + " to Starting");
  }
  state = RecordingState::Starting{params.recording_id};
  // Done under the same lock as the state change, so no consent response can slip in between and
  // be lost or counted for the old recording.
  data->consent.rebind(params.recording_id);
  log::info(kRecordingTarget, "recording.start accepted",
            {log::display("recording_id", params.recording_id.to_string()), log::unum("segment_ms", params.segment_ms)});
  co_return accepted();
}

rt::awaitable<Verdict> RecordingManager::stop(Uuid recording_id) {
  auto data = co_await data_.write();
  auto* starting = std::get_if<RecordingState::Starting>(&data->state.value);
  // The id is not looked at here, so a stop naming an unknown recording is accepted as well.
  if (starting == nullptr) co_return accepted();  // Idle, Stopping, Failed: nothing to stop
  if (starting->recording_id != recording_id) {
    co_return refuse("stop(" + recording_id.to_string() + ") rejected from Starting");
  }
  // The assignment destroys the value that starting points to; the pointer must not be used after
  // it.
  data->state.value = RecordingState::Stopping{recording_id};
  co_return accepted();
}

rt::awaitable<Refusable<FinalizeSummary>> RecordingManager::finalize(Uuid recording_id) {
  auto data = co_await data_.write();
  auto* stopping = std::get_if<RecordingState::Stopping>(&data->state.value);
  // A wrong id in Stopping is refused with "rejected from Stopping", so the text alone does not
  // tell a wrong id from a wrong state.
  if (stopping == nullptr || stopping->recording_id != recording_id) {
    co_return refuse("finalize(" + recording_id.to_string() + ") rejected from " +
                     std::string(recording_state_name(data->state)));
  }
  // The tracker is left alone, so the finished recording's decisions stay readable until the next
  // start or reset.
  data->state.value = RecordingState::Idle{};
  co_return FinalizeSummary{recording_id, 0, 0, 0};
}

rt::awaitable<void> RecordingManager::reset_consent() {
  auto data = co_await data_.write();
  data->consent.reset();
}

rt::awaitable<bool> RecordingManager::record_consent(ConsentResponse response) {
  auto data = co_await data_.write();
  data->consent.record(std::move(response));
  // Answers for the bound recording even when the response was dropped: with all its decisions in,
  // a response for another id still returns true.
  co_return data->consent.all_decided();
}

rt::awaitable<bool> RecordingManager::fail_refused_start(Uuid recording_id, std::string reason) {
  auto data = co_await data_.write();
  auto& state = data->state.value;
  if (!std::holds_alternative<RecordingState::Idle>(state) && !std::holds_alternative<RecordingState::Failed>(state)) {
    co_return false;
  }
  // Replaces an earlier Failed, so the latest refusal is the one reported. The consent tracker is
  // not rebound to the refused id.
  state = RecordingState::Failed{std::move(reason), recording_id};
  co_return true;
}

// The visitor must cover every alternative: a new state without a lambda here does not compile.
RecordingStatus RecordingManager::status(const RecordingState& state) {
  return std::visit(Overloaded{
                        [](const RecordingState::Idle&) { return RecordingStatus{RecordingStatus::Idle{}}; },
                        [](const RecordingState::Starting& s) {
                          return RecordingStatus{RecordingStatus::Starting{s.recording_id}};
                        },
                        [](const RecordingState::Stopping& s) {
                          return RecordingStatus{RecordingStatus::Stopping{s.recording_id}};
                        },
                        [](const RecordingState::Failed& s) {
                          // The two Failed types order their fields differently: the state has the
                          // reason first, the status the id.
                          return RecordingStatus{RecordingStatus::Failed{s.recording_id, s.reason}};
                        },
                    },
                    state.value);
}

rt::awaitable<RecordingStatus> RecordingManager::snapshot() const {
  auto data = co_await data_.read();
  // The copy is taken under the lock but may be out of date once the caller has it, so it is no
  // basis for a later change.
  co_return status(data->state);
}

rt::awaitable<RecordingState> RecordingManager::state() const {
  auto data = co_await data_.read();
  co_return data->state;
}

rt::awaitable<RecordingManager::ConsentSummary> RecordingManager::consent_summary() const {
  auto data = co_await data_.read();
  // Id and counts are read under one lock and so belong to the same recording.
  co_return ConsentSummary{data->consent.recording_id(), data->consent.counts()};
}

}  // namespace pelmor
