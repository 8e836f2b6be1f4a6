#include "session/multi_stream.hpp"

#include <string_view>
#include <utility>

#include "logging/throttle.hpp"

namespace pelmor {
namespace {

AgentError refusal(std::string_view operation, const std::string& participant_id, std::string_view why) {
  return AgentError::internal(std::string(operation) + " for " + log::cut(participant_id) + ": " + std::string(why));
}

std::string limit_reached(std::string_view what, std::size_t limit) {
  return std::string(what) + " (" + std::to_string(limit) + ") reached";
}

std::size_t candidate_bytes(const IceCandidatePayload& c) {
  return c.candidate.size() + (c.sdp_mid ? c.sdp_mid->size() : 0) +
         (c.username_fragment ? c.username_fragment->size() : 0);
}

// The participant's record; for one not yet recorded null, with its id's bytes added to `grow` (the
// caller creates it once everything fits), or the refusal when the id is too long or the registry has
// no room for another participant.
template <class Records>
std::pair<StreamNegotiation*, std::optional<AgentError>> find_or_create(Records& records, std::string_view operation,
                                                                        const std::string& participant_id,
                                                                        std::size_t& grow) {
  auto it = records.map.find(participant_id);
  if (it != records.map.end()) return {&it->second, std::nullopt};
  if (participant_id.size() > kMaxStreamIdBytes) {
    return {nullptr, refusal(operation, participant_id,
                             "participant id over " + std::to_string(kMaxStreamIdBytes) + " bytes")};
  }
  if (records.map.size() >= kMaxStreamParticipants) {
    return {nullptr, refusal(operation, participant_id, limit_reached("participant limit", kMaxStreamParticipants))};
  }
  grow += participant_id.size();
  return {nullptr, std::nullopt};
}

}  // namespace

rt::awaitable<Result<void>> MultiStreamRegistry::apply_remote_offer(std::string participant_id, std::string sdp) {
  auto apply = apply_remote_sdp("apply_remote_offer", &StreamNegotiation::remote_offer, std::move(participant_id),
                                std::move(sdp));
  co_return co_await std::move(apply);
}

rt::awaitable<Result<void>> MultiStreamRegistry::apply_remote_answer(std::string participant_id, std::string sdp) {
  auto apply = apply_remote_sdp("apply_remote_answer", &StreamNegotiation::remote_answer, std::move(participant_id),
                                std::move(sdp));
  co_return co_await std::move(apply);
}

rt::awaitable<Result<void>> MultiStreamRegistry::apply_remote_sdp(std::string_view operation, SdpSlot slot,
                                                                  std::string participant_id, std::string sdp) {
  if (sdp.empty()) co_return refusal(operation, participant_id, "empty SDP");
  if (sdp.size() > kMaxStreamSdpBytes) {
    co_return refusal(operation, participant_id, "SDP over " + std::to_string(kMaxStreamSdpBytes) + " bytes");
  }
  auto streams = co_await streams_.write();
  std::size_t grow = sdp.size();
  auto [record, refused] = find_or_create(*streams, operation, participant_id, grow);
  if (refused) co_return std::move(*refused);
  const std::size_t old = record != nullptr && record->*slot ? (record->*slot)->size() : 0;
  if (streams->bytes - old + grow > kMaxStreamRegistryBytes) {
    co_return refusal(operation, participant_id, limit_reached("byte budget", kMaxStreamRegistryBytes));
  }
  if (record == nullptr) record = &streams->map[participant_id];
  streams->bytes = streams->bytes - old + grow;
  record->*slot = std::move(sdp);
  co_return ok();
}

rt::awaitable<Result<void>> MultiStreamRegistry::add_remote_candidate(std::string participant_id,
                                                                      IceCandidatePayload candidate) {
  constexpr std::string_view kOperation = "add_remote_candidate";
  const std::size_t size = candidate_bytes(candidate);
  if (size > kMaxStreamCandidateBytes) {
    co_return refusal(kOperation, participant_id,
                      "candidate over " + std::to_string(kMaxStreamCandidateBytes) + " bytes");
  }
  auto streams = co_await streams_.write();
  std::size_t grow = size;
  auto [record, refused] = find_or_create(*streams, kOperation, participant_id, grow);
  if (refused) co_return std::move(*refused);
  if (record != nullptr && record->candidates.size() >= kMaxStreamCandidates) {
    co_return refusal(kOperation, participant_id, limit_reached("candidate limit", kMaxStreamCandidates));
  }
  if (streams->bytes + grow > kMaxStreamRegistryBytes) {
    co_return refusal(kOperation, participant_id, limit_reached("byte budget", kMaxStreamRegistryBytes));
  }
  if (record == nullptr) record = &streams->map[participant_id];
  streams->bytes += grow;
  record->candidates.push_back(std::move(candidate));
  co_return ok();
}

rt::awaitable<void> MultiStreamRegistry::clear() {
  auto streams = co_await streams_.write();
  streams->map.clear();
  streams->bytes = 0;
}

rt::awaitable<std::size_t> MultiStreamRegistry::size() const {
  auto streams = co_await streams_.read();
  co_return streams->map.size();
}

rt::awaitable<std::size_t> MultiStreamRegistry::bytes() const {
  auto streams = co_await streams_.read();
  co_return streams->bytes;
}

rt::awaitable<std::optional<StreamNegotiation>> MultiStreamRegistry::find(std::string participant_id) const {
  auto streams = co_await streams_.read();
  auto it = streams->map.find(participant_id);
  if (it == streams->map.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace pelmor
