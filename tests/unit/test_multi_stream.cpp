#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.hpp"
#include "session/multi_stream.hpp"
#include "support/run_task.hpp"

namespace pelmor {
namespace {

using testing::run;

rt::awaitable<bool> finished(rt::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

IceCandidatePayload candidate(std::string text) {
  return IceCandidatePayload{std::move(text), std::string("0"), std::uint16_t{0}, std::nullopt};
}

std::string failure(const Result<void>& r) { return r.ok() ? std::string("<ok>") : r.error().display(); }

TEST(MultiStreamRegistry, RefusesAnEmptySdpWithoutCreatingARecordAndAcceptsABlank) {
  rt::Runtime runtime(2);
  MultiStreamRegistry registry;
  const Result<void> offer = run(runtime, registry.apply_remote_offer("p1", ""));
  ASSERT_FALSE(offer.ok());
  EXPECT_EQ(offer.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(offer.error().text(), "apply_remote_offer for p1: empty SDP");
  EXPECT_EQ(offer.error().display(), "internal: apply_remote_offer for p1: empty SDP");
  EXPECT_EQ(failure(run(runtime, registry.apply_remote_answer("p1", ""))),
            "internal: apply_remote_answer for p1: empty SDP");
  EXPECT_EQ(run(runtime, registry.size()), 0u);

  EXPECT_TRUE(run(runtime, registry.apply_remote_offer("p1", " ")).ok());
  auto p1 = run(runtime, registry.find("p1"));
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->remote_offer, std::optional<std::string>(" "));
}

TEST(MultiStreamRegistry, KeepsTheLatestOfferAndAnswerAndEveryCandidateInOrder) {
  rt::Runtime runtime(2);
  MultiStreamRegistry registry;
  // A candidate for an unseen participant creates its record; an answer may come before any offer.
  EXPECT_TRUE(run(runtime, registry.add_remote_candidate("p1", candidate("c1"))).ok());
  auto p1 = run(runtime, registry.find("p1"));
  ASSERT_TRUE(p1);
  EXPECT_FALSE(p1->remote_offer);
  EXPECT_FALSE(p1->remote_answer);
  EXPECT_TRUE(run(runtime, registry.apply_remote_answer("p1", "answer-1")).ok());
  EXPECT_TRUE(run(runtime, registry.apply_remote_offer("p1", "offer-1")).ok());
  EXPECT_TRUE(run(runtime, registry.add_remote_candidate("p1", candidate("c2"))).ok());
  EXPECT_TRUE(run(runtime, registry.apply_remote_offer("p1", "offer-2")).ok());
  EXPECT_TRUE(run(runtime, registry.apply_remote_offer("P1", "other")).ok());  // another participant

  p1 = run(runtime, registry.find("p1"));
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->remote_offer, std::optional<std::string>("offer-2"));
  EXPECT_EQ(p1->remote_answer, std::optional<std::string>("answer-1"));
  ASSERT_EQ(p1->candidates.size(), 2u);
  EXPECT_EQ(p1->candidates[0].candidate, "c1");
  EXPECT_EQ(p1->candidates[1].candidate, "c2");
  EXPECT_EQ(p1->candidates[1].sdp_mid, std::optional<std::string>("0"));
  EXPECT_EQ(run(runtime, registry.size()), 2u);
}

rt::awaitable<void> fill(MultiStreamRegistry* registry, std::size_t participants) {
  for (std::size_t i = 0; i < participants; ++i) {
    auto added = co_await registry->apply_remote_offer("p" + std::to_string(i), "sdp");
    EXPECT_TRUE(added.ok()) << i;
  }
}

TEST(MultiStreamRegistry, HoldsAtMost256ParticipantsAnd64CandidatesEach) {
  rt::Runtime runtime(2);
  MultiStreamRegistry registry;
  run(runtime, finished(fill(&registry, kMaxStreamParticipants)));
  EXPECT_EQ(run(runtime, registry.size()), kMaxStreamParticipants);

  // A new participant is refused by each operation, and no record is made.
  EXPECT_EQ(failure(run(runtime, registry.apply_remote_offer("new", "sdp"))),
            "internal: apply_remote_offer for new: participant limit (256) reached");
  EXPECT_EQ(failure(run(runtime, registry.apply_remote_answer("new", "sdp"))),
            "internal: apply_remote_answer for new: participant limit (256) reached");
  EXPECT_EQ(failure(run(runtime, registry.add_remote_candidate("new", candidate("c")))),
            "internal: add_remote_candidate for new: participant limit (256) reached");
  EXPECT_FALSE(run(runtime, registry.find("new")));
  EXPECT_EQ(run(runtime, registry.size()), kMaxStreamParticipants);

  // Participants already recorded go on.
  EXPECT_TRUE(run(runtime, registry.apply_remote_answer("p0", "answer")).ok());
  for (std::size_t i = 0; i < kMaxStreamCandidates; ++i) {
    ASSERT_TRUE(run(runtime, registry.add_remote_candidate("p0", candidate("c" + std::to_string(i)))).ok()) << i;
  }
  EXPECT_EQ(failure(run(runtime, registry.add_remote_candidate("p0", candidate("one too many")))),
            "internal: add_remote_candidate for p0: candidate limit (64) reached");
  auto p0 = run(runtime, registry.find("p0"));
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->candidates.size(), kMaxStreamCandidates);
  EXPECT_EQ(p0->candidates.back().candidate, "c63");
  // The offer and answer of a full participant can still be replaced.
  EXPECT_TRUE(run(runtime, registry.apply_remote_offer("p0", "offer-2")).ok());

  // Cleared (a session's end): room for everyone again.
  run(runtime, finished(registry.clear()));
  EXPECT_EQ(run(runtime, registry.size()), 0u);
  EXPECT_TRUE(run(runtime, registry.apply_remote_offer("new", "sdp")).ok());
}

}  // namespace
}  // namespace pelmor
