#pragma once
// The multi-stream registry: per meeting-room participant, the latest remote offer, the latest remote
// answer and the remote ICE candidates that "multi_stream_offer", "multi_stream_answer" and
// "multi_stream_ice" brought. It only records: no peer connection is made, nothing is sent back.
//
// The registry is bounded, because every id and candidate comes from the server: at most
// kMaxStreamParticipants participants and kMaxStreamCandidates candidates per participant. The session
// clears it when it ends, so one session's records never reach the next.
//
// Errors (AgentError::Internal; displayed with "internal: " in front):
//   "apply_remote_offer for <id>: empty SDP", "apply_remote_answer for <id>: empty SDP"
//       a zero-length SDP (one blank is accepted); nothing is stored
//   "<operation> for <id>: participant limit (256) reached"
//       a participant not yet recorded while the registry holds 256; no record is created
//   "add_remote_candidate for <id>: candidate limit (64) reached"
//       the participant already holds 64 candidates; the candidate is dropped
// Every operation holds the write lock for its whole lookup-and-update and waits for nothing else.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.hpp"
#include "runtime/runtime.hpp"
#include "session/peer.hpp"

namespace pelmor {

inline constexpr std::size_t kMaxStreamParticipants = 256;
inline constexpr std::size_t kMaxStreamCandidates = 64;

struct StreamNegotiation {
  std::optional<std::string> remote_offer;
  std::optional<std::string> remote_answer;
  std::vector<IceCandidatePayload> candidates;  // in arrival order
};

class MultiStreamRegistry {
 public:
  MultiStreamRegistry() = default;
  MultiStreamRegistry(const MultiStreamRegistry&) = delete;
  MultiStreamRegistry& operator=(const MultiStreamRegistry&) = delete;

  // Replaces the participant's offer (creating its record); its answer and candidates stay.
  rt::awaitable<Result<void>> apply_remote_offer(std::string participant_id, std::string sdp);
  // Replaces the participant's answer (creating its record); an answer without an offer is kept too.
  rt::awaitable<Result<void>> apply_remote_answer(std::string participant_id, std::string sdp);
  // Appends the candidate unchanged (creating the participant's record).
  rt::awaitable<Result<void>> add_remote_candidate(std::string participant_id, IceCandidatePayload candidate);

  // Forgets every participant (the session's end).
  rt::awaitable<void> clear();

  // Inspection: the number of participants and a copy of one participant's record.
  rt::awaitable<std::size_t> size() const;
  rt::awaitable<std::optional<StreamNegotiation>> find(std::string participant_id) const;

 private:
  using Map = std::unordered_map<std::string, StreamNegotiation>;
  using SdpSlot = std::optional<std::string> StreamNegotiation::*;
  // `operation` names the call in the error texts. `operation` must outlive the call (a literal).
  rt::awaitable<Result<void>> apply_remote_sdp(std::string_view operation, SdpSlot slot, std::string participant_id,
                                               std::string sdp);
  mutable rt::AsyncRwLock<Map> streams_;
};

}  // namespace pelmor
