// The effects of the room, control, multi-stream and recording messages on the session manager's
// shared members: frames read by the real signaling reader, applied to a real manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands_recording.hpp"
#include "logging/log.hpp"
#include "session/inbound_effects.hpp"
#include "session/multi_stream.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using testing::run;

// Runs JSON frames through the signaling reader and applies them in order to a session manager,
// then compares the log lines, the recording state as JSON and the stream records with what is
// expected. A fixture object holds the manager and the runtime, so state builds up across the
// apply calls of one test but not between tests. Later steps therefore depend on the earlier ones
// in the same test. Log text is captured from stdout around each batch of frames.
const std::string kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kB = "00000000-0000-4000-8000-00000000000b";

// Applies the frames one after another and stops with false at the first that cannot be read,
// leaving the rest unapplied. The checks use EXPECT because gtest's ASSERT macros expand to a
// plain return, which a coroutine does not allow.
rt::awaitable<bool> feed(SessionManager manager, std::vector<std::string> frames) {
  for (const std::string& f : frames) {
    auto message = read_signaling_inbound(f);
    EXPECT_TRUE(message.ok()) << f << ": " << (message.ok() ? "" : message.error().display());
    if (!message) co_return false;
    EXPECT_TRUE(is_shared_state_message(*message)) << f;
    auto handle = handle_shared_state_message(manager, std::move(message).value());
    // Awaiting here finishes one frame's effects before the next is read, so the tests can rely on
    // frame order.
    co_await std::move(handle);
  }
  co_return true;
}

// The length is written as given, even when it is outside the accepted band. The reader lets such
// a frame through and the refusal comes later, from the recording.
std::string recording_start(const std::string& id, int segment_ms) {
  return R"({"type":"recording_start","recordingId":")" + id + R"(","sessionId":"S1","segmentMs":)" +
         std::to_string(segment_ms) + "}";
}
// The arguments are spliced in without JSON escaping, so they must not contain quotes or
// backslashes.
std::string consent(const std::string& id, const std::string& participant, const std::string& decision) {
  return R"({"type":"recording_consent_response","recordingId":")" + id + R"(","participantId":")" + participant +
         R"(","decision":")" + decision + R"("})";
}
// Token, participant and fencing version are fixed, so two grants for the same share differ in
// their sequence number alone.
std::string grant(const std::string& share, int seq) {
  return R"({"type":"control_grant","screenShareId":")" + share +
         R"(","participantId":"p1","fenceToken":"t","fencingVersion":2,"sequenceNo":)" + std::to_string(seq) +
         R"(,"ttlSeconds":30})";
}

class InboundEffects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("PELMOR_LOG", "pelmor_agent::session::manager=debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    // The environment is set before this call. The DEBUG lines matched below need the manager's
    // target at debug, and colour codes could split the text being searched for.
    log::install();
  }

  // Feeds frames and returns what was logged meanwhile.
  std::string apply(std::vector<std::string> frames) {
    ::testing::internal::CaptureStdout();
    const bool fed = run(runtime, feed(manager, std::move(frames)));
    // The capture ends before the result is checked, because gtest allows one stdout capture at a
    // time and the next apply starts another.
    std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fed);
    return logs;
  }
  // Rendering the snapshot as JSON lets one string comparison cover the kind, the recording id and
  // the failure reason, and also shows that no extra field is present.
  std::string state() { return recording_status_json(run(runtime, manager.recording->snapshot())); }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the manager.
  rt::Runtime runtime{2};
  SessionManager manager;
};

bool has(const std::string& logs, const std::string& line) { return logs.find(line) != std::string::npos; }

