#include "session/inbound_effects.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"

namespace pelmor {
namespace {

using In = SignalingInbound;
constexpr std::string_view kTarget = "pelmor_agent::session::manager";

// Every text here comes from the server: cut, so a 1 MiB id costs its line about 512 bytes.
log::Field text(std::string_view name, std::string_view value) { return log::display(name, log::cut(value)); }
log::Field id(std::string_view name, const Uuid& value) { return log::display(name, value.to_string()); }
// An optional reason as the log shows it: Some("text") or None.
log::Field optional_reason(const std::optional<std::string>& reason) {
  return log::display("reason", reason ? "Some(" + debug_quote(log::cut(*reason)) + ")" : std::string("None"));
}

// The unnamed manager is there so that the overload fits Dispatch's uniform call; co_return makes
// the body a coroutine although it awaits nothing.
rt::awaitable<void> on(SessionManager, In::RoomJoined m) {
  log::info(kTarget, "joined meeting room", {text("room_id", m.room_id), text("participant_id", m.participant_id)});
  co_return;
}

rt::awaitable<void> on(SessionManager, In::RoomParticipantLeft m) {
  log::info(kTarget, "participant left room", {text("room_id", m.room_id), text("participant_id", m.participant_id)});
  co_return;
}

rt::awaitable<void> on(SessionManager, In::ScreenShareStart m) {
  log::info(kTarget, "screen share started",
            {text("room_id", m.room_id), text("screen_share_id", m.screen_share_id),
             text("participant_id", m.participant_id)});
  co_return;
}

rt::awaitable<void> on(SessionManager manager, In::ScreenShareStop m) {
  log::info(kTarget, "screen share stopped",
            {text("room_id", m.room_id), text("screen_share_id", m.screen_share_id), text("reason", m.reason)});
  // The id is moved only now, after the log line has read it. The reason plays no part: the
  // watermark goes whatever it says.
  co_await manager.grant_tracker->forget(std::move(m.screen_share_id));
}

rt::awaitable<void> on(SessionManager, In::ControlRequest m) {
  log::info(kTarget, "control requested",
            {text("screen_share_id", m.screen_share_id), text("requester_participant_id", m.requester_participant_id)});
  co_return;
}

rt::awaitable<void> on(SessionManager manager, In::ControlGrant m) {
  log::info(kTarget, "control grant received",
            {text("screen_share_id", m.screen_share_id), text("participant_id", m.participant_id),
             log::unum("fencing_version", m.fencing_version), log::unum("sequence_no", m.sequence_no),
             log::unum("ttl_seconds", m.ttl_seconds)});
  const GrantDecision decision = co_await manager.grant_tracker->accept(m.screen_share_id, m.sequence_no);
  switch (decision) {
    case GrantDecision::Fresh:
      log::debug(kTarget, "control_grant accepted (watermark advanced)",
                 {text("screen_share_id", m.screen_share_id), text("participant_id", m.participant_id)});
      break;
    case GrantDecision::Stale: {
      static log::RateLimiter limiter;
      log::warn_limited(limiter, kTarget, "control_grant rejected: stale sequence_no",
                        {text("screen_share_id", m.screen_share_id), text("participant_id", m.participant_id),
                         log::unum("sequence_no", m.sequence_no)});
      break;
    }
    case GrantDecision::IdTooLong:
    case GrantDecision::TableFull: {
      static log::RateLimiter limiter;
      const std::string why = decision == GrantDecision::IdTooLong
                                  ? "screen-share id over " + std::to_string(kMaxGrantIdBytes) + " bytes"
                                  : "watermark limit (" + std::to_string(kMaxGrantWatermarks) + ") reached";
      log::warn_limited(limiter, kTarget, "control_grant refused",
                        {log::display("reason", why), text("screen_share_id", m.screen_share_id),
                         log::unum("screen_share_id_len", m.screen_share_id.size())});
      break;
    }
  }
}

rt::awaitable<void> on(SessionManager manager, In::ControlRevoke m) {
  log::info(kTarget, "control revoked", {text("screen_share_id", m.screen_share_id), text("reason", m.reason)});
  co_await manager.grant_tracker->forget(std::move(m.screen_share_id));
}

// A refusal of the registry (a bound reached, an empty SDP): a few lines a minute, then a count.
void warn_failed(log::RateLimiter& limiter, std::string_view message, const Result<void>& applied) {
  if (!applied) log::warn_limited(limiter, kTarget, message, {log::display("error", log::cut(applied.error().display()))});
}

// An offer or an answer of a further stream: recorded as the participant's latest.
rt::awaitable<void> record_sdp(SessionManager manager, bool offer, std::string room_id, std::string participant_id,
                               std::string sdp) {
  log::info(kTarget, offer ? "multi_stream_offer received" : "multi_stream_answer received",
            {text("room_id", room_id), text("participant_id", participant_id)});
  auto apply = offer ? manager.streams->apply_remote_offer(std::move(participant_id), std::move(sdp))
                     : manager.streams->apply_remote_answer(std::move(participant_id), std::move(sdp));
  const Result<void> applied = co_await std::move(apply);
  static log::RateLimiter offer_limiter;
  static log::RateLimiter answer_limiter;
  warn_failed(offer ? offer_limiter : answer_limiter,
              offer ? "multi_stream_offer apply failed" : "multi_stream_answer apply failed", applied);
}

rt::awaitable<void> on(SessionManager manager, In::MultiStreamOffer m) {
  // Not a coroutine itself: it hands back record_sdp's awaitable. record_sdp must take its strings
  // by value, because m is gone once this function has returned.
  return record_sdp(std::move(manager), true, std::move(m.room_id), std::move(m.participant_id), std::move(m.sdp));
}

rt::awaitable<void> on(SessionManager manager, In::MultiStreamAnswer m) {
  return record_sdp(std::move(manager), false, std::move(m.room_id), std::move(m.participant_id), std::move(m.sdp));
}

rt::awaitable<void> on(SessionManager manager, In::MultiStreamIce m) {
  log::debug(kTarget, "multi_stream_ice received", {text("room_id", m.room_id), text("participant_id", m.participant_id)});
  auto apply = manager.streams->add_remote_candidate(std::move(m.participant_id), std::move(m.candidate));
  const Result<void> applied = co_await std::move(apply);
  static log::RateLimiter limiter;
  warn_failed(limiter, "multi_stream_ice apply failed", applied);
}

rt::awaitable<void> on(SessionManager manager, In::RecordingStart m) {
  log::info(kTarget, "recording.start signaling", {id("recording_id", m.recording_id), log::unum("segment_ms", m.segment_ms)});
  // Filled by position: the three endpoints are all strings, so swapping two of them would still
  // compile. A missing endpoint becomes an empty string, and from here on the two cannot be told
  // apart.
  StartParams params{m.recording_id,
                     std::move(m.session_id),
                     m.segment_ms,
                     std::move(m.segment_url_endpoint).value_or(std::string()),
                     std::move(m.segment_ack_endpoint).value_or(std::string()),
                     std::move(m.finalize_endpoint).value_or(std::string())};
  auto start = manager.recording->start(std::move(params));
  const Verdict started = co_await std::move(start);
  if (started) co_return;
  // recording_id was copied into params, not moved, so it is still valid here and in the call
  // below.
  log::warn(kTarget, "recording.start rejected", {id("recording_id", m.recording_id), text("reason", started.refusal())});
  // Failed only from Idle or Failed: a running recording is kept.
  auto fail = manager.recording->fail_refused_start(m.recording_id, started.refusal());
  (void)co_await std::move(fail);
}

rt::awaitable<void> on(SessionManager manager, In::RecordingStop m) {
  log::info(kTarget, "recording.stop signaling", {id("recording_id", m.recording_id), optional_reason(m.reason)});
  const Verdict stopped = co_await manager.recording->stop(m.recording_id);
  if (!stopped) {
    log::warn(kTarget, "recording.stop rejected", {id("recording_id", m.recording_id), text("reason", stopped.refusal())});
  }
  // Tried even after a refused stop, so a repeated stop message gives finalize another chance.
  const Refusable<FinalizeSummary> finalized = co_await manager.recording->finalize(m.recording_id);
  if (!finalized) {
    log::debug(kTarget, "recording.finalize deferred (segmenter not drained)",
               {id("recording_id", m.recording_id), text("reason", finalized.refusal())});
  }
}

rt::awaitable<void> on(SessionManager manager, In::RecordingCancelled m) {
  log::info(kTarget, "recording.cancelled signaling", {id("recording_id", m.recording_id), optional_reason(m.reason)});
  // Takes no recording id, unlike the two calls after it: the reset is not tied to the recording
  // named in the message.
  co_await manager.recording->reset_consent();
  (void)co_await manager.recording->stop(m.recording_id);
  (void)co_await manager.recording->finalize(m.recording_id);
}

rt::awaitable<void> on(SessionManager manager, In::RecordingConsentResponse m) {
  log::info(kTarget, "recording.consent",
            {id("recording_id", m.recording_id), text("participant_id", m.participant_id),
             log::display("decision", std::string(consent_decision_display(m.decision)))});
  // Kept for the log line after the await; by then response has been moved away.
  const Uuid recording_id = m.recording_id;
  ConsentResponse response{m.recording_id, std::move(m.participant_id), m.decision, std::move(m.text_version)};
  auto record = manager.recording->record_consent(std::move(response));
  const bool all_in = co_await std::move(record);
  // The answer only feeds the log: the last decision starts nothing from here.
  if (all_in) log::debug(kTarget, "recording.consent: all decisions in", {id("recording_id", recording_id)});
}

// Gives Dispatch an awaitable for kinds outside the list, so both of its branches return the same
// type and the caller can await without a test.
rt::awaitable<void> nothing() { co_return; }

// A compile-time list of message types. has<T> asks about a type and steers Dispatch; contains
// asks about the alternative a message holds at run time.
template <class... K>
struct Kinds {
  template <class T>
  static constexpr bool has = (std::is_same_v<T, K> || ...);

