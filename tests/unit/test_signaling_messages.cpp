/*
 * Checks both directions of the signaling messages without a connection. Inbound text goes through
 * read_signaling_inbound by way of two helpers: accepted returns the message as the expected type,
 * and error_of turns a refusal into text that can be compared. Frames may be objects or arrays,
 * and much of the checking is about where the two forms differ and which fault is reported first.
 * Outbound messages are compared with their exact text. The tests share constants but no changing
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "session/signaling.hpp"

namespace pelmor {
namespace {

using In = SignalingInbound;
using Out = SignalingOutbound;

// The lowercase, hyphenated spelling that to_string gives back, whichever accepted spelling was
// read.
constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// An unknown tag's error lists the known ones in this order, the same as in TagsInOrder below. A
// new message type needs its tag in both places.
const std::string kAllTags =
    "`peer_ready`, `offer`, `answer`, `ice_candidate`, `bye`, `quality-change`, `error`, `room_joined`, "
    "`room_participant_left`, `screen_share_start`, `screen_share_stop`, `control_request`, `control_grant`, "
    "`control_revoke`, `multi_stream_offer`, `multi_stream_answer`, `multi_stream_ice`, `recording_start`, "
    "`recording_stop`, `recording_cancelled`, `recording_consent_response`";

// Returns the error text of a refused frame. For an accepted frame it returns a marker with the
// tag, so one string comparison can check either outcome.
std::string error_of(std::string_view text) {
  auto r = read_signaling_inbound(text);
  if (r) return "<accepted as " + std::string(signaling_inbound_tag(*r)) + ">";
  // A refusal has to be a JSON reading error. Another kind is recorded as a failure of its own,
  // even if its text would happen to match.
  const JsonError* e = r.error().json_error();
  if (e == nullptr) {
    ADD_FAILURE() << text << " -> not a reading error: " << r.error().display();
    return r.error().display();
  }
  return e->display();
}

// Reads the text and returns the message as K. Failures are recorded with ADD_FAILURE because the
// ASSERT macros need a function that returns void; the caller then goes on with an empty K, and
// its own checks may fail as well.
template <class K>
K accepted(std::string_view text) {
  auto r = read_signaling_inbound(text);
  if (!r) {
    ADD_FAILURE() << text << " -> " << r.error().display();
    return K{};
  }
  // Being accepted isn't enough: a frame read as another message type gives a null pointer here.
  const K* k = std::get_if<K>(&r->value);
  if (k == nullptr) {
    ADD_FAILURE() << text << " read as " << signaling_inbound_tag(*r);
    return K{};
  }
  return *k;
}

// ---- Inbound: the form of the frame ---------------------------------------------------------

TEST(SignalingInbound, RejectedFramesNameTheFirstFault) {
  // Just the start of the text is compared, since a position may follow. An empty start means that
  // the frame must be refused with whatever message. Some rows hold two faults and show the order:
  // a wrong type is reported where it stands, so an offer with a numeric sdp fails on that and not
  // on its missing sessionId, and a bad recordingId is reported before the null segmentMs after
  // it.
  struct Case {
    const char* text;
    std::string error_starts_with;
  } cases[] = {
      // the tag
      {R"({"type":"quality_change","sessionId":"s"})", "unknown variant `quality_change`, expected one of " + kAllTags},
      {R"({"type":"Quality-change","sessionId":"s"})", "unknown variant `Quality-change`, expected one of " + kAllTags},
      {R"({"sessionId":"s1","peer":"viewer"})", "missing field `type`"},
      {R"({"type":"bye","type":"bye","sessionId":"s","from":"viewer"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {"[]", "missing field `type`"},
      // the top level
      {R"("bye")", "invalid type: string \"bye\", expected internally tagged enum SignalingInbound"},
      {"null", "invalid type: null"},
      {"   ", "EOF while parsing a value"},
      {R"({"type":"bye","sessionId":"s","from":"viewer"} x)", "trailing characters"},
      {R"({"type":"bye","sessionId":"s","from":"viewer",})", ""},
      {R"({'type':'bye'})", ""},
      // fields
      {R"({"type":"bye"})", "missing field `sessionId`"},
      {R"({"type":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"room_joined","roomId":"r","roomId":"r","participantId":"p"})", "duplicate field `roomId`"},
      // a repeated key fails even when its first value was null
      {R"({"type":"bye","sessionId":"s","from":"viewer","reason":null,"reason":"r"})", "duplicate field `reason`"},
      // a null required text is a type error, found before the repeat
      {R"({"type":"bye","sessionId":null,"sessionId":"s","from":"viewer"})", "invalid type: null, expected a string"},
      {R"({"type":"offer","sessionId":"s","sdp":"v=0","from":"server"})",
       "unknown variant `server`, expected `device` or `viewer`"},
      {R"({"type":"error","code":"auth_failed","message":"m"})",
       "unknown variant `auth_failed`, expected one of `AUTH_FAILED`, `SESSION_NOT_FOUND`, `SESSION_FORBIDDEN`, "
       "`SESSION_ENDED`, `ROLE_TAKEN`, `HEARTBEAT_TIMEOUT`, `PROTOCOL_VIOLATION`, `INTERNAL`"},
      {R"({"type":"quality-change","sessionId":"s","profile":"balanced"})",
       "unknown variant `balanced`, expected one of `AUTO`, `HIGH`, `BALANCED`, `LOW`, `FAST_CONTROL`, `MEETING`, "
       "`WSS_FALLBACK`"},
      {R"({"type":"quality-change","sessionId":"s","profile":" BALANCED"})", "unknown variant ` BALANCED`"},
      {R"({"type":"recording_start","recordingId":"x","sessionId":"s","segmentMs":null})",
       "invalid value: string \"x\", expected UUID"},
      {R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"recording_start","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","sessionId":"s","segmentMs":5000.0})",
       "invalid type: floating point `5000.0`, expected u32"},
      {R"({"type":"recording_stop","recordingId":"not-a-uuid"})", "invalid value: string \"not-a-uuid\", expected UUID"},
      {R"({"type":"recording_stop","recordingId":7})", "invalid type: integer `7`, expected UUID"},
      {R"({"type":"control_grant","screenShareId":"x","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":-1,"ttlSeconds":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"control_grant","screenShareId":"x","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":18446744073709551616,"ttlSeconds":1})",
       ""},
      {R"({"type":"control_grant","screenShareId":"x","participantId":"p","fenceToken":"f","fencingVersion":1,"sequenceNo":1,"ttlSeconds":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":{"CONSENTED":1}})",
       "invalid type"},
      {R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"peer_ready","sessionId":"s","peer":{"device":null,"viewer":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"peer_ready","sessionId":"s","peer":null})", "invalid type: null"},
      {R"({"type":"peer_ready","sessionId":"s","peer":["device"]})", "invalid type: sequence"},
      // array form
      {R"(["bye","s1"])", "invalid length 1, expected struct variant SignalingInbound::Bye with 3 elements"},
      {R"(["bye","s1","viewer",null,0])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["nope"])", "unknown variant `nope`, expected one of " + kAllTags},
  };
  for (const auto& c : cases) {
    const std::string got = error_of(c.text);
    // Needed for the rows with an empty start, because the next check holds for any text when the
    // start is empty.
    EXPECT_FALSE(got.starts_with("<accepted")) << c.text;
    EXPECT_TRUE(got.starts_with(c.error_starts_with)) << c.text << "\n  got: " << got;
  }
}

TEST(SignalingInbound, SyntaxFaultsCarryLineAndColumn) {
  // The bare s stands after the line break, so the reported position has to count lines and not
  // just characters.
  const std::string got = error_of("{\"type\":\"bye\",\n  \"sessionId\": s}");
  EXPECT_NE(got.find("line 2 column"), std::string::npos) << got;
}

TEST(SignalingInbound, NestingLimit) {
  // Builds a frame with the given depth. For 3 the loop runs twice and makes [[1]], and the
  // enclosing object is the third level.
  auto nested = [](int levels) {
    // the message itself is the first level; "x" carries the rest
    std::string inner = "1";
    for (int i = 1; i < levels; ++i) inner = "[" + inner + "]";
    return R"({"type":"bye","sessionId":"s","from":"viewer","x":)" + inner + "}";
  };
  // 127 levels are the deepest accepted. The depth sits in an unknown member, so the limit holds
  // for skipped values too.
  EXPECT_TRUE(read_signaling_inbound(nested(127)).ok());
  EXPECT_FALSE(read_signaling_inbound(nested(128)).ok());
}

// ---- Inbound: accepted messages -------------------------------------------------------------

TEST(SignalingInbound, TagMayStandAnywhereAndUnknownMembersAreSkipped) {
  // The type comes last here, so the fields before it have to be kept until the tag tells what
  // they belong to.
  auto ready = accepted<In::PeerReady>(R"({"sessionId":"s1","peer":"viewer","type":"peer_ready"})");
  EXPECT_EQ(ready.session_id, "s1");
  EXPECT_EQ(ready.peer, PeerRole::Viewer);

  // The member extra appears twice and is still accepted: a repeat is a fault for the fields a
  // message knows, not for skipped ones.
  auto revoke = accepted<In::ControlRevoke>(
      R"({"type":"control_revoke","screenShareId":"x","reason":"y","extra":[1,{"a":null}],"extra":{"b":[[]]}})");
  EXPECT_EQ(revoke.screen_share_id, "x");
  EXPECT_EQ(revoke.reason, "y");

  // white space around the value, escaped keys
  auto bye = accepted<In::Bye>(" \t\r\n{\"type\":\"bye\",\"session\\u0049d\":\"s\",\"from\":\"server\"}\n ");
  EXPECT_EQ(bye.session_id, "s");
  // A bye may come from the server, while an offer refuses that sender; the two use different sets
  // of names.
  EXPECT_EQ(bye.from, SignalingParty::Server);
  EXPECT_FALSE(bye.reason);
}

TEST(SignalingInbound, SessionMessages) {
  auto offer = accepted<In::Offer>(R"({"type":"offer","sessionId":"other","sdp":"v=0\r\n","from":"viewer"})");
  // The session id is passed on as written. Reading doesn't compare it with a running session.
  EXPECT_EQ(offer.session_id, "other");
  EXPECT_EQ(offer.sdp, "v=0\r\n");
  EXPECT_EQ(offer.from, PeerRole::Viewer);

  // A plain name may also be written as an object with that name as its single key, here with an
  // empty object as its value.
  auto answer = accepted<In::Answer>(R"({"type":"answer","sessionId":"s","sdp":"x","from":{"device":{}}})");
  EXPECT_EQ(answer.from, PeerRole::Device);

  auto ice = accepted<In::IceCandidate>(
      R"({"type":"ice_candidate","sessionId":"s","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"uf"},"from":"viewer"})");
  EXPECT_EQ(ice.candidate.candidate, "candidate:1 1 udp 1 10.0.0.1 9 typ host");
  EXPECT_EQ(ice.candidate.sdp_mid, "0");
  // 65535 is the largest 16-bit value; 65536 is refused in IceCandidateReading.
  EXPECT_EQ(ice.candidate.sdp_mline_index, 65535);
  EXPECT_EQ(ice.candidate.username_fragment, "uf");

  auto bye = accepted<In::Bye>(R"({"type":"bye","sessionId":"s","from":"viewer","reason":"done"})");
  EXPECT_EQ(bye.reason, "done");
  // For an optional text, null reads the same as leaving the member out.
  auto bye_null = accepted<In::Bye>(R"({"type":"bye","sessionId":"s","from":"viewer","reason":null})");
  EXPECT_FALSE(bye_null.reason);

  auto qc = accepted<In::QualityChange>(R"({"type":"quality-change","sessionId":"s","profile":"FAST_CONTROL"})");
  EXPECT_EQ(qc.profile, QualityProfile::FastControl);
  EXPECT_FALSE(qc.params);
  EXPECT_FALSE(qc.initiated_by);
  // The one-key form of a name also takes null as its value.
  auto qc2 = accepted<In::QualityChange>(
      R"({"type":"quality-change","sessionId":"s","profile":{"LOW":null},"params":null,"initiatedBy":"viewer"})");
  EXPECT_EQ(qc2.profile, QualityProfile::Low);
  EXPECT_EQ(qc2.initiated_by, "viewer");

  auto err = accepted<In::Error>(R"({"type":"error","code":"AUTH_FAILED","message":"m"})");
  EXPECT_EQ(err.code, SignalingErrorCode::AuthFailed);
  EXPECT_EQ(err.message, "m");
  EXPECT_FALSE(err.session_id);
  auto role = accepted<In::Error>(R"({"type":"error","code":"ROLE_TAKEN","message":"m","sessionId":"s"})");
  // The display name differs from the wire name: ROLE_TAKEN is shown as RoleTaken.
  EXPECT_EQ(signaling_error_code_display(role.code), "RoleTaken");
  EXPECT_EQ(role.session_id, "s");
}

TEST(SignalingInbound, RoomControlAndMultiStreamMessages) {
  auto joined = accepted<In::RoomJoined>(R"({"type":"room_joined","roomId":"r","participantId":"p"})");
  EXPECT_EQ(joined.room_id, "r");
  EXPECT_EQ(joined.participant_id, "p");
  // In the array form the tag comes first and the fields follow in their fixed order, without
  // names.
  EXPECT_EQ(accepted<In::RoomParticipantLeft>(R"(["room_participant_left","r","p"])").participant_id, "p");
  auto start = accepted<In::ScreenShareStart>(
      R"({"type":"screen_share_start","roomId":"r","screenShareId":"ss","participantId":"p"})");
  EXPECT_EQ(start.screen_share_id, "ss");
  EXPECT_EQ(accepted<In::ScreenShareStop>(
                R"({"type":"screen_share_stop","roomId":"r","screenShareId":"ss","reason":"gone"})")
                .reason,
            "gone");
  EXPECT_EQ(accepted<In::ControlRequest>(
                R"({"type":"control_request","screenShareId":"ss","requesterParticipantId":"q"})")
                .requester_participant_id,
            "q");
  auto grant = accepted<In::ControlGrant>(
      R"({"type":"control_grant","screenShareId":"x","participantId":"p","fenceToken":"f","fencingVersion":4294967295,"sequenceNo":18446744073709551615,"ttlSeconds":0})");
  EXPECT_EQ(grant.fence_token, "f");
  // Both counters are at the top of their range. The 64-bit one also shows that numbers aren't
  // read through a double, which would round 18446744073709551615 up to the next power of two. A
  // lifetime of zero is accepted as well.
  EXPECT_EQ(grant.fencing_version, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(grant.sequence_no, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(grant.ttl_seconds, 0u);
  // An empty sdp is a value like others; reading checks that it is present and a string, not what
  // it holds.
  EXPECT_EQ(accepted<In::MultiStreamOffer>(R"({"type":"multi_stream_offer","roomId":"r","participantId":"p","sdp":""})")
                .sdp,
            "");
  EXPECT_EQ(accepted<In::MultiStreamAnswer>(R"(["multi_stream_answer","r","p","v=0"])").sdp, "v=0");
  // The forms can be mixed: an object message carries its candidate as an array, which stops after
  // the one required element.
  auto ms_ice = accepted<In::MultiStreamIce>(
      R"({"type":"multi_stream_ice","roomId":"r","participantId":"p","candidate":["candidate:x"]})");
  EXPECT_EQ(ms_ice.candidate.candidate, "candidate:x");
  EXPECT_FALSE(ms_ice.candidate.sdp_mid);
}

TEST(SignalingInbound, RecordingMessages) {
  auto start = accepted<In::RecordingStart>(
      R"({"type":"recording_start","recordingId":"67E55044-10B1-426F-9247-BB680E5FE0C8","sessionId":"s"})");
  // The id was sent in capitals and comes back in lowercase, so ids can be compared whatever case
  // the sender used.
  EXPECT_EQ(start.recording_id.to_string(), kUuid);
  // A missing segmentMs takes the default of 30000. An explicit null doesn't: it is refused as a
  // wrong type in the table of rejected frames.
  EXPECT_EQ(start.segment_ms, 30000u);
  EXPECT_FALSE(start.segment_url_endpoint);
  EXPECT_FALSE(start.segment_ack_endpoint);
  EXPECT_FALSE(start.finalize_endpoint);
  // The id may also stand in braces. In the array, null holds the place of an optional field that
  // is left out, so that the field after it can still be given.
  auto start2 = accepted<In::RecordingStart>(
      R"(["recording_start","{67e55044-10b1-426f-9247-bb680e5fe0c8}","s",5000,"u",null,"f"])");
  EXPECT_EQ(start2.segment_ms, 5000u);
  EXPECT_EQ(start2.segment_url_endpoint, "u");
  EXPECT_FALSE(start2.segment_ack_endpoint);
  EXPECT_EQ(start2.finalize_endpoint, "f");
  // the array may stop after the required fields; the default and the optionals are then taken
  EXPECT_EQ(accepted<In::RecordingStart>(R"(["recording_start","67e5504410b1426f9247bb680e5fe0c8","s"])").segment_ms,
            30000u);

  auto stop = accepted<In::RecordingStop>(
      R"({"type":"recording_stop","recordingId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  // The urn:uuid: prefix is accepted and isn't part of the id that comes back.
  EXPECT_EQ(stop.recording_id.to_string(), kUuid);
  EXPECT_FALSE(stop.reason);
  EXPECT_EQ(accepted<In::RecordingCancelled>(
                R"({"type":"recording_cancelled","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","reason":"r"})")
                .reason,
            "r");

  auto consent = accepted<In::RecordingConsentResponse>(
      R"({"type":"recording_consent_response","recordingId":"67e55044-10b1-426f-9247-bb680e5fe0c8","participantId":"p","decision":{"CONSENTED":{}}})");
  // The decision was sent in the one-key form; an empty object as its value is fine, whereas a
  // number there is refused.
  EXPECT_EQ(consent.decision, ConsentDecision::Consented);
  EXPECT_EQ(consent_decision_display(consent.decision), "Consented");
  EXPECT_FALSE(consent.text_version);
  EXPECT_EQ(accepted<In::RecordingConsentResponse>(
                R"(["recording_consent_response","67e55044-10b1-426f-9247-bb680e5fe0c8","p","REJECTED","v2"])")
                .text_version,
            "v2");
}

TEST(SignalingInbound, ArrayForm) {
  // Bye has three fields after the tag, and the optional reason comes last, so the array may end
  // before it. With just the session id the array is too short and is refused.
  auto bye = accepted<In::Bye>(R"(["bye","s1","viewer"])");
  EXPECT_EQ(bye.session_id, "s1");
  EXPECT_EQ(bye.from, SignalingParty::Viewer);
  EXPECT_FALSE(bye.reason);
  EXPECT_EQ(accepted<In::Bye>(R"(["bye","s1","device","why"])").reason, "why");
}

// Ties each position in the variant to its tag. Moving an alternative without moving its tag shows
// up here as a wrong name.
TEST(SignalingInbound, TagsInOrder) {
  const char* tags[] = {"peer_ready", "offer", "answer", "ice_candidate", "bye", "quality-change", "error",
                        "room_joined", "room_participant_left", "screen_share_start", "screen_share_stop",
                        "control_request", "control_grant", "control_revoke", "multi_stream_offer",
                        "multi_stream_answer", "multi_stream_ice", "recording_start", "recording_stop",
                        "recording_cancelled", "recording_consent_response"};
  // Stops the build when an alternative is added, until the list and the index sequence below are
  // extended.
  static_assert(std::variant_size_v<In::Value> == 21);
  In::Value v;
  // emplace needs its index at compile time, but i is a run-time value. The fold therefore goes
  // over all 21 indexes and acts on the one equal to i.
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    // every alternative is default-constructible, so one per index can be made
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (void)v.emplace<I>() : (void)0), ...);
    }(std::make_index_sequence<21>{});
    EXPECT_EQ(signaling_inbound_tag(In{v}), tags[i]);
  }
}

// ---- Payload records ------------------------------------------------------------------------

TEST(SignalingPayloads, IceCandidateReading) {
  // Puts the candidate into a frame that is valid otherwise, so an error can come only from the
  // candidate.
  auto read = [](const std::string& cand) {
    return error_of(R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":)" + cand + "}");
  };
  // Just the candidate text is required. The array form may stop after it or hold null for the
  // fields between.
  EXPECT_EQ(read(R"({"candidate":"c"})"), "<accepted as ice_candidate>");
  EXPECT_EQ(read(R"(["c"])"), "<accepted as ice_candidate>");
  EXPECT_EQ(read(R"(["c",null,65535,"u"])"), "<accepted as ice_candidate>");
  // Numbers aren't converted: 0.0 is refused although it is whole, and so is the string "0". 65536
  // and -1 have the right type but lie outside 16 bits, so they are reported as invalid values and
  // not as invalid types.
  struct Case {
    const char* candidate;
    const char* error_starts_with;
  } cases[] = {
      {R"({"candidate":"c","sdpMLineIndex":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":0.0})", "invalid type: floating point `0.0`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":"0"})", "invalid type: string \"0\", expected u16"},
      {R"("candidate:1")", "invalid type: string \"candidate:1\", expected struct IceCandidatePayload"},
      {"[]", "invalid length 0, expected struct IceCandidatePayload with 4 elements"},
      {R"({"sdpMid":"0"})", "missing field `candidate`"},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.candidate);
    EXPECT_TRUE(got.starts_with(c.error_starts_with)) << c.candidate << "\n  got: " << got;
  }
}

TEST(SignalingPayloads, QualityParamsReading) {
  // The profile before the params is valid, so what comes back is about the params alone.
  auto read = [](const std::string& params) {
    return error_of(R"({"type":"quality-change","sessionId":"s","profile":"HIGH","params":)" + params + "}");
  };
  const std::string ok = "<accepted as quality-change>";
  // The codec may be a plain name or, in the second text, the one-key form.
  EXPECT_EQ(read(R"({"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6,"codec":"h264"})"),
            ok);
  EXPECT_EQ(read(R"({"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6,"codec":{"vp9":null}})"),
            ok);
  // By position the codec is the eighth element. The seventh is optional but can't be dropped from
  // the array, because the codec after it is required; null holds its place. In the object form it
  // is simply left out.
  EXPECT_EQ(read(R"([1,2,3,4,5,6,null,"jpeg_diff"])"), ok);
  EXPECT_EQ(read(R"([1,2,3,4,5,6,64,"h264"])"), ok);
  // The second row lacks both width and codec, and width is named because it comes first among the
  // fields. The array with seven elements ends before the codec, so its length is reported instead
  // of a field name. Codec names are matched by case, which rules out H264.
  struct Case {
    const char* params;
    const char* error_starts_with;
  } cases[] = {
      {R"({"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6})",
       "missing field `codec`"},
      {R"({"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6})", "missing field `width`"},
      {R"([1,2,3,4,5,6,null])", "invalid length 7, expected struct QualityParams with 8 elements"},
      {R"({"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6,"codec":"H264"})",
       "unknown variant `H264`, expected one of `h264`, `vp9`, `jpeg_diff`"},
      {R"(5)", "invalid type: integer `5`, expected struct QualityParams"},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.params);
    EXPECT_TRUE(got.starts_with(c.error_starts_with)) << c.params << "\n  got: " << got;
  }
}

TEST(SignalingPayloads, ErrorCodeAndDecisionNames) {
  // This list and wire below are paired by index, so both need the same order and the same length;
  // the loop takes its bound from this one.
  const std::pair<SignalingErrorCode, const char*> codes[] = {
      {SignalingErrorCode::AuthFailed, "AuthFailed"},         {SignalingErrorCode::SessionNotFound, "SessionNotFound"},
      {SignalingErrorCode::SessionForbidden, "SessionForbidden"}, {SignalingErrorCode::SessionEnded, "SessionEnded"},
      {SignalingErrorCode::RoleTaken, "RoleTaken"},           {SignalingErrorCode::HeartbeatTimeout, "HeartbeatTimeout"},
      {SignalingErrorCode::ProtocolViolation, "ProtocolViolation"}, {SignalingErrorCode::Internal, "Internal"},
  };
  const char* wire[] = {"AUTH_FAILED",  "SESSION_NOT_FOUND", "SESSION_FORBIDDEN",  "SESSION_ENDED",
                        "ROLE_TAKEN",   "HEARTBEAT_TIMEOUT", "PROTOCOL_VIOLATION", "INTERNAL"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(signaling_error_code_display(codes[i].first), codes[i].second);
    // Each code is checked in three ways: its display name, the name written on the wire, and the
    // wire name read back through a whole frame. A changed spelling on one side alone would break
    // the last of these.
    EXPECT_EQ(json::enum_name(codes[i].first), wire[i]);
    auto e = accepted<In::Error>(std::string(R"({"type":"error","message":"m","code":")") + wire[i] + "\"}");
    EXPECT_EQ(e.code, codes[i].first);
  }
  EXPECT_EQ(consent_decision_display(ConsentDecision::Pending), "Pending");
  EXPECT_EQ(consent_decision_display(ConsentDecision::Rejected), "Rejected");
  // The wire spelling depends on the enum: capitals for decisions, lowercase with underscores for
  // codecs, plain lowercase for parties.
  EXPECT_EQ(json::enum_name(ConsentDecision::Pending), "PENDING");
  EXPECT_EQ(json::enum_name(VideoCodec::JpegDiff), "jpeg_diff");
  EXPECT_EQ(json::enum_name(SignalingParty::Server), "server");
}

// ---- Outbound -------------------------------------------------------------------------------

TEST(SignalingOutbound, ExactText) {
  // The three candidates differ in what is set. Without values, sdpMid and sdpMLineIndex are still
  // written, as null, while usernameFragment is left out.
  IceCandidatePayload bare{"candidate:1 1 udp 2 10.0.0.1 5000 typ host", std::nullopt, std::nullopt, std::nullopt};
  // An empty text and a zero index are set values, so they must be written as "" and 0 and not as
  // null.
  IceCandidatePayload media{"candidate:x", std::string(), std::uint16_t{0}, std::nullopt};
  IceCandidatePayload full{"candidate:x", "0", std::uint16_t{0}, "uf"};
  // The text is compared character by character, so the order of members, the lack of spaces and
  // the key names are all fixed. An optional reason or sequence number disappears with its key
  // when unset. That number's key is sequence_no, unlike the camel-case keys beside it, and its
  // largest value must come out with all its digits.
  struct Case {
    Out message;
    const char* want;
  } cases[] = {
      {{Out::RegisterDevice{"S1"}}, R"({"type":"register_device","sessionId":"S1"})"},
      {{Out::RegisterViewer{"S1"}}, R"({"type":"register_viewer","sessionId":"S1"})"},
      {{Out::RegisterResume{"S1", "t+k"}}, R"({"type":"register_resume","sessionId":"S1","resumeToken":"t+k"})"},
      {{Out::Offer{"S1", "v=0\r\n"}}, R"({"type":"offer","sessionId":"S1","sdp":"v=0\r\n"})"},
      {{Out::Answer{"S1", "v=0\r\na=x\r\n"}}, R"({"type":"answer","sessionId":"S1","sdp":"v=0\r\na=x\r\n"})"},
      {{Out::Bye{"S1", "client_stop"}}, R"({"type":"bye","sessionId":"S1","reason":"client_stop"})"},
      {{Out::Bye{"S1", std::nullopt}}, R"({"type":"bye","sessionId":"S1"})"},
      {{Out::IceCandidate{"S1", bare}},
       R"({"type":"ice_candidate","sessionId":"S1","candidate":{"candidate":"candidate:1 1 udp 2 10.0.0.1 5000 typ host","sdpMid":null,"sdpMLineIndex":null}})"},
      {{Out::IceCandidate{"S1", media}},
       R"({"type":"ice_candidate","sessionId":"S1","candidate":{"candidate":"candidate:x","sdpMid":"","sdpMLineIndex":0}})"},
      {{Out::IceCandidate{"S1", full}},
       R"({"type":"ice_candidate","sessionId":"S1","candidate":{"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"uf"}})"},
      {{Out::ControlTokenInvalid{"ss", "p", "STALE", std::numeric_limits<std::uint64_t>::max()}},
       R"({"type":"control_token_invalid","screenShareId":"ss","participantId":"p","code":"STALE","sequence_no":18446744073709551615})"},
      {{Out::ControlTokenInvalid{"ss", "p", "STALE", std::nullopt}},
       R"({"type":"control_token_invalid","screenShareId":"ss","participantId":"p","code":"STALE"})"},
      // escapes: quotation mark, backslash, the named controls, other controls as \u00xx; UTF-8 as itself
      {{Out::RegisterDevice{"a\"b\\c\nd\te\b\f\r\x01\x1f é ☃"}},
       "{\"type\":\"register_device\",\"sessionId\":\"a\\\"b\\\\c\\nd\\te\\b\\f\\r\\u0001\\u001f é ☃\"}"},
  };
  for (const auto& c : cases) {
    const std::string text = write_signaling_outbound(c.message);
    EXPECT_EQ(text, c.want);
    // The tag is written first, although the inbound reader would accept it in another place.
    EXPECT_TRUE(text.starts_with(R"({"type":)"));
  }
}

}  // namespace
}  // namespace pelmor