// Takes one recording slot through Starting, Idle, Failed and Starting again. A refused start
// turns into Failed from Idle or Failed, while a recording that is already Starting keeps its id
// and state.
TEST_F(InboundEffects, RecordingStartRefusalsNeverFailARunningRecording) {
  std::string logs = apply({recording_start(kA, 30000)});
  EXPECT_EQ(state(), R"({"kind":"starting","recording_id":")" + kA + R"("})");
  EXPECT_TRUE(has(logs, "INFO recording.start signaling recording_id=" + kA + " segment_ms=30000")) << logs;

  // A repeat (and a bad band) while Starting: refused, logged, and the recording is kept.
  logs = apply({recording_start(kB, 30000), recording_start(kB, 10)});
  EXPECT_EQ(state(), R"({"kind":"starting","recording_id":")" + kA + R"("})");
  EXPECT_TRUE(has(logs, "WARN recording.start rejected recording_id=" + kB +
                            " reason=recording.start rejected: cannot transition from Starting to Starting"))
      << logs;
  // This frame breaks two rules at once, since 10 is below 5000 and a recording is already
  // Starting. The reason names the band, so the band is checked ahead of the transition.
  EXPECT_TRUE(has(logs, "reason=segment_ms 10 outside accepted band [5000,120000]")) << logs;

  // Stop and finalize; a second stop then finds nothing to stop and finalize refuses.
  logs = apply({R"({"type":"recording_stop","recordingId":")" + kA + R"(","reason":"done"})"});
  // A single stop frame goes all the way to Idle, because its handling both stops and finalizes
  // the recording.
  EXPECT_EQ(state(), R"({"kind":"idle"})");
  EXPECT_TRUE(has(logs, "INFO recording.stop signaling recording_id=" + kA + " reason=Some(\"done\")")) << logs;
  logs = apply({R"({"type":"recording_stop","recordingId":")" + kA + R"("})"});
  EXPECT_TRUE(has(logs, "reason=None")) << logs;
  // Finalizing from Idle is refused, but the line is a DEBUG about deferral and not a warning, so
  // a repeated stop does not count as an error.
  EXPECT_TRUE(has(logs, "DEBUG recording.finalize deferred (segmenter not drained) recording_id=" + kA +
                            " reason=finalize(" + kA + ") rejected from Idle"))
      << logs;

  // A bad band from Idle fails the recording, with the refusal as its reason; Failed may be replaced.
  apply({recording_start(kB, 4999)});
  // 4999 is one below the lower bound. With no recording running to protect, the refused id itself
  // becomes the failed recording.
  EXPECT_EQ(state(), R"({"kind":"failed","recording_id":")" + kB +
                         R"(","reason":"segment_ms 4999 outside accepted band [5000,120000]"})");
  apply({recording_start(kA, 120001)});
  // 120001 is one above the upper bound. The failed record now carries kA, so a new refusal
  // replaces the id and the reason of the previous one.
  EXPECT_EQ(state(), R"({"kind":"failed","recording_id":")" + kA +
                         R"(","reason":"segment_ms 120001 outside accepted band [5000,120000]"})");
  // 5000 is the lower bound itself, which makes the band inclusive at that end.
  apply({recording_start(kA, 5000)});  // accepted from Failed
  EXPECT_EQ(state(), R"({"kind":"starting","recording_id":")" + kA + R"("})");

  // A stop for another recording is refused (WARN) and finalize is still tried.
  logs = apply({R"({"type":"recording_stop","recordingId":")" + kB + R"("})"});
  EXPECT_TRUE(has(logs, "WARN recording.stop rejected recording_id=" + kB + " reason=stop(" + kB +
                            ") rejected from Starting"))
      << logs;
  EXPECT_TRUE(has(logs, "reason=finalize(" + kB + ") rejected from Starting")) << logs;
  // Both the stop and the finalize named kB, so neither touches the running kA.
  EXPECT_EQ(state(), R"({"kind":"starting","recording_id":")" + kA + R"("})");
}

TEST_F(InboundEffects, ConsentAndCancellation) {
  apply({recording_start(kA, 30000)});
  // The batch holds a pending answer, a consent, and a rejection that names a recording other than
  // the running one.
  std::string logs = apply({consent(kA, "p2", "PENDING"), consent(kA, "p1", "CONSENTED"), consent(kB, "p3", "REJECTED")});
  EXPECT_TRUE(has(logs, "INFO recording.consent recording_id=" + kA + " participant_id=p1 decision=Consented")) << logs;
  EXPECT_TRUE(has(logs, "decision=Pending")) << logs;
  // p2 is still pending, so the completion line must not appear yet.
  EXPECT_FALSE(has(logs, "all decisions in")) << logs;
  auto summary = run(runtime, manager.recording->consent_summary());
  // The rejected count is 0 although p3 sent a rejection: that answer was for kB and is not
  // counted towards kA.
  EXPECT_EQ(consent_summary_json(summary), R"({"recordingId":")" + kA + R"(","pending":1,"consented":1,"rejected":0})");

  // The new answer replaces p2's pending one. A rejection is a decision too, so nothing is pending
  // any more and the completion line is logged.
  logs = apply({consent(kA, "p2", "REJECTED")});
  EXPECT_TRUE(has(logs, "DEBUG recording.consent: all decisions in recording_id=" + kA)) << logs;

  // Cancelled: the consent is reset and the recording stopped and finalised, without refusal logs.
  logs = apply({R"({"type":"recording_cancelled","recordingId":")" + kA + R"(","reason":"user"})",
                R"({"type":"recording_cancelled","recordingId":")" + kA + R"("})"});
  EXPECT_TRUE(has(logs, "INFO recording.cancelled signaling recording_id=" + kA + " reason=Some(\"user\")")) << logs;
  // The second cancellation arrives when the recording is already Idle. A plain stop would log the
  // deferred finalize there, whereas a cancellation stays silent about it.
  EXPECT_FALSE(has(logs, "rejected")) << logs;
  EXPECT_FALSE(has(logs, "deferred")) << logs;
  EXPECT_EQ(state(), R"({"kind":"idle"})");
  summary = run(runtime, manager.recording->consent_summary());
  // The summary loses its recording id as well as its counts, so old answers cannot be taken for
  // those of a later recording.
  EXPECT_EQ(consent_summary_json(summary), R"({"recordingId":null,"pending":0,"consented":0,"rejected":0})");
}