  static bool contains(const SignalingInbound& message) noexcept {
    // std::holds_alternative compiles only for a type that occurs exactly once in the variant, so
    // a listed kind that is dropped from SignalingInbound breaks the build here.
    return (std::holds_alternative<K>(message.value) || ...);
  }
};

using SharedStateKinds =
    Kinds<In::RoomJoined, In::RoomParticipantLeft, In::ScreenShareStart, In::ScreenShareStop, In::ControlRequest,
          In::ControlGrant, In::ControlRevoke, In::MultiStreamOffer, In::MultiStreamAnswer, In::MultiStreamIce,
          In::RecordingStart, In::RecordingStop, In::RecordingCancelled, In::RecordingConsentResponse>;

// Picks the kind's handler; a plain function object (not a coroutine), so it may hold a reference.
struct Dispatch {
  // Refers to the parameter in handle_shared_state_message's coroutine frame, which outlives the
  // visit.
  SessionManager& manager;
  template <class K>
  rt::awaitable<void> operator()(K& message) const {
    // A new kind needs both an `on` overload and an entry in SharedStateKinds. An entry without an
    // overload fails to compile; an overload without an entry compiles, and the message ends in
    // nothing().
    if constexpr (SharedStateKinds::has<K>) {
      // The manager is copied into the handler, the message is moved out of the variant.
      return on(manager, std::move(message));
    } else {
      return nothing();
    }
  }
};

}  // namespace

bool is_shared_state_message(const SignalingInbound& message) noexcept { return SharedStateKinds::contains(message); }

rt::awaitable<void> handle_shared_state_message(SessionManager manager, SignalingInbound message) {
  // The temporary Dispatch dies at the end of this line; the awaitable does not depend on it,
  // because the handlers own their arguments.
  rt::awaitable<void> handle = std::visit(Dispatch{manager}, message.value);
  co_await std::move(handle);
}

// The by-value manager stays in this coroutine's frame until clear has finished.
rt::awaitable<void> clear_session_records(SessionManager manager) { co_await manager.streams->clear(); }

}  // namespace pelmor
