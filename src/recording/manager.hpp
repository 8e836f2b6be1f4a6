#pragma once
// The recording's state machine and the participants' consent. The backend starts, stops and cancels
// a recording over signaling and the page may do the same through its commands; the agent itself
// records and uploads nothing, it only keeps the state, refuses transitions that do not fit, and counts
// consent decisions.
//
//   Idle, Failed --start (segment_ms in [5000,120000])--> Starting(id)   tracker bound to id, cleared
//   Starting(id) --stop(id)--> Stopping(id) --finalize(id)--> Idle
//   stop in Idle, Stopping or Failed succeeds and changes nothing; every other move is refused.
//
// Refusals are plain texts (not AgentErrors), returned with the state unchanged:
//   "segment_ms N outside accepted band [5000,120000]"        (checked before the state)
//   "recording.start rejected: cannot transition from Starting to Starting"   (or from Stopping)
//   "stop(<id>) rejected from Starting"
//   "finalize(<id>) rejected from <Idle|Starting|Stopping|Failed>"
//
// One manager lives as long as the process (a member of the session manager): sessions neither reset
// it nor see it reset. Every operation takes the manager's read-write lock itself, once, for its whole
// check-and-change, and waits for nothing else while holding it.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.hpp"
#include "recording/consent_tracker.hpp"
#include "runtime/runtime.hpp"
#include "uuid.hpp"

namespace pelmor {

inline constexpr std::string_view kRecordingTarget = "pelmor_agent::recording";
inline constexpr std::uint32_t kMinSegmentMs = 5000;
inline constexpr std::uint32_t kMaxSegmentMs = 120000;

// A refused step: its text, given back to the caller unchanged.
struct Refusal {
  std::string text;
};

// A value, or a refusal.
template <class T>
class [[nodiscard]] Refusable {
 public:
  Refusable(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit by design
  Refusable(Refusal refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& refusal() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Refusal> v_;
};

// The outcome of a step that yields nothing but success.
using Verdict = Refusable<std::monostate>;
inline Verdict accepted() { return std::monostate{}; }

struct RecordingState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Starting {
    Uuid recording_id;
    bool operator==(const Starting&) const = default;
  };
  struct Stopping {
    Uuid recording_id;
    bool operator==(const Stopping&) const = default;
  };
  struct Failed {
    std::string reason;
    Uuid recording_id;
    bool operator==(const Failed&) const = default;
  };
  using Value = std::variant<Idle, Starting, Stopping, Failed>;

  Value value;

  bool operator==(const RecordingState&) const = default;
};

// "Idle", "Starting", "Stopping", "Failed": the names the refusal texts use.
std::string_view recording_state_name(const RecordingState& state) noexcept;

// The snapshot the page commands return, tagged by "kind": {"kind":"idle"},
// {"kind":"starting","recording_id":".."}, {"kind":"stopping",...}, {"kind":"failed","recording_id":"..","reason":".."}.
struct RecordingStatus {
  struct Idle {};
  struct Starting {
    Uuid recording_id;
  };
  struct Stopping {
    Uuid recording_id;
  };
  struct Failed {
    Uuid recording_id;
    std::string reason;
  };
  using Value = std::variant<Idle, Starting, Stopping, Failed>;

  Value value;
};

// What a recording start carries. Only the id and the segment length are used; the endpoints are
// read and discarded (the agent uploads nothing).
struct StartParams {
  Uuid recording_id;
  std::string session_id;
  std::uint32_t segment_ms = 0;
  std::string segment_url_endpoint;
  std::string segment_ack_endpoint;
  std::string finalize_endpoint;
};

inline auto json_shape(json::Tag<StartParams>) {
  using T = StartParams;
  return json::record<T>("StartParams", json::field("recordingId", &T::recording_id),
                         json::field("sessionId", &T::session_id), json::field("segmentMs", &T::segment_ms),
                         json::field("segmentUrlEndpoint", &T::segment_url_endpoint),
                         json::field("segmentAckEndpoint", &T::segment_ack_endpoint),
                         json::field("finalizeEndpoint", &T::finalize_endpoint));
}

// A finalised recording; the agent records nothing, so the counts are always 0.
struct FinalizeSummary {
  Uuid recording_id;
  std::uint64_t total_bytes = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t segment_count = 0;
};

class RecordingManager {
 public:
  RecordingManager() = default;
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Accepted: Starting, tracker bound to the new id with no decisions, INFO "recording.start accepted"
  // (`recording_id`, `segment_ms`).
  rt::awaitable<Verdict> start(StartParams params);
  rt::awaitable<Verdict> stop(Uuid recording_id);
  rt::awaitable<Refusable<FinalizeSummary>> finalize(Uuid recording_id);
  // Unbinds the tracker and clears its decisions.
  rt::awaitable<void> reset_consent();
  // Records the response; true when all decisions are in.
  rt::awaitable<bool> record_consent(ConsentResponse response);

  // After a start over signaling was refused: Failed with `recording_id` and the refusal as reason,
  // but only from Idle or Failed, so that a repeated or malformed start never fails a recording that
  // is Starting or Stopping. True when Failed was written.
  rt::awaitable<bool> fail_refused_start(Uuid recording_id, std::string reason);

  // The snapshot of a state (the caller read it under the lock).
  static RecordingStatus status(const RecordingState& state);

  // Under the read lock: the current snapshot; the whole state; the tracker's bound id and counts.
  rt::awaitable<RecordingStatus> snapshot() const;
  rt::awaitable<RecordingState> state() const;
  struct ConsentSummary {
    std::optional<Uuid> recording_id;
    ConsentCounts counts;
  };
  rt::awaitable<ConsentSummary> consent_summary() const;

 private:
  struct Data {
    RecordingState state;
    ConsentTracker consent;
  };
  mutable rt::AsyncRwLock<Data> data_;
};

}  // namespace pelmor