// The watermark is the highest sequence number accepted so far for a screen share. A grant has to
// exceed it, and forgetting the share lets numbering start low again.
TEST_F(InboundEffects, ControlGrantsAndTheirWatermarks) {
  std::string logs = apply({grant("s1", 5)});
  EXPECT_TRUE(has(logs, "INFO control grant received screen_share_id=s1 participant_id=p1 fencing_version=2 "
                        "sequence_no=5 ttl_seconds=30"))
      << logs;
  EXPECT_TRUE(has(logs, "DEBUG control_grant accepted (watermark advanced) screen_share_id=s1 participant_id=p1")) << logs;

  // The number equals the watermark of 5 and is refused, so a replayed grant does not pass.
  logs = apply({grant("s1", 5)});
  EXPECT_TRUE(has(logs, "WARN control_grant rejected: stale sequence_no screen_share_id=s1 participant_id=p1 "
                        "sequence_no=5"))
      << logs;

  // A revoke and a screen-share stop each forget the screen share.
  logs = apply({R"({"type":"control_revoke","screenShareId":"s1","reason":"r"})", grant("s1", 1),
                R"({"type":"screen_share_stop","roomId":"room","screenShareId":"s1","reason":"ended"})", grant("s1", 1)});
  EXPECT_TRUE(has(logs, "INFO control revoked screen_share_id=s1 reason=r")) << logs;
  EXPECT_TRUE(has(logs, "INFO screen share stopped room_id=room screen_share_id=s1 reason=ended")) << logs;
  // The first grant with number 1 would be stale against the watermark of 5, and the second
  // against the 1 just accepted. Both pass only if the revoke and the share stop each dropped the
  // entry.
  EXPECT_FALSE(has(logs, "stale")) << logs;

  logs = apply({R"({"type":"room_joined","roomId":"room","participantId":"p9"})",
                R"({"type":"room_participant_left","roomId":"room","participantId":"p9"})",
                R"({"type":"screen_share_start","roomId":"room","screenShareId":"s2","participantId":"p9"})",
                R"({"type":"control_request","screenShareId":"s2","requesterParticipantId":"p8"})"});
  EXPECT_TRUE(has(logs, "INFO joined meeting room room_id=room participant_id=p9")) << logs;
  EXPECT_TRUE(has(logs, "INFO participant left room room_id=room participant_id=p9")) << logs;
  EXPECT_TRUE(has(logs, "INFO screen share started room_id=room screen_share_id=s2 participant_id=p9")) << logs;
  EXPECT_TRUE(has(logs, "INFO control requested screen_share_id=s2 requester_participant_id=p8")) << logs;
}

TEST_F(InboundEffects, MultiStreamMessagesAreRecordedAndClearedAtTheSessionsEnd) {
  // The offer's SDP is empty and the answer's is a single space. Emptiness is what gets refused,
  // so the space is stored as it stands.
  std::string logs = apply({R"({"type":"multi_stream_offer","roomId":"room","participantId":"p1","sdp":""})",
                            R"({"type":"multi_stream_answer","roomId":"room","participantId":"p1","sdp":" "})",
                            R"({"type":"multi_stream_ice","roomId":"room","participantId":"p2",)"
                            R"("candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0"}})"});
  EXPECT_TRUE(has(logs, "INFO multi_stream_offer received room_id=room participant_id=p1")) << logs;
  EXPECT_TRUE(has(logs, "WARN multi_stream_offer apply failed error=internal: apply_remote_offer for p1: empty SDP"))
      << logs;
  EXPECT_TRUE(has(logs, "INFO multi_stream_answer received room_id=room participant_id=p1")) << logs;
  EXPECT_TRUE(has(logs, "DEBUG multi_stream_ice received room_id=room participant_id=p2")) << logs;
  EXPECT_FALSE(has(logs, "apply failed error=internal: apply_remote_answer")) << logs;

  auto p1 = run(runtime, manager.streams->find("p1"));
  ASSERT_TRUE(p1);
  // The refused offer leaves this field unset, while the answer that followed for the same
  // participant was still recorded.
  EXPECT_FALSE(p1->remote_offer);
  EXPECT_EQ(p1->remote_answer, std::optional<std::string>(" "));
  auto p2 = run(runtime, manager.streams->find("p2"));
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->candidates.size(), 1u);

  // Past the caps: refused with the WARN, the session goes on.
  std::vector<std::string> many;
  // 65 is one more than the limit: c0 to c63 fill the 64 places and c64 is refused. The frames
  // still count as fed, since a refusal is logged and does not end the batch.
  for (int i = 0; i < 65; ++i) {
    many.push_back(R"({"type":"multi_stream_ice","roomId":"room","participantId":"p3","candidate":{"candidate":"c)" +
                   std::to_string(i) + R"("}})");
  }
  logs = apply(many);
  EXPECT_TRUE(has(logs, "WARN multi_stream_ice apply failed error=internal: add_remote_candidate for p3: "
                        "candidate limit (64) reached"))
      << logs;

  // Control-grant watermarks outlive the session; the registry does not.
  apply({grant("s1", 7)});
  // The manager is a parameter and not a capture. A coroutine copies its parameters into its
  // frame, while captures stay in the lambda object, which may be gone when the coroutine resumes.
  run(runtime, [](SessionManager m) -> rt::awaitable<bool> {
    co_await clear_session_records(m);
    co_return true;
  }(manager));
  EXPECT_EQ(run(runtime, manager.streams->size()), 0u);
  // The repeated 7 equals the watermark set before the session's records were cleared, so being
  // refused proves that the watermark survived.
  logs = apply({grant("s1", 7)});
  EXPECT_TRUE(has(logs, "control_grant rejected: stale sequence_no")) << logs;
}

