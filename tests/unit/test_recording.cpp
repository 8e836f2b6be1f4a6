/*
 * Checks the recording state machine, the tracking of participants' consent, and the reading of
 * the JSON records that feed both. State machine cases are lists of steps played in order on a
 * fresh manager, with each answer turned into text and the final state compared as text too.
 * Consent is tested first on a tracker alone and then through the manager, where a successful
 * start binds the tracker to the new recording. Helper coroutines take a pointer to the manager,
 * which has to outlive the run() call that drives them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "recording/manager.hpp"
#include "runtime/runtime.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using testing::run;

const Uuid kA = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
// A second valid id, used wherever a step must refer to a recording other than the current one.
const Uuid kB = *Uuid::parse("00000000-0000-4000-8000-00000000000b");

// Only the id and the segment length vary between tests; the remaining fields are fixed filler.
StartParams params(Uuid id, std::uint32_t segment_ms) {
  return StartParams{id, "session-1", segment_ms, "https://x/seg", "https://x/ack", "https://x/fin"};
}

ConsentResponse consent(Uuid id, std::string participant, ConsentDecision decision) {
  return ConsentResponse{id, std::move(participant), decision, std::nullopt};
}

// One step of the state machine, written as the text the step answers with ("ok" when accepted).
struct Step {
  enum Op { Start, Stop, Finalize, FailStart } op;
  Uuid id;
  // Inside the accepted band of 5000 to 120000, so cases about the state can leave it out.
  std::uint32_t segment_ms = 30000;
};

// Performs one step and turns its outcome into text: "ok", the refusal, or for finalize a summary
// with the id, total bytes, duration and segment count. The step is taken by value, so the
// coroutine keeps its own copy while it is suspended.
rt::awaitable<std::string> apply(RecordingManager* m, Step s) {
  switch (s.op) {
    case Step::Start: {
      auto v = co_await m->start(params(s.id, s.segment_ms));
      co_return v ? std::string("ok") : v.refusal();
    }
    case Step::Stop: {
      auto v = co_await m->stop(s.id);
      co_return v ? std::string("ok") : v.refusal();
    }
    case Step::Finalize: {
      auto v = co_await m->finalize(s.id);
      if (!v) co_return v.refusal();
      const FinalizeSummary& f = v.value();
      co_return "summary " + f.recording_id.to_string() + " " + std::to_string(f.total_bytes) + " " +
          std::to_string(f.duration_ms) + " " + std::to_string(f.segment_count);
    }
    case Step::FailStart: {
      // True means the Failed state was written; false means the manager kept the state it had.
      const bool written = co_await m->fail_refused_start(s.id, "refused");
      co_return written ? std::string("failed written") : std::string("kept");
    }
  }
  co_return "";
}

// Awaits each step before beginning the next, so the answers line up with the steps by position.
// The list is taken by value because the loop holds references into it across suspensions.
rt::awaitable<std::vector<std::string>> play(RecordingManager* m, std::vector<Step> steps) {
  std::vector<std::string> out;
  for (const Step& s : steps) out.push_back(co_await apply(m, s));
  co_return out;
}

// Describes the state as its name, then the recording id and the reason where the state has them:
// "Idle", "Starting <id>" or "Failed <id> (refused)".
std::string state_of(rt::Runtime& runtime, RecordingManager& m) {
  const RecordingState s = run(runtime, m.state());
  std::string out(recording_state_name(s));
  std::visit(
      [&](const auto& v) {
        // Decided at compile time for each alternative, so a state without an id or a reason
        // compiles and adds nothing.
        if constexpr (requires { v.recording_id; }) out += " " + v.recording_id.to_string();
        if constexpr (requires { v.reason; }) out += " (" + v.reason + ")";
      },
      s.value);
  return out;
}

TEST(RecordingManager, TransitionsAndRefusalTexts) {
  const std::string a = kA.to_string();
  const std::string b = kB.to_string();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> answers;
    std::string final_state;
  };
  // Taken together, the cases give these rules. Start is refused while Starting or Stopping and
  // accepted from Idle or Failed. Stop is refused for another id while Starting, and is an
  // accepted no-op in Idle, Stopping and Failed. Finalize needs Stopping and the matching id, and
  // leads back to Idle. A refused start writes Failed over Idle or an earlier Failed, but never
  // disturbs a recording that is Starting or Stopping.
  const std::vector<Case> cases = {
      {"segment band edges",
       {{Step::Start, kA, 4999}, {Step::Start, kA, 120001}, {Step::Start, kA, 5000}},
       {"segment_ms 4999 outside accepted band [5000,120000]", "segment_ms 120001 outside accepted band [5000,120000]",
        "ok"},
       "Starting " + a},
      {"upper edge accepted", {{Step::Start, kA, 120000}}, {"ok"}, "Starting " + a},
      {"the band is checked before the state",
       {{Step::Start, kA, 30000}, {Step::Start, kB, 0}},
       {"ok", "segment_ms 0 outside accepted band [5000,120000]"},
       "Starting " + a},
      {"start while Starting",
       {{Step::Start, kA}, {Step::Start, kB}},
       {"ok", "recording.start rejected: cannot transition from Starting to Starting"},
       "Starting " + a},
      {"start while Stopping",
       {{Step::Start, kA}, {Step::Stop, kA}, {Step::Start, kB}},
       {"ok", "ok", "recording.start rejected: cannot transition from Stopping to Starting"},
       "Stopping " + a},
      {"stop then finalize",
       {{Step::Start, kA}, {Step::Stop, kA}, {Step::Finalize, kA}},
       {"ok", "ok", "summary " + a + " 0 0 0"},
       "Idle"},
      {"stop and finalize in Idle",
       {{Step::Stop, kA}, {Step::Finalize, kA}},
       {"ok", "finalize(" + a + ") rejected from Idle"},
       "Idle"},
      {"stop of another id while Starting",
       {{Step::Start, kA}, {Step::Stop, kB}, {Step::Finalize, kA}},
       {"ok", "stop(" + b + ") rejected from Starting", "finalize(" + a + ") rejected from Starting"},
       "Starting " + a},
      {"finalize of another id while Stopping, stop again is a no-op",
       {{Step::Start, kA}, {Step::Stop, kA}, {Step::Finalize, kB}, {Step::Stop, kB}},
       {"ok", "ok", "finalize(" + b + ") rejected from Stopping", "ok"},
       "Stopping " + a},
      {"a refused start fails Idle; start from Failed is accepted",
       {{Step::FailStart, kB}, {Step::Stop, kA}, {Step::Finalize, kB}, {Step::Start, kA}},
       {"failed written", "ok", "finalize(" + b + ") rejected from Failed", "ok"},
       "Starting " + a},
      {"a refused start keeps Starting",
       {{Step::Start, kA}, {Step::FailStart, kB}},
       {"ok", "kept"},
       "Starting " + a},
      {"a refused start keeps Stopping",
       {{Step::Start, kA}, {Step::Stop, kA}, {Step::FailStart, kA}},
       {"ok", "ok", "kept"},
       "Stopping " + a},
      {"a refused start replaces Failed",
       {{Step::FailStart, kA}, {Step::FailStart, kB}},
       {"failed written", "failed written"},
       "Failed " + b + " (refused)"},
  };
  rt::Runtime runtime(2);
  for (const Case& c : cases) {
    // A new manager for each case, so every list of steps begins in Idle and no case depends on
    // the one before.
    RecordingManager m;
    EXPECT_EQ(run(runtime, play(&m, c.steps)), c.answers) << c.name;
    EXPECT_EQ(state_of(runtime, m), c.final_state) << c.name;
  }
}

// The status is built from a state value alone, with no manager needed. The variant index is
// compared because std::get below picks its alternative by the same number, and the ASSERT lines
// stop the test before a wrong index would make it throw.
TEST(RecordingManager, StatusSnapshots) {
  const Uuid id = kA;
  auto kind = [](const RecordingStatus& s) { return s.value.index(); };
  EXPECT_EQ(kind(RecordingManager::status(RecordingState{})), 0u);
  const RecordingStatus starting = RecordingManager::status(RecordingState{RecordingState::Starting{id}});
  ASSERT_EQ(kind(starting), 1u);
  EXPECT_EQ(std::get<1>(starting.value).recording_id, id);
  const RecordingStatus failed = RecordingManager::status(RecordingState{RecordingState::Failed{"why", id}});
  ASSERT_EQ(kind(failed), 3u);
  EXPECT_EQ(std::get<3>(failed.value).reason, "why");
  EXPECT_EQ(std::get<3>(failed.value).recording_id, id);
}

// The tracker knows just the participants it has an answer from, so "all decided" means at least
// one entry and none of them Pending. A rejection counts as a decision.
TEST(ConsentTracker, CountsDecisionsAndKnowsWhenAllAreIn) {
  ConsentTracker t;
  EXPECT_FALSE(t.all_decided());  // nobody answered
  t.record(consent(kA, "p1", ConsentDecision::Consented));
  EXPECT_EQ(t.recording_id(), std::optional<Uuid>(kA));  // an unbound tracker binds to the first answer
  // One participant has answered and has decided, which is enough.
  EXPECT_TRUE(t.all_decided());
  t.record(consent(kA, "p2", ConsentDecision::Pending));
  t.record(consent(kA, "p3", ConsentDecision::Consented));
  EXPECT_FALSE(t.all_decided());
  t.record(consent(kA, "p2", ConsentDecision::Rejected));  // the later answer replaces the earlier
  EXPECT_TRUE(t.all_decided());
  // By now p1 and p3 have consented and p2 has gone from Pending to Rejected: 0 pending, 2
  // consented, 1 rejected. Had the later answer been added beside the earlier one, pending would
  // be 1.
  const ConsentCounts c = t.counts();
  EXPECT_EQ(c.pending, 0u);
  EXPECT_EQ(c.consented, 2u);
  EXPECT_EQ(c.rejected, 1u);
  t.record(consent(kA, "P2", ConsentDecision::Pending));  // ids differ by letter case
  // "P2" is a new participant, not another answer from p2, so it adds a pending entry.
  EXPECT_EQ(t.counts().pending, 1u);
  t.reset();
  // Reset drops the binding along with the decisions, so the tracker is unbound again and nobody
  // counts as having answered.
  EXPECT_FALSE(t.recording_id());
  EXPECT_FALSE(t.all_decided());
}

// The first answer binds the manager's tracker to kA, so the second, for kB, belongs to another
// recording and must not reach the counts.
rt::awaitable<RecordingManager::ConsentSummary> consent_steps(RecordingManager* m) {
  (void)co_await m->record_consent(consent(kA, "p1", ConsentDecision::Consented));
  (void)co_await m->record_consent(consent(kB, "p2", ConsentDecision::Rejected));  // dropped
  co_return co_await m->consent_summary();
}

// The summary is read after the start has been accepted, so it shows what the start did to the
// tracker.
rt::awaitable<RecordingManager::ConsentSummary> start_then_summary(RecordingManager* m, Uuid id) {
  auto v = co_await m->start(params(id, 5000));
  EXPECT_TRUE(v.ok());
  co_return co_await m->consent_summary();
}

// Returns what the last record_consent reported, which tells whether everyone known by then has
// decided; the earlier results are overwritten. An empty list gives false.
rt::awaitable<bool> all_in_after(RecordingManager* m, std::vector<ConsentResponse> responses) {
  bool all = false;
  for (auto& r : responses) all = co_await m->record_consent(r);
  co_return all;
}

TEST(RecordingManager, BindsTheTrackerAndDropsAnotherRecordingsConsent) {
  // Only these two targets pass at these levels: a line seen proves its target.
  ::setenv("PELMOR_LOG", "warn,pelmor_agent::recording=info,pelmor_agent::recording::consent_tracker=debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  log::install();
  rt::Runtime runtime(2);
  RecordingManager m;

  ::testing::internal::CaptureStdout();
  // The log is captured around this run alone, so the lines searched below come from these two
  // answers.
  const auto summary = run(runtime, consent_steps(&m));
  const std::string logs = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(summary.recording_id, std::optional<Uuid>(kA));
  EXPECT_EQ(summary.counts.consented, 1u);
  EXPECT_EQ(summary.counts.rejected, 0u);
  EXPECT_NE(logs.find("consent.record dropped: recording_id mismatch"), std::string::npos) << logs;
  // The line names both ids: the one the tracker is bound to and the one that was turned away.
  EXPECT_NE(logs.find("expected=" + kA.to_string()), std::string::npos) << logs;
  EXPECT_NE(logs.find("got=" + kB.to_string()), std::string::npos) << logs;

  // A successful start rebinds the tracker and clears its decisions, and says so at INFO.
  ::testing::internal::CaptureStdout();
  // The same manager is used again, still bound to kA and holding p1's consent. The new id and the
  // zero count below therefore come from the start, not from a fresh tracker.
  const auto after_start = run(runtime, start_then_summary(&m, kB));
  const std::string start_logs = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(after_start.recording_id, std::optional<Uuid>(kB));
  EXPECT_EQ(after_start.counts.consented, 0u);
  EXPECT_NE(start_logs.find("recording.start accepted"), std::string::npos) << start_logs;
  EXPECT_NE(start_logs.find("recording_id=" + kB.to_string()), std::string::npos) << start_logs;
  EXPECT_NE(start_logs.find("segment_ms=5000"), std::string::npos) << start_logs;

  // The tracker is bound to kB by now, so this answer is recorded. Its decision is Pending, which
  // keeps the result false.
  EXPECT_FALSE(run(runtime, all_in_after(&m, {consent(kB, "p1", ConsentDecision::Pending)})));
  // The answer of p1 replaces the Pending one recorded just above and p2 rejects, so nobody is
  // left undecided.
  EXPECT_TRUE(run(runtime, all_in_after(&m, {consent(kB, "p1", ConsentDecision::Consented),
                                             consent(kB, "p2", ConsentDecision::Rejected)})));
}

TEST(RecordingRecords, ReadByTheStrictRules) {
  // The id is in upper case and must still equal kA, which was parsed from lower case. The unknown
  // field "extra" is ignored.
  auto start = json::read<StartParams>(
      R"({"recordingId":"67E55044-10B1-426F-9247-BB680E5FE0C8","sessionId":"s","segmentMs":5000,)"
      R"("segmentUrlEndpoint":"u","segmentAckEndpoint":"a","finalizeEndpoint":"f","extra":[1]})");
  ASSERT_TRUE(start.ok()) << start.error().display();
  EXPECT_EQ(start->recording_id, kA);
  EXPECT_EQ(start->segment_ms, 5000u);

  // A record may also come as an array, with the values matched by position in the order of the
  // fields.
  auto array_form = json::read<StartParams>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","s",5000,"u","a","f"])");
  EXPECT_TRUE(array_form.ok());

  struct Bad {
    const char* text;
    const char* message;
  };
  // The last two rows lack other fields as well, yet the malformed id and the repeated key are
  // what gets reported: those errors end the reading before missing fields are looked for.
  const Bad bad_starts[] = {
      {R"({"recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":5000,)"
       R"("segmentAckEndpoint":"a","finalizeEndpoint":"f"})",
       "missing field `segmentUrlEndpoint`"},
      {R"({"recordingId":"nope","sessionId":"s"})", "expected UUID"},
      {R"({"sessionId":"s","sessionId":"t"})", "duplicate field `sessionId`"},
  };
  for (const Bad& b : bad_starts) {
    auto r = json::read<StartParams>(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().display().find(b.message), std::string::npos) << r.error().display();
  }

  // A decision may be a plain string or, as here, an object with the variant's name as its single
  // key and null as the value.
  auto response = json::read<ConsentResponse>(
      R"({"recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":{"REJECTED":null}})");
  ASSERT_TRUE(response.ok()) << response.error().display();
  EXPECT_EQ(response->decision, ConsentDecision::Rejected);
  // The text version is optional: when the field is absent it stays empty and the record is still
  // read.
  EXPECT_FALSE(response->text_version);

  // Variant names are matched by letter case, so "consented" is unknown, and the message lists the
  // accepted spellings.
  auto unknown = json::read<ConsentResponse>(
      R"({"recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":"consented"})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().display().find(
                "unknown variant `consented`, expected one of `PENDING`, `CONSENTED`, `REJECTED`"),
            std::string::npos)
      << unknown.error().display();
}

}  // namespace
}  // namespace pelmor
