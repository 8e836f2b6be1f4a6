/*
 * Keeps one negotiation record per participant in a map behind a reader-writer lock and changes it
 * in short steps of lock, lookup and store. Offers and answers share one path that differs just in
 * the record member it writes; candidates have their own, and both get a missing record from the
 * same bounded lookup. Failures come back as error results naming the operation and the
 * participant. The inspection calls take the read lock and return values, so no reference into the
 * map outlives its lock.
 */
#include "session/multi_stream.hpp"

#include <string_view>
#include <utility>

namespace pelmor {
namespace {

// The participant's record, created when the registry has room for one more; null when it is full.
StreamNegotiation* find_or_create(std::unordered_map<std::string, StreamNegotiation>& map,
                                  const std::string& participant_id) {
  auto it = map.find(participant_id);
  if (it != map.end()) return &it->second;
  // Tested only after the lookup has missed, so a known participant can still be updated while the
  // map is full. With 256 records a new id gets null, a recorded one its record.
  if (map.size() >= kMaxStreamParticipants) return nullptr;
  return &map[participant_id];
}

AgentError participant_limit(std::string_view operation, const std::string& participant_id) {
  return AgentError::internal(std::string(operation) + " for " + participant_id + ": participant limit (" +
                              std::to_string(kMaxStreamParticipants) + ") reached");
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
  // Checked before the lock and the lookup, so an empty SDP does not wait and leaves no empty
  // record behind for an unknown participant.
  if (sdp.empty()) co_return AgentError::internal(std::string(operation) + " for " + participant_id + ": empty SDP");
  auto streams = co_await streams_.write();
  StreamNegotiation* record = find_or_create(*streams, participant_id);
  if (record == nullptr) co_return participant_limit(operation, participant_id);
  // `record` points into the map, so `streams` has to stay alive up to here: once the lock is
  // released, clear() could destroy the record.
  record->*slot = std::move(sdp);
  co_return ok();
}

rt::awaitable<Result<void>> MultiStreamRegistry::add_remote_candidate(std::string participant_id,
                                                                      IceCandidatePayload candidate) {
  auto streams = co_await streams_.write();
  StreamNegotiation* record = find_or_create(*streams, participant_id);
  if (record == nullptr) co_return participant_limit("add_remote_candidate", participant_id);
  // A record created just above is empty and passes. The test comes before the append, so the 64th
  // candidate is stored and the 65th refused.
  if (record->candidates.size() >= kMaxStreamCandidates) {
    co_return AgentError::internal("add_remote_candidate for " + participant_id + ": candidate limit (" +
                                   std::to_string(kMaxStreamCandidates) + ") reached");
  }
  record->candidates.push_back(std::move(candidate));
  co_return ok();
}

rt::awaitable<void> MultiStreamRegistry::clear() {
  auto streams = co_await streams_.write();
  streams->clear();
}

rt::awaitable<std::size_t> MultiStreamRegistry::size() const {
  auto streams = co_await streams_.read();
  co_return streams->size();
}

rt::awaitable<std::optional<StreamNegotiation>> MultiStreamRegistry::find(std::string participant_id) const {
  auto streams = co_await streams_.read();
  auto it = streams->find(participant_id);
  if (it == streams->end()) co_return std::nullopt;
  // The copy is made while the read lock is held; later changes to the record do not show in it.
  co_return it->second;
}

}  // namespace pelmor
