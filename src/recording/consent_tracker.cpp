/*
 * Keeps one decision per participant for a single recording, in a map that record fills and
 * all_decided and counts read. The first response or a rebind fixes the recording, and rebind and
 * reset drop the old decisions with it.
 */
#include "recording/consent_tracker.hpp"

#include <algorithm>

#include "logging/log.hpp"

namespace pelmor {

void ConsentTracker::record(ConsentResponse response) {
  if (recording_id_ && *recording_id_ != response.recording_id) {
    log::debug(kConsentTrackerTarget, "consent.record dropped: recording_id mismatch",
               {log::display("expected", recording_id_->to_string()),
                log::display("got", response.recording_id.to_string())});
    return;
  }
  if (!recording_id_) recording_id_ = response.recording_id;
  // A later Pending also overwrites: after Consented then Pending, all_decided is false again.
  decisions_.insert_or_assign(std::move(response.participant_id), response.decision);
}

bool ConsentTracker::all_decided() const {
  // Needed because none_of is true for an empty map. Rejected counts as decided, so true does not
  // mean that everyone agreed.
  if (decisions_.empty()) return false;
  return std::none_of(decisions_.begin(), decisions_.end(),
                      [](const auto& d) { return d.second == ConsentDecision::Pending; });
}

void ConsentTracker::rebind(const Uuid& recording_id) {
  decisions_.clear();
  recording_id_ = recording_id;
}

void ConsentTracker::reset() {
  decisions_.clear();
  recording_id_.reset();
}

ConsentCounts ConsentTracker::counts() const {
  ConsentCounts counts;
  for (const auto& [participant, decision] : decisions_) {
    switch (decision) {
      case ConsentDecision::Pending: ++counts.pending; break;
      case ConsentDecision::Consented: ++counts.consented; break;
      case ConsentDecision::Rejected: ++counts.rejected; break;
    }
  }
  return counts;
}

}  // namespace pelmor
