#pragma once
// The participants' consent to one recording: the latest decision of every participant, and the
// recording the decisions belong to. A plain value, guarded by the recording manager's lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "session/signaling.hpp"
#include "uuid.hpp"

namespace pelmor {

inline constexpr std::string_view kConsentTrackerTarget = "pelmor_agent::recording::consent_tracker";

// One participant's answer. `text_version` is read and not kept.
struct ConsentResponse {
  Uuid recording_id;
  std::string participant_id;
  ConsentDecision decision = ConsentDecision::Pending;
  std::optional<std::string> text_version;
};

inline auto json_shape(json::Tag<ConsentResponse>) {
  using T = ConsentResponse;
  return json::record<T>("ConsentResponse", json::field("recordingId", &T::recording_id),
                         json::field("participantId", &T::participant_id), json::field("decision", &T::decision),
                         json::field("textVersion", &T::text_version));
}

struct ConsentCounts {
  std::uint32_t pending = 0;
  std::uint32_t consented = 0;
  std::uint32_t rejected = 0;
};

class ConsentTracker {
 public:
  // A response for another recording than the bound one is dropped (DEBUG "consent.record dropped:
  // recording_id mismatch" with `expected` and `got`). An unbound tracker binds to the response's
  // recording. A participant's later decision replaces its earlier one.
  void record(ConsentResponse response);

  // False when no participant answered; otherwise true when no decision is PENDING.
  bool all_decided() const;

  // Bound to `recording_id` with no decisions (a recording start).
  void rebind(const Uuid& recording_id);
  // Unbound, no decisions.
  void reset();

  const std::optional<Uuid>& recording_id() const { return recording_id_; }
  ConsentCounts counts() const;

 private:
  std::map<std::string, ConsentDecision> decisions_;  // participant id, compared byte for byte
  std::optional<Uuid> recording_id_;
};

}  // namespace pelmor