std::size_t count(const std::string& logs, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = logs.find(needle); at != std::string::npos; at = logs.find(needle, at + 1)) ++n;
  return n;
}

// What a hostile server sends costs the log a bounded amount: ids are cut to about 512 bytes on a
// character boundary, refusals past a bound are a few lines a minute, and the session goes on.
TEST_F(InboundEffects, ServerTextIsCutAndRefusalsAreRateLimited) {
  std::string big;
  while (big.size() < 1024 * 1024) big += "ü";
  std::string logs = apply({R"({"type":"room_joined","roomId":")" + big + R"(","participantId":"p-)" + big + R"("})"});
  const auto line_at = logs.find("INFO joined meeting room");
  ASSERT_NE(line_at, std::string::npos) << logs.substr(0, 2000);
  const std::string line = logs.substr(line_at, logs.find('\n', line_at) - line_at);
  EXPECT_LT(line.size(), 1200u);
  EXPECT_TRUE(has(line, "room_id=" + big.substr(0, 512) + "… participant_id=p-" + big.substr(0, 510) + "…")) << line;

  // A control grant with a screen-share id over the bound is refused and not kept.
  logs = apply({grant(std::string(300, 's'), 1), grant(big, 1)});
  EXPECT_EQ(count(logs, "WARN control_grant refused reason=screen-share id over 256 bytes"), 2u) << logs.substr(0, 3000);
  EXPECT_TRUE(has(logs, "screen_share_id_len=300")) << logs.substr(0, 3000);
  EXPECT_TRUE(has(logs, "screen_share_id_len=" + std::to_string(big.size()))) << logs.substr(0, 3000);
  EXPECT_EQ(run(runtime, manager.grant_tracker->size()), 0u);

  // Twenty oversized answers: five WARN lines, the rest held back.
  std::vector<std::string> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(R"({"type":"multi_stream_answer","roomId":"r","participantId":"p","sdp":")" +
                      std::string(kMaxStreamSdpBytes + 1, 'v') + R"("})");
  }
  logs = apply(answers);
  EXPECT_EQ(count(logs, "WARN multi_stream_answer apply failed error=internal: apply_remote_answer for p: SDP over "
                        "65536 bytes"),
            5u)
      << logs.substr(0, 3000);
  EXPECT_EQ(count(logs, "INFO multi_stream_answer received"), 20u);
  EXPECT_FALSE(run(runtime, manager.streams->find("p")));
}

// These frames can be read, but their kinds are not the shared-state handler's to apply. The
// predicate has to say so, because feed checks it before handing a message over.
TEST_F(InboundEffects, OnlyTheSharedStateKindsAreTakenHere) {
  for (const char* frame : {R"({"type":"bye","sessionId":"S1","from":"viewer"})",
                            R"({"type":"offer","sessionId":"S1","sdp":"v=0","from":"viewer"})",
                            R"({"type":"peer_ready","sessionId":"S1","peer":"viewer"})"}) {
    auto message = read_signaling_inbound(frame);
    ASSERT_TRUE(message.ok()) << frame << ": " << message.error().display();
    EXPECT_FALSE(is_shared_state_message(*message)) << frame;
  }
}

}  // namespace
}  // namespace pelmor
