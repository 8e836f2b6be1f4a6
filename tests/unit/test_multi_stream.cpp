#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// One step of a byte-limit case: an operation on the registry and the error text it gives (empty: ok).
struct Op {
  enum Kind { Offer, Answer, Candidate } kind;
  std::string participant;
  std::size_t bytes;  // of the SDP, or of the candidate text
  std::string error;
};

rt::awaitable<std::vector<std::string>> play(MultiStreamRegistry* registry, std::vector<Op> ops) {
  std::vector<std::string> out;
  for (const Op& op : ops) {
    const std::string text(op.bytes, 's');
    Result<void> r = ok();
    if (op.kind == Op::Offer) r = co_await registry->apply_remote_offer(op.participant, text);
    if (op.kind == Op::Answer) r = co_await registry->apply_remote_answer(op.participant, text);
    if (op.kind == Op::Candidate) r = co_await registry->add_remote_candidate(op.participant, candidate(text));
    out.push_back(r.ok() ? std::string() : r.error().display());
  }
  co_return out;
}

// What the server sends is bounded in bytes too, not only in count: ids, SDPs, candidates and the
// whole registry. A refused step changes nothing.
TEST(MultiStreamRegistry, BoundsTheBytesOfIdsSdpsCandidatesAndTheWhole) {
  const std::string longest_id(kMaxStreamIdBytes, 'p');
  const std::string long_id(kMaxStreamIdBytes + 1, 'p');
  const std::string huge_id(1024 * 1024, 'p');
  constexpr std::size_t kSdp = kMaxStreamSdpBytes;
  // The candidate's texts together: "0" of its media id counts too.
  constexpr std::size_t kCand = kMaxStreamCandidateBytes - 1;
  // Participants holding a full offer and answer, then one more that leaves exactly 10 bytes free.
  auto id_of = [](std::size_t i) {
    std::string id = std::to_string(1000 + i);
    id[0] = 'f';
    return id;  // "f000", "f001", ...: 4 bytes each
  };
  const std::size_t fits = kMaxStreamRegistryBytes / (4 + 2 * kSdp);
  std::vector<Op> fill;
  for (std::size_t i = 0; i < fits; ++i) {
    fill.push_back({Op::Offer, id_of(i), kSdp, ""});
    fill.push_back({Op::Answer, id_of(i), kSdp, ""});
  }
  const std::size_t rest = kMaxStreamRegistryBytes - fits * (4 + 2 * kSdp) - 4 - 10;
  ASSERT_LE(rest, 2 * kSdp);
  fill.push_back({Op::Offer, "pad!", std::min(rest, kSdp), ""});
  if (rest > kSdp) fill.push_back({Op::Answer, "pad!", rest - kSdp, ""});
  auto then = [&](std::vector<Op> more) {
    std::vector<Op> all = fill;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::string budget = "byte budget (" + std::to_string(kMaxStreamRegistryBytes) + ") reached";
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::size_t participants;  // afterwards
  };
  const std::vector<Case> cases = {
      {"the longest id, SDP and candidate are kept",
       {{Op::Offer, longest_id, kSdp, ""}, {Op::Answer, longest_id, kSdp, ""}, {Op::Candidate, longest_id, kCand, ""}},
       1},
      {"an id one byte longer is refused by each operation",
       {{Op::Offer, long_id, 1, "internal: apply_remote_offer for " + long_id + ": participant id over 256 bytes"},
        {Op::Answer, long_id, 1, "internal: apply_remote_answer for " + long_id + ": participant id over 256 bytes"},
        {Op::Candidate, long_id, 1,
         "internal: add_remote_candidate for " + long_id + ": participant id over 256 bytes"}},
       0},
      {"a 1 MiB id is cut in the error text",
       {{Op::Offer, huge_id, 1,
         "internal: apply_remote_offer for " + std::string(512, 'p') + "…: participant id over 256 bytes"}},
       0},
      {"an SDP one byte over the limit is refused, the one before stays",
       {{Op::Offer, "p1", 10, ""},
        {Op::Offer, "p1", kSdp + 1, "internal: apply_remote_offer for p1: SDP over 65536 bytes"},
        {Op::Answer, "p2", kSdp + 1, "internal: apply_remote_answer for p2: SDP over 65536 bytes"}},
       1},
      {"a candidate one byte over the limit is refused",
       {{Op::Candidate, "p1", kCand + 1, "internal: add_remote_candidate for p1: candidate over 1024 bytes"}}, 0},
      {"past the byte budget a new participant, a larger SDP and a candidate are refused",
       then({{Op::Offer, "late", kSdp, "internal: apply_remote_offer for late: " + budget},
             {Op::Answer, "f000", kSdp, ""},  // replacing with one as large fits
             {Op::Candidate, "f000", kCand, "internal: add_remote_candidate for f000: " + budget},
             {Op::Candidate, "f000", 9, ""}}),  // what is left still takes a small one
       fits + 1},
      {"a smaller SDP makes room again",
       then({{Op::Offer, "f000", 1, ""}, {Op::Candidate, "f000", kCand, ""}, {Op::Offer, "late", 100, ""}}), fits + 2},
  };
  rt::Runtime runtime(2);
  for (const Case& c : cases) {
    MultiStreamRegistry registry;
    const std::vector<std::string> got = run(runtime, play(&registry, c.ops));
    ASSERT_EQ(got.size(), c.ops.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.ops[i].error) << c.name << ", step " << i;
    EXPECT_EQ(run(runtime, registry.size()), c.participants) << c.name;
    EXPECT_LE(run(runtime, registry.bytes()), kMaxStreamRegistryBytes) << c.name;
    if (c.participants > fits) {
      EXPECT_GE(run(runtime, registry.bytes()), kMaxStreamRegistryBytes - 2 * kSdp) << c.name << ": filled";
    }
  }
  // The one-byte-longer SDP changed nothing: the first offer is still there.
  MultiStreamRegistry registry;
  (void)run(runtime, play(&registry, {{Op::Offer, "p1", 10, ""}, {Op::Offer, "p1", kSdp + 1, "x"}}));
  EXPECT_EQ(run(runtime, registry.find("p1"))->remote_offer->size(), 10u);
  run(runtime, finished(registry.clear()));
  EXPECT_EQ(run(runtime, registry.bytes()), 0u);
}

}  // namespace
}  // namespace pelmor
