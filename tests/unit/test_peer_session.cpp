/*
 * Runs a peer session with no viewer on the other end and checks its answers, candidates, sends
 * and shutdown. The fixture creates a session and its event queue on a two-thread runtime; each
 * test drives the session's coroutines to completion with run() and reads events as futures, so
 * that a silent queue shows up as a timeout and not as a hang. An offer has to be accepted before
 * remote candidates are, and closing the session is what ends the queue.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>

#include "logging/log.hpp"
#include "session/peer.hpp"
#include "support/run_task.hpp"
#include "support/sdp_offers.hpp"

namespace pelmor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::chromium_offer;
using testing::video_offer;

// ---- the session without a viewer ------------------------------------------------------------

using testing::run;

// Waits for a future for a limited time and gives nullopt when the limit passes. For next_event()
// the result is therefore two optionals deep: an empty outer one means nothing came in time, an
// empty inner one means the queue has ended. A future that was ready is used up by get() and can't
// be passed in again.
template <class T>
std::optional<T> within(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(10)) {
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class PeerSessionTest : public ::testing::Test {
 protected:
  // No ICE servers are given, so there is no STUN or TURN server to contact. The created value is
  // taken apart: the session and its event receiver are moved into separate members.
  void SetUp() override {
    auto created = run(runtime_, PeerSession::create({}));
    ASSERT_TRUE(created.ok()) << created.error().text();
    session_ = std::move(created->session);
    events_.emplace(std::move(created->events));
  }
  void TearDown() override {
    // The session is null if creation failed in SetUp. A test that has closed the session itself
    // gets a second close here, which CloseDeliversClosedAndEndsTheQueue shows to succeed.
    if (session_) (void)run(runtime_, session_->close());
  }

  // Starts one receive on the runtime and returns at once, so the caller decides how long to wait.
  // The coroutine uses events_, which must stay in place until it finishes.
  std::future<std::optional<PeerEvent>> next_event() {
    return boost::asio::co_spawn(runtime_.executor(), events_->recv(), boost::asio::use_future);
  }

  // Declared first and so destroyed last: the session and the receiver go away while the runtime
  // they were used with still exists.
  rt::Runtime runtime_{2};
  std::shared_ptr<PeerSession> session_;
  std::optional<rt::Receiver<PeerEvent>> events_;
};

TEST_F(PeerSessionTest, AnswersAChromiumOfferAtOnce) {
  auto answer = run(runtime_, session_->handle_offer(chromium_offer()));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->type, SessionDescription::Type::Answer);
  const std::string& sdp = answer->sdp;
  // H.264 under the viewer's number with the viewer's parameters and feedback, RTX for NACK.
  EXPECT_THAT(sdp, HasSubstr("m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"));
  // 102 is the payload number from the offer. The answer has to reuse it, since the viewer
  // recognises the codec by that number.
  EXPECT_THAT(sdp, HasSubstr("a=rtpmap:102 H264/90000\r\n"));
  EXPECT_THAT(sdp, HasSubstr("profile-level-id=42001f"));
  EXPECT_THAT(sdp, HasSubstr("packetization-mode=1"));
  for (auto fb : {"nack", "nack pli", "ccm fir", "transport-cc"}) {
    EXPECT_THAT(sdp, HasSubstr(std::string("a=rtcp-fb:102 ") + fb + "\r\n"));
  }
  // The apt parameter ties retransmission format 103 to the H.264 format 102; without it the
  // viewer could not tell which stream the resent packets belong to.
  EXPECT_THAT(sdp, HasSubstr("a=fmtp:103 apt=102\r\n"));
  // Only transport-wide congestion control among the offered header extensions.
  EXPECT_THAT(sdp, HasSubstr("a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"));
  EXPECT_THAT(sdp, Not(HasSubstr("abs-send-time")));
  EXPECT_THAT(sdp, Not(HasSubstr("toffset")));
  EXPECT_THAT(sdp, HasSubstr(" msid:pelmor-screen video\r\n"));
  EXPECT_THAT(sdp, Not(HasSubstr("webrtctransceiver")));
  EXPECT_THAT(sdp, HasSubstr("a=sendonly\r\n"));
  // With "active" the answering side opens the DTLS handshake, so the viewer waits for it.
  EXPECT_THAT(sdp, HasSubstr("a=setup:active\r\n"));
  EXPECT_THAT(sdp, HasSubstr("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  EXPECT_THAT(sdp, HasSubstr("a=sctp-port:5000\r\n"));
  // Sent before gathering: no candidate and no end-of-candidates.
  EXPECT_THAT(sdp, Not(HasSubstr("a=candidate")));
  EXPECT_THAT(sdp, Not(HasSubstr("end-of-candidates")));
  // The answer must also pass the parser that reads the viewer's offers.
  EXPECT_TRUE(peer::parse_sdp(sdp).ok());

  // A later offer on the same connection is answered the same way.
  auto again = run(runtime_, session_->handle_offer(chromium_offer(3)));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_THAT(again->sdp, HasSubstr("a=rtpmap:102 H264/90000\r\n"));
  EXPECT_THAT(again->sdp, Not(HasSubstr("sprop-parameter-sets")));
}

TEST_F(PeerSessionTest, ALaterAnswerListsTheCandidatesGatheredSoFar) {
  ASSERT_TRUE(run(runtime_, session_->handle_offer(chromium_offer())).ok());
  // Host candidates only (no STUN or TURN): gathering ends within moments.
  std::vector<std::string> gathered;
  // Collects candidates until three seconds pass without an event or the queue ends. Other kinds
  // of event are skipped, though each one restarts the wait.
  for (;;) {
    auto next = next_event();
    auto event = within(next, std::chrono::seconds(3));
    if (!event || !*event) break;
    if (auto* c = std::get_if<PeerEvent::LocalCandidate>(&(*event)->value)) gathered.push_back(c->candidate.candidate);
  }
  auto again = run(runtime_, session_->handle_offer(chromium_offer(3)));
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Each candidate reported as an event must reappear as an attribute line. On a machine that
  // gathered none this loop checks nothing, but the end-of-candidates line below is still
  // required.
  for (const auto& candidate : gathered) EXPECT_THAT(again->sdp, HasSubstr("a=" + candidate + "\r\n"));
  EXPECT_THAT(again->sdp, HasSubstr("a=end-of-candidates\r\n"));
  EXPECT_TRUE(peer::parse_sdp(again->sdp).ok());
}

// Each error text starts with the step that failed: "parse offer", "add_ice_candidate" or
// "create_answer". The failures run one after another on one session, so the last offer also shows
// that none of them leaves it unusable.
TEST_F(PeerSessionTest, OfferFailuresCarryTheirStep) {
  auto garbage = run(runtime_, session_->handle_offer("garbage"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(garbage.error().text(), "parse offer: line 1: not a \"<type>=<value>\" line");
  // Nothing was applied: a candidate still finds no remote description.
  auto early = run(runtime_, session_->add_remote_candidate({"candidate:1 1 udp 1 10.0.0.1 5000 typ host", {}, {}, {}}));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "add_ice_candidate: remote description is not set");

  // This offer parses well but lists VP8 alone, so it gets past the parser and fails when the
  // answer is made.
  auto no_h264 = run(runtime_, session_->handle_offer(video_offer("96", "a=rtpmap:96 VP8/90000\r\n")));
  ASSERT_FALSE(no_h264.ok());
  EXPECT_THAT(no_h264.error().text(), StartsWith("create_answer: "));

  auto answer = run(runtime_, session_->handle_offer(chromium_offer()));
  EXPECT_TRUE(answer.ok()) << answer.error().text();
}

TEST_F(PeerSessionTest, RemoteCandidatesAfterTheOffer) {
  ASSERT_TRUE(run(runtime_, session_->handle_offer(chromium_offer())).ok());
  // A loopback address: the connectivity checks ICE starts for it stay on this machine.
  const std::string value = "3138246829 1 udp 2113937151 127.0.0.1 47913 typ host generation 0 ufrag jXIM";
  struct Case {
    IceCandidatePayload payload;
    bool ok;
  } cases[] = {
      {{"candidate:" + value, "0", 0, "jXIM"}, true},
      {{value, std::nullopt, std::nullopt, std::nullopt}, true},
      {{value, "7", 3, "other"}, true},  // mid, line and fragment make no difference
      {{"", "0", 0, std::nullopt}, true},
      {{"candidate:", std::nullopt, std::nullopt, std::nullopt}, true},
      {{"Candidate:" + value, "0", 0, std::nullopt}, false},
  };
  for (auto& c : cases) {
    auto r = run(runtime_, session_->add_remote_candidate(c.payload));
    EXPECT_EQ(r.ok(), c.ok) << c.payload.candidate;
    if (!r.ok()) {
      EXPECT_THAT(r.error().text(), StartsWith("add_ice_candidate: the foundation"));
    }
  }
}

TEST_F(PeerSessionTest, SendsAndWritesBeforeTheViewerIsThereSucceed) {
  ::setenv("PELMOR_LOG", "pelmor_agent::session::peer=debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  // The level and the colour setting are put into the environment before logging is installed, and
  // the capture begins after that, so it holds the output of the two sends.
  log::install();
  ::testing::internal::CaptureStdout();
  auto control = run(runtime_, session_->send_control("{\"monitors\":[]}"));
  auto clipboard = run(runtime_, session_->send_clipboard("{\"text\":\"x\",\"type\":\"clipboard\"}"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(control.ok());
  EXPECT_TRUE(clipboard.ok());
  EXPECT_THAT(out, HasSubstr("DEBUG send_control: no control channel open yet; dropping"));
  // Both sends are dropped while no channel is open, but the clipboard one leaves no line at this
  // level.
  EXPECT_EQ(out.find("clipboard"), std::string::npos) << out;

  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88});
  // Writing video with no viewer connected is a success, so a caller can keep feeding frames
  // without checking the connection first.
  EXPECT_TRUE(session_->write_access_unit(au, 33333).ok());
  EXPECT_FALSE(session_->take_keyframe_request());
  // With no offer handled yet the limit is 64 KiB, that is 65536 bytes.
  EXPECT_EQ(session_->max_message_size(), 65536u);
}

TEST_F(PeerSessionTest, CloseDeliversClosedAndEndsTheQueue) {
  ASSERT_TRUE(run(runtime_, session_->handle_offer(chromium_offer())).ok());
  ASSERT_TRUE(run(runtime_, session_->close()).ok());
  // Whatever came before (local candidates, if this machine has an address to gather), Closed is
  // last and the queue ends after it.
  std::vector<std::size_t> kinds;
  for (;;) {
    auto f = next_event();
    auto event = within(f);
    // A queue that never ends fails here after ten seconds instead of blocking the test run.
    ASSERT_TRUE(event.has_value()) << "the queue did not end";
    if (!*event) break;
    kinds.push_back((*event)->value.index());
  }
  ASSERT_FALSE(kinds.empty());
  // Ties the number 7 used below to the Closed type: if the order of the event variant changes,
  // this line fails and explains the next one.
  EXPECT_TRUE(std::holds_alternative<PeerEvent::Closed>(PeerEvent::Value(std::in_place_index<7>)));
  EXPECT_EQ(kinds.back(), 7u);
  // The bound is written as i + 1 < size so that the last entry, Closed, is left out without
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], 0u);  // only LocalCandidate before it

  // Closing twice and writing after the close both succeed, so callers need not track whether the
  // session has already ended.
  EXPECT_TRUE(run(runtime_, session_->close()).ok());
  auto au = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88});
  EXPECT_TRUE(session_->write_access_unit(au, 33333).ok());
}

TEST(PeerSessionCreate, TurnWithoutCredentialFails) {
  rt::Runtime runtime(1);
  auto created = run(runtime, PeerSession::create({{{"turn:turn.example.org"}, "user", std::nullopt}}));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "new_peer_connection: turn server credentials required");
  // Literal addresses, and no offer: nothing is looked up or contacted.
  auto with_turn = run(runtime, PeerSession::create({{{"stun:192.0.2.10", "turn:192.0.2.1?transport=udp"}, "u:1", "p@2"}}));
  ASSERT_TRUE(with_turn.ok()) << with_turn.error().text();
  EXPECT_TRUE(run(runtime, with_turn->session->close()).ok());
}


}  // namespace
}  // namespace pelmor
