#pragma once
// The multi-stream registry: per meeting-room participant, the latest remote offer, the latest remote
// answer and the remote ICE candidates that "multi_stream_offer", "multi_stream_answer" and
// "multi_stream_ice" brought. It only records: no peer connection is made, nothing is sent back.
//
// The registry is bounded in count and in bytes, because every id, SDP and candidate comes from the
// server: at most kMaxStreamParticipants participants, kMaxStreamCandidates candidates per participant,
// ids of kMaxStreamIdBytes, SDPs of kMaxStreamSdpBytes, candidates of kMaxStreamCandidateBytes, and
// kMaxStreamRegistryBytes of all of them together. The session clears it when it ends, so one session's
// records never reach the next.
//
// Errors (AgentError::Internal; displayed with "internal: " in front). The id in them is cut to about
// 512 bytes on a character boundary. A refused call changes nothing.
//   "apply_remote_offer for <id>: empty SDP", "apply_remote_answer for <id>: empty SDP"
//       a zero-length SDP (one blank is accepted); nothing is stored
//   "<operation> for <id>: participant id over 256 bytes"
//   "<operation> for <id>: SDP over 65536 bytes"
//   "add_remote_candidate for <id>: candidate over 1024 bytes"   (its texts together)
//   "<operation> for <id>: participant limit (256) reached"
//       a participant not yet recorded while the registry holds 256; no record is created
//   "add_remote_candidate for <id>: candidate limit (64) reached"
//       the participant already holds 64 candidates; the candidate is dropped
//   "<operation> for <id>: byte budget (4194304) reached"
//       the registry would hold more than kMaxStreamRegistryBytes (ids, SDPs and candidates)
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
inline constexpr std::size_t kMaxStreamIdBytes = 256;
inline constexpr std::size_t kMaxStreamSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxStreamCandidateBytes = 1024;
inline constexpr std::size_t kMaxStreamRegistryBytes = 4 * 1024 * 1024;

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

  // Inspection: the number of participants, the bytes they hold, and a copy of one participant's record.
  rt::awaitable<std::size_t> size() const;
  rt::awaitable<std::size_t> bytes() const;
  rt::awaitable<std::optional<StreamNegotiation>> find(std::string participant_id) const;

 private:
  struct Records {
    std::unordered_map<std::string, StreamNegotiation> map;
    std::size_t bytes = 0;  // ids, SDPs and candidate texts held
  };
  using SdpSlot = std::optional<std::string> StreamNegotiation::*;
  // `operation` names the call in the error texts. `operation` must outlive the call (a literal).
  rt::awaitable<Result<void>> apply_remote_sdp(std::string_view operation, SdpSlot slot, std::string participant_id,
                                               std::string sdp);
  mutable rt::AsyncRwLock<Records> streams_;
};

}  // namespace pelmor
