/*
 * Checks a JSON library by declaring sample message types, describing each to the library with a
 * json_shape overload, and comparing text with text. The usual path reads a string into a type and
 * writes the result back, so one expected string covers parsing, conversion, defaults and field
 * order; a failed read yields the error's display text with its line and column instead. Syntax
 * cases take the same path through the untyped value. Later tests write C++ values directly, and
 * the last one mutates sample messages with a fixed random seed to check that whatever is accepted
 * survives a second round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include "json/json.hpp"

namespace pelmor {
namespace {

// ---- A message set shaped like the signaling protocol's inbound side --------------------------

enum class PeerRole : std::uint8_t { Device, Viewer };
// One party more than PeerRole. The two enums stay separate so that "server" is accepted as the
// sender of a bye and refused as the sender of an offer, where the error lists just `device` and
// `viewer`.
enum class SignalingParty : std::uint8_t { Device, Viewer, Server };
enum class VideoCodec : std::uint8_t { H264, Vp9, JpegDiff };
enum class ErrorCode : std::uint8_t { AuthFailed, SessionNotFound, RoleTaken };
enum class ConsentDecision : std::uint8_t { Consented, Declined };

// The overload is chosen by the Tag argument, which carries the type and no data. Names stand in
// the order of the enumerators, so "device" belongs to value 0 and "viewer" to value 1; adding or
// moving an enumerator means changing this list in step, or values are read and written under the
// wrong name.
auto json_shape(json::Tag<PeerRole>) { return json::enumeration<PeerRole>("device", "viewer"); }
auto json_shape(json::Tag<SignalingParty>) {
  return json::enumeration<SignalingParty>("device", "viewer", "server");
}
auto json_shape(json::Tag<VideoCodec>) { return json::enumeration<VideoCodec>("h264", "vp9", "jpeg_diff"); }
// Names match exactly, case included: "auth_failed" is an unknown variant although "AUTH_FAILED"
// is accepted. The order here is also the order in which the error text lists the choices.
auto json_shape(json::Tag<ErrorCode>) {
  return json::enumeration<ErrorCode>("AUTH_FAILED", "SESSION_NOT_FOUND", "ROLE_TAKEN");
}
auto json_shape(json::Tag<ConsentDecision>) {
  return json::enumeration<ConsentDecision>("CONSENTED", "DECLINED");
}

// A text form: only the hyphenated 36-character spelling, kept in lower case.
struct Uuid {
  std::string text;
};
// Checks form alone: 36 characters, hyphens at indexes 8, 13, 18 and 23, hexadecimal digits
// elsewhere. Empty or short text fails the length test before any character is looked at. No
// version or variant digit is examined.
std::optional<Uuid> parse_uuid(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  Uuid u;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Each position has one rule, picked by dash: a hyphen is refused where a digit belongs and a
    // digit where a hyphen belongs. The casts matter because isxdigit and tolower are undefined
    // for negative values, which a plain char above 0x7F can have.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Lowering each digit gives one spelling per identifier, so 67E55044 at the start is stored
    // and later written as 67e55044.
    u.text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return u;
}
auto json_shape(json::Tag<Uuid>) {
  // The first argument is the name used in errors. A string that parse_uuid refuses is reported as
  // an invalid value, expected UUID, while a number in its place is an invalid type. The lambda
  // supplies the text for writing, which is already lower case.
  return json::text_form<Uuid>("UUID", parse_uuid, [](const Uuid& u) { return u.text; });
}

// The candidate string is required and the three optionals may be absent. The member order is
// relied on by the writing test, which fills this struct by position.
struct IceCandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
auto json_shape(json::Tag<IceCandidatePayload>) {
  using T = IceCandidatePayload;
  // Field order has two uses: it is the order of the written members and the meaning of positions
  // in the array form. Thus ["c","0",65535,"u"] fills the four fields in turn, and ["c"] alone is
  // accepted because the rest are optional. An empty optional is normally written as null, but
  // omit_if_none drops usernameFragment from the output altogether.
  return json::record<T>("IceCandidatePayload", json::field("candidate", &T::candidate),
                         json::field("sdpMid", &T::sdp_mid), json::field("sdpMLineIndex", &T::sdp_mline_index),
                         json::field("usernameFragment", &T::username_fragment).omit_if_none());
}

struct QualityParams {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps_min = 0, bitrate_kbps_max = 0,
                keyframe_interval_sec = 0;
  // The one member that may be none. In object form audioKbps can be left out and is then written
  // back as null, whereas a missing width is an error.
  std::optional<std::uint32_t> audio_kbps;
  VideoCodec codec = VideoCodec::H264;
};
auto json_shape(json::Tag<QualityParams>) {
  using T = QualityParams;
  // The array form is tested with eight elements, null standing in for audioKbps. Seven elements,
  // [1,2,3,4,5,6,null], give an invalid length error that names eight as the expected count, so a
  // field added here changes both the accepted arrays and that message.
  return json::record<T>("QualityParams", json::field("width", &T::width), json::field("height", &T::height),
                         json::field("fps", &T::fps), json::field("bitrateKbpsMin", &T::bitrate_kbps_min),
                         json::field("bitrateKbpsMax", &T::bitrate_kbps_max),
                         json::field("keyframeIntervalSec", &T::keyframe_interval_sec),
                         json::field("audioKbps", &T::audio_kbps), json::field("codec", &T::codec))
      .require_all_elements();
}

struct PeerReady {
  std::string session_id;
  PeerRole peer{};
};
struct Offer {
  std::string session_id, sdp;
  PeerRole from{};
};
struct IceCandidate {
  std::string session_id;
  IceCandidatePayload candidate;
  PeerRole from{};
};
struct Bye {
  std::string session_id;
  SignalingParty from{};
  std::optional<std::string> reason;
};
// This record has an overload of its own, so the union below can refer to it as kind<Bye>("bye")
// without repeating the fields. The other alternatives spell out their record inside the union.
auto json_shape(json::Tag<Bye>) {
  return json::record<Bye>("Bye", json::field("sessionId", &Bye::session_id), json::field("from", &Bye::from),
                           json::field("reason", &Bye::reason));
}
struct QualityChange {
  std::string session_id;
  // Optional as a whole: "params":null is read as none and written as null. When an object or
  // array is present, it has to satisfy the full QualityParams shape.
  std::optional<QualityParams> params;
  std::optional<std::string> initiated_by;
};
struct ErrorMessage {
  ErrorCode code{};
  std::string message;
  std::optional<std::string> session_id;
};
struct RoomJoined {
  std::string room_id, participant_id;
};
struct ControlRevoke {
  std::string screen_share_id, reason;
};
struct ControlGrant {
  std::string screen_share_id;
  std::uint32_t fencing_version = 0;
  // Needs the full unsigned 64-bit range. The tests send 18446744073709551615 and expect the same
  // digits back, which would fail if the number passed through a double, exact for consecutive
  // integers up to 2^53.
  std::uint64_t sequence_no = 0;
  std::uint32_t ttl_seconds = 0;
};
struct RecordingStart {
  Uuid recording_id;
  std::string session_id;
  // The initial 0 is not what a reader of JSON sees when the member is absent: or_default in the
  // shape supplies 30000. The default covers absence alone, so an explicit null is still an
  // invalid type for u32.
  std::uint32_t segment_ms = 0;
  std::optional<std::string> finalize_endpoint;
};
struct RecordingConsent {
  Uuid recording_id;
  std::string participant_id;
  ConsentDecision decision{};
};

using SignalingInbound = std::variant<PeerReady, Offer, IceCandidate, Bye, QualityChange, ErrorMessage,
                                      RoomJoined, ControlRevoke, ControlGrant, RecordingStart, RecordingConsent>;

// The "type" member selects the alternative, and the remaining members are read by that
// alternative's record. It may stand anywhere in an object, but it must come first in the array
// form and is written first.
auto json_shape(json::Tag<SignalingInbound>) {
  using json::field;
  using json::kind;
  using json::record;
  // Unknown tags are answered with the list of kinds in this order, so all_tags in the tests has
  // to follow any change here. Note the hyphen in "quality-change" beside the underscores of the
  // others: "quality_change" is refused. The union's own name appears in errors such as "struct
  // variant SignalingInbound::Bye".
  return json::tagged_union<SignalingInbound>(
      "SignalingInbound", "type",
      kind("peer_ready", record<PeerReady>("PeerReady", field("sessionId", &PeerReady::session_id),
                                           field("peer", &PeerReady::peer))),
      kind("offer", record<Offer>("Offer", field("sessionId", &Offer::session_id), field("sdp", &Offer::sdp),
                                  field("from", &Offer::from))),
      kind("ice_candidate",
           record<IceCandidate>("IceCandidate", field("sessionId", &IceCandidate::session_id),
                                field("candidate", &IceCandidate::candidate), field("from", &IceCandidate::from))),
      kind<Bye>("bye"),
      kind("quality-change",
           record<QualityChange>("QualityChange", field("sessionId", &QualityChange::session_id),
                                 field("params", &QualityChange::params),
                                 field("initiatedBy", &QualityChange::initiated_by))),
      kind("error", record<ErrorMessage>("Error", field("code", &ErrorMessage::code),
                                         field("message", &ErrorMessage::message),
                                         field("sessionId", &ErrorMessage::session_id))),
      kind("room_joined", record<RoomJoined>("RoomJoined", field("roomId", &RoomJoined::room_id),
                                             field("participantId", &RoomJoined::participant_id))),
      kind("control_revoke", record<ControlRevoke>("ControlRevoke",
                                                   field("screenShareId", &ControlRevoke::screen_share_id),
                                                   field("reason", &ControlRevoke::reason))),
      kind("control_grant", record<ControlGrant>("ControlGrant", field("screenShareId", &ControlGrant::screen_share_id),
                                                 field("fencingVersion", &ControlGrant::fencing_version),
                                                 field("sequenceNo", &ControlGrant::sequence_no),
                                                 field("ttlSeconds", &ControlGrant::ttl_seconds))),
      kind("recording_start",
           record<RecordingStart>("RecordingStart", field("recordingId", &RecordingStart::recording_id),
                                  field("sessionId", &RecordingStart::session_id),
                                  field("segmentMs", &RecordingStart::segment_ms).or_default(30000),
                                  field("finalizeEndpoint", &RecordingStart::finalize_endpoint))),
      kind("recording_consent_response",
           record<RecordingConsent>("RecordingConsentResponse",
                                    field("recordingId", &RecordingConsent::recording_id),
                                    field("participantId", &RecordingConsent::participant_id),
                                    field("decision", &RecordingConsent::decision))));
}

// ---- A message set shaped like the input channel's ---------------------------------------------

enum class MouseAction : std::uint8_t { Move, Down, Up, Wheel };
// Shares the words "down" and "up" with MouseAction but lacks the other two, so "wheel" is valid
// for a mouse and an unknown variant for a key.
enum class KeyAction : std::uint8_t { Down, Up };
auto json_shape(json::Tag<MouseAction>) { return json::enumeration<MouseAction>("move", "down", "up", "wheel"); }
auto json_shape(json::Tag<KeyAction>) { return json::enumeration<KeyAction>("down", "up"); }

struct Mouse {
  // Read as 32-bit floats, so the integer 1 is accepted and written back as 1.0. A quoted "1" is
  // refused; strings are not converted to numbers.
  float x = 0, y = 0;
  // Absent or null means none, written as null. A present value must be an integer from 0 to 255,
  // so 1.0 is refused as a floating point number even though it is whole.
  std::optional<std::uint8_t> button;
  MouseAction action{};
  std::optional<std::int32_t> wheel_dy;
};
struct Key {
  std::string code;
  KeyAction action{};
  // Absent is read as 0 through or_default(0) in the shape. Since the member is not optional, null
  // is an error here, unlike for button.
  std::uint8_t modifiers = 0;
};
using InputMessage = std::variant<Mouse, Key>;
auto json_shape(json::Tag<InputMessage>) {
  using json::field;
  // Works like the signaling union but with "kind" as the tag. In the array form the tag is not
  // counted in the length: ["key","KeyA","down"] has two elements for three fields, and the
  // defaulted modifiers may be left off the end.
  return json::tagged_union<InputMessage>(
      "InputMessage", "kind",
      json::kind("mouse", json::record<Mouse>("Mouse", field("x", &Mouse::x), field("y", &Mouse::y),
                                              field("button", &Mouse::button), field("action", &Mouse::action),
                                              field("wheel_dy", &Mouse::wheel_dy))),
      json::kind("key", json::record<Key>("Key", field("code", &Key::code), field("action", &Key::action),
                                          field("modifiers", &Key::modifiers).or_default(0))));
}

// ---- The reply envelope -------------------------------------------------------------------------

template <class T>
struct ApiOk {
  bool success = false;
  T data{};
};
// One template describes the envelope for whichever payload T has a reading of its own. It is used
// here with HeartbeatResponse and with json::Value, and errors say just "ApiOk" without naming the
// payload.
template <class T>
auto json_shape(json::Tag<ApiOk<T>>) {
  return json::record<ApiOk<T>>("ApiOk", json::field("success", &ApiOk<T>::success),
                                json::field("data", &ApiOk<T>::data));
}
struct HeartbeatResponse {
  std::string server_time;
  bool require_repair = false;
};
auto json_shape(json::Tag<HeartbeatResponse>) {
  using T = HeartbeatResponse;
  return json::record<T>("HeartbeatResponse", json::field("serverTime", &T::server_time),
                         json::field("requireRepair", &T::require_repair));
}

// The written form of what was read, or the error's display text.
template <class T>
std::string outcome(std::string_view text) {
  // Reading and then writing turns a typed result into text, which spares the message types an
  // equality operator. It also means that defaults and nulls filled in while reading become
  // visible in the expected string. On failure the kind is checked first, because the positioned
  // details are taken from the JSON error.
  auto r = json::read<T>(text);
  if (r) return json::write(*r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Json) << text;
  return "error: " + r.error().json_error()->display();
}

// Usually text is JSON input and expected is what the runner returns, either rewritten JSON or
// "error: " with its message. The string escaping test uses the same pair with text as a plain
// string value.
struct Case {
  std::string text;
  std::string expected;
};

// The runner is a plain function pointer, so parsed and any instance of outcome fit. EXPECT_EQ
// lets the loop go on after a mismatch, and the input is added to the message because rows have no
// names.
void expect_all(const std::vector<Case>& cases, std::string (*run)(std::string_view)) {
  for (const auto& c : cases) EXPECT_EQ(run(c.text), c.expected) << "input: " << c.text;
}

// ---- Syntax --------------------------------------------------------------------------------------

std::string parsed(std::string_view text) {
  // Goes through the untyped value, so no shape takes part and the cases concern grammar alone.
  // Numbers keep their source spelling on this path: 2.5e-3 and -0 come out as they went in.
  auto r = json::parse(text);
  if (r) return json::write(*r);
  return "error: " + r.error().json_error()->display();
}

// Lines and columns start at 1. Input that ends too early is reported one place past its last
// character, so "{" gives column 2 and empty text column 1. Other faults point at the character
// that could not be accepted: in "[1,]" that is the bracket at column 4, and in "trUe" the U at
// column 3. A newline restarts the column, and the two-byte é in the last error row counts once,
// putting x at column 7 rather than 8.
TEST(JsonSyntax, FaultsNameWhatAndWhere) {
  expect_all(
      {
          {"", "error: EOF while parsing a value at line 1 column 1"},
          {"  \n\t ", "error: EOF while parsing a value at line 2 column 3"},
          {"{", "error: EOF while parsing an object at line 1 column 2"},
          {"[1", "error: EOF while parsing a list at line 1 column 3"},
          {"[1,]", "error: trailing comma at line 1 column 4"},
          {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
          {"{a:1}", "error: key must be a string at line 1 column 2"},
          {R"({"a" 1})", "error: expected `:` at line 1 column 6"},
          {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
          {R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
          {"01", "error: invalid number at line 1 column 2"},
          {"-", "error: EOF while parsing a value at line 1 column 2"},
          {"-x", "error: invalid number at line 1 column 2"},
          {"1.", "error: EOF while parsing a value at line 1 column 3"},
          {"1.e3", "error: invalid number at line 1 column 3"},
          {"1e+", "error: EOF while parsing a value at line 1 column 4"},
          {"+1", "error: expected value at line 1 column 1"},
          {".5", "error: expected value at line 1 column 1"},
          {"NaN", "error: expected value at line 1 column 1"},
          {"tru", "error: EOF while parsing a value at line 1 column 4"},
          {"trUe", "error: expected `true` at line 1 column 3"},
          {"nul", "error: EOF while parsing a value at line 1 column 4"},
          {"// note\n{}", "error: expected value at line 1 column 1"},
          {"'a'", "error: expected value at line 1 column 1"},
          {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},  // byte order mark
          {"{} x", "error: trailing characters at line 1 column 4"},
          {"{}{}", "error: trailing characters at line 1 column 3"},
          {"[1,\n  [2,\n   x]]", "error: expected value at line 3 column 4"},
          {"[\"\xC3\xA9\", x]", "error: expected value at line 1 column 7"},  // columns count characters
          {" \r\n[1, 2.5e-3, -0, true, false, null] \n", "[1,2.5e-3,-0,true,false,null]"},
      },
      parsed);
}

TEST(JsonSyntax, Strings) {
  expect_all(
      {
          {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
          {R"("\u00e9\u00E9")", "\"\xC3\xA9\xC3\xA9\""},
          {R"("\uD83D\uDE00")", "\"\xF0\x9F\x98\x80\""},
          {"\"\xE6\x97\xA5\xF0\x9F\x98\x80\"", "\"\xE6\x97\xA5\xF0\x9F\x98\x80\""},
          {R"("a\u0000b\u001f")", R"("a\u0000b\u001f")"},
          {"\"abc", "error: EOF while parsing a string at line 1 column 5"},
          {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
          {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
          {R"("\x")", "error: invalid escape at line 1 column 3"},
          {R"("\u12G4")", "error: invalid escape at line 1 column 6"},
          {R"("\u12)", "error: EOF while parsing a string at line 1 column 6"},
          {R"("\uD800")", "error: lone leading surrogate in hex escape at line 1 column 2"},
          {R"("\uD800\n")", "error: lone leading surrogate in hex escape at line 1 column 2"},
          {R"("\uD800\u0041")", "error: lone leading surrogate in hex escape at line 1 column 2"},
          {R"("x\uDC00")", "error: lone trailing surrogate in hex escape at line 1 column 3"},
          {"\"a\xFF\"", "error: invalid UTF-8 in string at line 1 column 3"},
          {"\"\xC3\"", "error: invalid UTF-8 in string at line 1 column 2"},
          {"\"\xC0\xAF\"", "error: invalid UTF-8 in string at line 1 column 2"},           // overlong
          {"\"\xED\xA0\x80\"", "error: invalid UTF-8 in string at line 1 column 2"},       // encoded surrogate
          {"\"\xF4\x90\x80\x80\"", "error: invalid UTF-8 in string at line 1 column 2"},   // above U+10FFFF
          {"[\xFF]", "error: expected value at line 1 column 2"},
      },
      parsed);
}

// Builds depth openings, a single 1 and the matching closings, for instance [[1]] for a depth of
// 2. An object level opens with the five characters {"a": and an array level with one, which the
// column check below depends on.
std::string nested(int depth, bool objects) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (int i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// Pins the limit from both sides, for arrays and for objects: 127 levels are accepted and 128 are
// refused. The limit bounds how deep reading can recurse on input chosen by a peer.
TEST(JsonSyntax, NestingLimit) {
  for (bool objects : {false, true}) {
    EXPECT_TRUE(json::parse(nested(127, objects)).ok());
    auto deep = json::parse(nested(128, objects));
    // ASSERT leaves the test here on a surprise success, since the next line takes the error out
    // of the result.
    ASSERT_FALSE(deep.ok());
    const JsonError& e = *deep.error().json_error();
    EXPECT_EQ(e.message, "recursion limit exceeded");
    // The fault is placed at the opening that goes too deep. For arrays that is the 128th bracket,
    // column 128. For objects, 127 openings of five characters come first, so the 128th brace
    // stands at 127 * 5 + 1 = 636.
    EXPECT_EQ(e.column, objects ? 127u * 5 + 1 : 128u);
  }
  // Inside a message: the message's own object is the first level.
  const std::string inner = nested(125, false);
  // The levels add up to 1 for the message object, 1 for the array in x and 125 inside it, 127 in
  // all. No field is called x, so this also shows that skipped members count towards the limit.
  EXPECT_TRUE(json::read<SignalingInbound>(R"({"type":"room_joined","roomId":"r","participantId":"p","x":[)" +
                                           inner + "]}")
                  .ok());
  // One more bracket makes 1 + 2 + 125 = 128 levels, and the message is refused although the deep
  // part would have been ignored.
  EXPECT_FALSE(json::read<SignalingInbound>(R"({"type":"room_joined","roomId":"r","participantId":"p","x":[[)" +
                                            inner + "]]}")
                   .ok());
}

TEST(JsonSyntax, KeepsMembersInOrderWithRepeatedKeys) {
  auto v = json::parse(R"({"b":1,"a":{"x":[1.50,1e3]},"b":2})");
  ASSERT_TRUE(v.ok());
  // Both members called b are kept, giving three entries. Repeated keys are accepted at this
  // level; it is a record that refuses a repeat of one of its own fields.
  ASSERT_EQ(v->as_object().size(), 3u);
  EXPECT_EQ(v->as_object()[2].key, "b");
  // With repeated keys, find returns the first in document order, whose number is 1 and not 2. The
  // number is available as its source text.
  EXPECT_EQ(v->find("b")->number_text(), "1");
  // Each value remembers where it began. The text {"b":1,"a": takes eleven columns, so the inner
  // object starts at column 12; later conversion errors rely on this.
  EXPECT_EQ(v->find("a")->column(), 12u);
  EXPECT_EQ(json::write(*v), R"({"b":1,"a":{"x":[1.50,1e3]},"b":2})");
}

// ---- Scalars -----------------------------------------------------------------------------------------

TEST(JsonRead, Integers) {
  // Every row needs a different target type, so the runner is part of the row instead of an
  // argument shared by the table, as in expect_all.
  struct IntCase {
    std::string (*run)(std::string_view);
    std::string text, expected;
  };
  // Each width is tried at its limit and one past it. An integer that does not fit is an invalid
  // value, while a wrong kind of JSON is an invalid type; 30.0 and 1e3 belong to the second group
  // because a fraction or exponent makes a number floating point, whole or not. Negative zero is
  // accepted as unsigned and written as 0. Inside a list the error points at the element: the 300
  // in "[1, 300]" is at column 5.
  const IntCase cases[] = {
      {outcome<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {outcome<std::uint64_t>, "18446744073709551616",
       "error: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 1"},
      {outcome<std::uint64_t>, "-1", "error: invalid value: integer `-1`, expected u64 at line 1 column 1"},
      {outcome<std::uint64_t>, "-0", "0"},
      {outcome<std::uint32_t>, "4294967295", "4294967295"},
      {outcome<std::uint32_t>, "4294967296", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
      {outcome<std::uint32_t>, "30.0", "error: invalid type: floating point `30.0`, expected u32 at line 1 column 1"},
      {outcome<std::uint32_t>, "1e3", "error: invalid type: floating point `1e3`, expected u32 at line 1 column 1"},
      {outcome<std::uint32_t>, "null", "error: invalid type: null, expected u32 at line 1 column 1"},
      {outcome<std::uint32_t>, "true", "error: invalid type: boolean `true`, expected u32 at line 1 column 1"},
      {outcome<std::uint16_t>, "65535", "65535"},
      {outcome<std::uint16_t>, "65536", "error: invalid value: integer `65536`, expected u16 at line 1 column 1"},
      {outcome<std::uint16_t>, "\"0\"", "error: invalid type: string \"0\", expected u16 at line 1 column 1"},
      {outcome<std::uint8_t>, "255", "255"},
      {outcome<std::uint8_t>, "256", "error: invalid value: integer `256`, expected u8 at line 1 column 1"},
      {outcome<std::int32_t>, "-2147483648", "-2147483648"},
      {outcome<std::int32_t>, "2147483648", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 1"},
      {outcome<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {outcome<std::int64_t>, "-9223372036854775809",
       "error: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 1"},
      {outcome<std::int64_t>, "[]", "error: invalid type: sequence, expected i64 at line 1 column 1"},
      {outcome<bool>, "{}", "error: invalid type: map, expected a boolean at line 1 column 1"},
      {outcome<std::string>, "5", "error: invalid type: integer `5`, expected a string at line 1 column 1"},
      {outcome<std::vector<std::uint8_t>>, "[1, 2]", "[1,2]"},
      {outcome<std::vector<std::uint8_t>>, "[1, 300]", "error: invalid value: integer `300`, expected u8 at line 1 column 5"},
      {outcome<std::vector<std::uint8_t>>, "1", "error: invalid type: integer `1`, expected a sequence at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.text), c.expected) << c.text;
}

// Exact comparison is intended, since the reader must give the nearest representable value and not
// merely a close one.
TEST(JsonRead, FloatsAreReadToTheNearestValue) {
  auto f = [](std::string_view text) { return json::read<float>(text).value(); };
  EXPECT_EQ(f("1"), 1.0f);
  EXPECT_EQ(f("0.1"), 0.1f);
  EXPECT_EQ(f("-2.5e-1"), -0.25f);
  // Halfway between 1 and the next float plus a little: rounding through a double would give 1.
  EXPECT_EQ(f("1.000000059604644775390625000001"), std::nextafter(1.0f, 2.0f));
  // A number beyond the largest float, about 3.4e38, is read as infinity and is not an error. Code
  // that needs finite values has to check after reading.
  EXPECT_EQ(f("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(f("-1e39"), -std::numeric_limits<float>::infinity());
  // The exponent itself is twenty nines, more than a 64-bit integer holds, so the result must not
  // depend on storing the exponent in one.
  EXPECT_EQ(f("1e99999999999999999999"), std::numeric_limits<float>::infinity());
  // Too small for even the least subnormal float, about 1.4e-45, so it becomes zero, again without
  // an error.
  EXPECT_EQ(f("1e-60"), 0.0f);
  // Negative zero compares equal to zero, so the sign that underflow must keep can be seen only
  // through signbit.
  EXPECT_TRUE(std::signbit(f("-1e-60")));
  EXPECT_EQ(json::read<double>("1e400").value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json::read<double>("0.1").value(), 0.1);
  EXPECT_EQ(outcome<float>("\"1\""), "error: invalid type: string \"1\", expected f32 at line 1 column 1");
  EXPECT_EQ(outcome<double>("null"), "error: invalid type: null, expected f64 at line 1 column 1");
}

// ---- Records and tagged unions -------------------------------------------------------------------

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Replaces the first "UUID" with the 36-character identifier, and returns text without that word
// unchanged. Columns in expected errors count the expanded text, which is 32 characters longer:
// the null after "segmentMs" stands at column 76 in the raw literal and is reported at 76 + 32 =
// 108.
std::string with_uuid(std::string text) {
  const auto at = text.find("UUID");
  if (at != std::string::npos) text.replace(at, 4, kUuid);
  return text;
}

TEST(JsonRead, SignalingMessages) {
  // Follows the order of the kinds in the union's shape. It is shared by each row that expects the
  // full list of tags.
  const std::string all_tags =
      "`peer_ready`, `offer`, `ice_candidate`, `bye`, `quality-change`, `error`, `room_joined`, "
      "`control_revoke`, `control_grant`, `recording_start`, `recording_consent_response`";
  // Rows compare rewritten text, so members appear in shape order whatever the input order. A
  // missing field is reported at the closing bracket, as in {"type":"bye"} with its brace at
  // column 14, but a duplicate at the second key. Repeats of unknown keys pass. In the array form
  // the tag is left out of the count, so ["bye","s1"] has length 1. A syntax fault inside the
  // message outranks an earlier unknown tag, which is why the row with the bare x reports column
  // 17 and not `nope`.
  const std::vector<Case> cases = {
      // The tag may stand anywhere; escaped keys are compared unescaped.
      {R"({"sessionId":"s1","peer":"viewer","type":"peer_ready"})",
       R"({"type":"peer_ready","sessionId":"s1","peer":"viewer"})"},
      {R"({"\u0074ype":"peer_ready","sessionId":"s1","peer":"device"})",
       R"({"type":"peer_ready","sessionId":"s1","peer":"device"})"},
      {R"({"type":"bye","sessionId":"s1","from":"server"})",
       R"({"type":"bye","sessionId":"s1","from":"server","reason":null})"},
      {R"({"type":"offer","sessionId":"s1","sdp":"v=0","from":"server"})",
       "error: unknown variant `server`, expected `device` or `viewer` at line 1 column 53"},
      {R"({"type":"quality_change","sessionId":"s"})",
       "error: unknown variant `quality_change`, expected one of " + all_tags + " at line 1 column 9"},
      {R"({"type":"Quality-change"})",
       "error: unknown variant `Quality-change`, expected one of " + all_tags + " at line 1 column 9"},
      {R"({"type":"bye"})", "error: missing field `sessionId` at line 1 column 14"},
      {R"({"type":"bye","SessionId":"s1","from":"viewer"})", "error: missing field `sessionId` at line 1 column 47"},
      // A conversion fault comes before the test for missing fields, the first in document order.
      {R"({"type":"offer","sdp":5,"sessionId":7})",
       "error: invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"type":"room_joined","roomId":"r","roomId":"r","participantId":"p"})",
       "error: duplicate field `roomId` at line 1 column 36"},
      {R"({"type":"bye","sessionId":"s","from":"viewer","reason":null,"reason":"x"})",
       "error: duplicate field `reason` at line 1 column 61"},
      {R"({"type":"room_joined","x":1,"x":2,"roomId":"r","participantId":"p"})",
       R"({"type":"room_joined","roomId":"r","participantId":"p"})"},
      {R"({"type":"control_revoke","screenShareId":"x","reason":"y","extra":[1,{"a":null}]})",
       R"({"type":"control_revoke","screenShareId":"x","reason":"y"})"},
      {R"({"type":"bye","type":"bye","sessionId":"s","from":"viewer"})", "error: duplicate field `type` at line 1 column 15"},
      {R"({"type":"nope","type":"bye"})", "error: unknown variant `nope`, expected one of " + all_tags +
                                             " at line 1 column 9"},
      {R"({"sessionId":"s"})", "error: missing field `type` at line 1 column 17"},
      {R"({"type":7})", "error: invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {R"("bye")", "error: invalid type: string \"bye\", expected internally tagged enum SignalingInbound at line 1 column 1"},
      {"null", "error: invalid type: null, expected internally tagged enum SignalingInbound at line 1 column 1"},
      // Defaults, optional and ranged fields.
      {with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s"})"),
       with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s","segmentMs":30000,"finalizeEndpoint":null})")},
      {with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s","segmentMs":null})"),
       "error: invalid type: null, expected u32 at line 1 column 108"},
      {with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s","segmentMs":5000.0})"),
       "error: invalid type: floating point `5000.0`, expected u32 at line 1 column 108"},
      {R"({"type":"recording_start","recordingId":"67E55044-10B1-426F-9247-BB680E5FE0C8","sessionId":"s","segmentMs":5})",
       with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s","segmentMs":5,"finalizeEndpoint":null})")},
      {R"({"type":"recording_start","recordingId":"not-a-uuid","sessionId":"s"})",
       "error: invalid value: string \"not-a-uuid\", expected UUID at line 1 column 41"},
      {R"({"type":"recording_start","recordingId":5,"sessionId":"s"})",
       "error: invalid type: integer `5`, expected UUID at line 1 column 41"},
      {R"({"type":"control_grant","screenShareId":"x","fencingVersion":1,"sequenceNo":18446744073709551615,"ttlSeconds":30})",
       R"({"type":"control_grant","screenShareId":"x","fencingVersion":1,"sequenceNo":18446744073709551615,"ttlSeconds":30})"},
      {R"({"type":"control_grant","screenShareId":"x","fencingVersion":1,"sequenceNo":-1,"ttlSeconds":30})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 77"},
      {R"({"type":"control_grant","screenShareId":"x","fencingVersion":1,"sequenceNo":1,"ttlSeconds":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 92"},
      // Enumerations: a string or a one-member object.
      {R"({"type":"error","code":"AUTH_FAILED","message":"m"})",
       R"({"type":"error","code":"AUTH_FAILED","message":"m","sessionId":null})"},
      {R"({"type":"error","code":"auth_failed","message":"m"})",
       "error: unknown variant `auth_failed`, expected one of `AUTH_FAILED`, `SESSION_NOT_FOUND`, `ROLE_TAKEN` at line 1 column 24"},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":{"CONSENTED":{}}})"),
       with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":"CONSENTED"})")},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":{"DECLINED":null}})"),
       with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":"DECLINED"})")},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":{"CONSENTED":1}})"),
       "error: invalid type: integer `1`, expected null or an empty object at line 1 column 135"},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":{}})"),
       "error: invalid value: map, expected map with a single key at line 1 column 122"},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":{"CONSENTED":null,"DECLINED":null}})"),
       "error: invalid value: map, expected map with a single key at line 1 column 122"},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":{"MAYBE":null}})"),
       "error: unknown variant `MAYBE`, expected `CONSENTED` or `DECLINED` at line 1 column 123"},
      {with_uuid(R"({"type":"recording_consent_response","recordingId":"UUID","participantId":"p","decision":0})"),
       "error: invalid type: integer `0`, expected string or map at line 1 column 122"},
      // Array form.
      {R"(["bye","s1","viewer"])", R"({"type":"bye","sessionId":"s1","from":"viewer","reason":null})"},
      {R"(["bye","s1","viewer","done"])", R"({"type":"bye","sessionId":"s1","from":"viewer","reason":"done"})"},
      {R"(["bye","s1"])", "error: invalid length 1, expected struct variant SignalingInbound::Bye with 3 elements at line 1 column 12"},
      {R"(["bye","s1","viewer",null,0])", "error: invalid length 4, expected 3 elements in sequence at line 1 column 28"},
      {"[]", "error: missing field `type` at line 1 column 2"},
      {"[7]", "error: invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {with_uuid(R"(["recording_start","UUID","s"])"),
       with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s","segmentMs":30000,"finalizeEndpoint":null})")},
      // Around the value: white space only, checked after the value's own faults.
      {" \t\r\n[\"bye\",\"s1\",\"viewer\"] \n", R"({"type":"bye","sessionId":"s1","from":"viewer","reason":null})"},
      {R"(["bye","s1","viewer"]x)", "error: trailing characters at line 1 column 22"},
      {R"({"type":"bye"} x)", "error: missing field `sessionId` at line 1 column 14"},
      // Missing fields and wrong lengths are found where reading stopped: the closing bracket.
      {"{\n  \"type\": \"bye\",\n  \"from\": \"viewer\"\n  }", "error: missing field `sessionId` at line 4 column 3"},
      {"[\n  \"bye\",\n  \"s1\"\n]", "error: invalid length 1, expected struct variant SignalingInbound::Bye with 3 elements at line 4 column 1"},
      {R"({"type":"nope", x})", "error: key must be a string at line 1 column 17"},
      {"{\n  \"type\": \"offer\",\n  \"sdp\": 5\n}", "error: invalid type: integer `5`, expected a string at line 3 column 10"},
  };
  // Naming the instance yields a function pointer of the type expect_all takes.
  expect_all(cases, outcome<SignalingInbound>);
}

TEST(JsonRead, PeerTextInErrorsIsCut) {
  // A peer's megabyte of text must not come back as a megabyte of error.
  const std::string huge(1 << 20, 'x');
  // Peer text is cut after 256 characters and followed by an ellipsis, one character that takes
  // three bytes in UTF-8.
  const std::string clipped = std::string(256, 'x') + "\xe2\x80\xa6";
  // The rows place the long text where an error could quote it: as the tag, as the value before a
  // duplicate key, as a sender name beside another long field, and as a number of 4000 digits. The
  // duplicate error names the field and leaves the value out, and the number is cut inside its
  // backquotes.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":")" + huge + R"("})", "unknown variant `" + clipped + "`"},
      {R"({"type":"offer","sessionId":"s","from":"viewer","sdp":")" + huge + R"(","sdp":"v"})", "duplicate field `sdp`"},
      {R"({"type":"offer","sessionId":")" + huge + R"(","from":")" + huge + R"("})", "unknown variant `" + clipped + "`"},
      {R"({"type":"peer_ready","sessionId":)" + std::string(4000, '9') + R"(,"peer":"viewer"})",
       "invalid type: integer `" + std::string(256, '9') + "\xe2\x80\xa6`"},
  };
  for (const auto& [text, want] : cases) {
    const auto r = json::read<SignalingInbound>(text);
    ASSERT_FALSE(r.ok());
    const std::string shown = r.error().display();
    // The bound leaves room for the 256 quoted characters, the list of allowed names and the
    // position. The failure messages use substr so that a broken limit does not flood the test
    // log.
    EXPECT_LT(shown.size(), 1024u) << shown.substr(0, 200);
    // Searches for a part of the text, since the list of expected names and the position around it
    // are covered by the exact tests.
    EXPECT_NE(shown.find(want), std::string::npos) << shown.substr(0, 400);
  }
}

TEST(JsonRead, NestedRecords) {
  // The payload may be an object or an array inside an object message, and both come out as an
  // object with candidate before from, the shape's order. The two position rules meet here: for
  // the empty array the fault is its closing bracket at column 70, while for a string in the same
  // place it is the value's start at column 69. Missing usernameFragment leaves no trace in the
  // output, but missing sdpMid becomes null.
  const std::vector<Case> cases = {
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c"}})",
       R"({"type":"ice_candidate","sessionId":"s","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null},"from":"viewer"})"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":["c"]})",
       R"({"type":"ice_candidate","sessionId":"s","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null},"from":"viewer"})"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":["c","0",65535,"u"]})",
       R"({"type":"ice_candidate","sessionId":"s","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u"},"from":"viewer"})"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":[]})",
       "error: invalid length 0, expected struct IceCandidatePayload with 4 elements at line 1 column 70"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":"c"})",
       "error: invalid type: string \"c\", expected struct IceCandidatePayload at line 1 column 69"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
       "error: invalid value: integer `65536`, expected u16 at line 1 column 102"},
      {R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMLineIndex":0.0}})",
       "error: invalid type: floating point `0.0`, expected u16 at line 1 column 102"},
      {R"({"type":"quality-change","sessionId":"s","params":null})",
       R"({"type":"quality-change","sessionId":"s","params":null,"initiatedBy":null})"},
      {R"({"type":"quality-change","sessionId":"s","params":{"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6,"codec":{"vp9":null}}})",
       R"({"type":"quality-change","sessionId":"s","params":{"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6,"audioKbps":null,"codec":"vp9"},"initiatedBy":null})"},
      {R"({"type":"quality-change","sessionId":"s","params":{"height":2,"fps":3}})", "error: missing field `width` at line 1 column 70"},
      {R"({"type":"quality-change","sessionId":"s","params":[1,2,3,4,5,6,null]})",
       "error: invalid length 7, expected struct QualityParams with 8 elements at line 1 column 68"},
      {R"({"type":"quality-change","sessionId":"s","params":[1,2,3,4,5,6,null,"jpeg_diff"]})",
       R"({"type":"quality-change","sessionId":"s","params":{"width":1,"height":2,"fps":3,"bitrateKbpsMin":4,"bitrateKbpsMax":5,"keyframeIntervalSec":6,"audioKbps":null,"codec":"jpeg_diff"},"initiatedBy":null})"},
      {R"({"type":"quality-change","sessionId":"s","params":[1,2,3,4,5,6,null,"H264"]})",
       "error: unknown variant `H264`, expected one of `h264`, `vp9`, `jpeg_diff` at line 1 column 69"},
  };
  expect_all(cases, outcome<SignalingInbound>);
}

TEST(JsonRead, InputMessages) {
  // The same rules with a tag called "kind". Here the tag can come last, after the unknown nested
  // member that gets dropped. An action may also be an object with one member, so {"down":null} is
  // written back as "down". Two objects placed one after the other are not a stream: the second
  // starts at column 40 and counts as trailing characters.
  const std::vector<Case> cases = {
      {R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})",
       R"({"kind":"mouse","x":0.5,"y":0.25,"button":null,"action":"move","wheel_dy":null})"},
      {R"({"kind":"mouse","x":1,"y":0,"button":255,"action":{"down":null},"wheel_dy":2147483647})",
       R"({"kind":"mouse","x":1.0,"y":0.0,"button":255,"action":"down","wheel_dy":2147483647})"},
      {R"({"kind":"mouse","x":"1","y":0,"action":"move"})", "error: invalid type: string \"1\", expected f32 at line 1 column 21"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"move","button":1.0})",
       "error: invalid type: floating point `1.0`, expected u8 at line 1 column 54"},
      {R"({"kind":"mouse","x":0,"y":0,"action":"move","wheel_dy":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 56"},
      {R"({"action":"down","code":"KeyA","x":1,"nested":{"a":[1]},"kind":"key"})",
       R"({"kind":"key","code":"KeyA","action":"down","modifiers":0})"},
      {R"({"kind":"key","code":"","action":"up","modifiers":null})", "error: invalid type: null, expected u8 at line 1 column 51"},
      {R"({"kind":"key","code":"KeyA","action":"wheel"})", "error: unknown variant `wheel`, expected `down` or `up` at line 1 column 38"},
      {R"({"kind":"KEY","code":"KeyA","action":"up"})", "error: unknown variant `KEY`, expected `mouse` or `key` at line 1 column 9"},
      {R"(["key","KeyA","down"])", R"({"kind":"key","code":"KeyA","action":"down","modifiers":0})"},
      {R"(["mouse",0.1,0.2,null,"move"])",
       R"({"kind":"mouse","x":0.1,"y":0.2,"button":null,"action":"move","wheel_dy":null})"},
      {R"(["mouse",0.1,0.2])", "error: invalid length 2, expected struct variant InputMessage::Mouse with 5 elements at line 1 column 17"},
      {R"(["key","KeyA","down",0,1])", "error: invalid length 4, expected 3 elements in sequence at line 1 column 25"},
      {R"({"kind":"key","code":"a","action":"up"}{"kind":"key","code":"a","action":"up"})",
       "error: trailing characters at line 1 column 40"},
  };
  expect_all(cases, outcome<InputMessage>);
}

TEST(JsonRead, Envelope) {
  // A record without a tag counts each array element, so [true] has length 1 of 2, whereas a union
  // would not count its first. Unknown members such as "extra" are dropped, and "true" in quotes
  // is not a boolean.
  const std::vector<Case> cases = {
      {R"({"success":false,"data":{"serverTime":"t","requireRepair":true},"extra":[{}]})",
       R"({"success":false,"data":{"serverTime":"t","requireRepair":true}})"},
      {R"({"success":true})", "error: missing field `data` at line 1 column 16"},
      {"", "error: EOF while parsing a value at line 1 column 1"},
      {R"([true,{"serverTime":"t","requireRepair":false}])", R"({"success":true,"data":{"serverTime":"t","requireRepair":false}})"},
      {R"([true,{"serverTime":"t","requireRepair":false},1])", "error: invalid length 3, expected 2 elements in sequence at line 1 column 49"},
      {R"([true])", "error: invalid length 1, expected struct ApiOk with 2 elements at line 1 column 6"},
      {R"({"success":"true","data":{}})", "error: invalid type: string \"true\", expected a boolean at line 1 column 12"},
      {R"({"success":true,"data":{"serverTime":"t","requireRepair":1}})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 58"},
  };
  expect_all(cases, outcome<ApiOk<HeartbeatResponse>>);

  // The payload kept as a value and read later still reports where it stood.
  auto ok = json::read<ApiOk<json::Value>>("{\"success\":true,\n \"data\":{\"serverTime\":7}}");
  // The envelope succeeds because its payload is taken as an untyped value; the wrong type of
  // serverTime is not noticed until the second step.
  ASSERT_TRUE(ok.ok());
  auto reply = json::read_value<HeartbeatResponse>(ok->data);
  ASSERT_FALSE(reply.ok());
  // The position comes from the stored value, not from a fresh parse. On the second line a space,
  // "data": and the brace fill columns 1 to 9, and "serverTime": runs from 10 to 22, so the 7 is
  // at column 23. The outer error's display adds the "json error: " prefix, which outcome avoids
  // by asking the inner error.
  EXPECT_EQ(reply.error().display(),
            "json error: invalid type: integer `7`, expected a string at line 2 column 23");
}

// ---- Writing ---------------------------------------------------------------------------------------

TEST(JsonWrite, RecordsKeepTheirOrderValuesSortTheirKeys) {
  // The last optional is empty, so usernameFragment must be missing from both written forms below.
  // The index is a present 0, which must not be mistaken for none.
  const IceCandidatePayload c{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, std::nullopt};
  EXPECT_EQ(json::write(c), R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})");
  // Going through a built value loses the shape's order, because its keys are sorted by byte. That
  // puts sdpMLineIndex before sdpMid: they agree up to sdpM, and L (0x4C) is less than i (0x69).
  EXPECT_EQ(json::write_json(json::to_value(c)),
            R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"})");

  const nlohmann::json built = {{"zeta", 1}, {"Alpha", {{"b", true}, {"a", nullptr}}}, {"alpha", "x"}};
  // Upper case sorts before lower case in byte order, and the nested object is sorted by the same
  // rule, so a precedes b.
  EXPECT_EQ(json::write(built), R"({"Alpha":{"a":null,"b":true},"alpha":"x","zeta":1})");

  // Assigning to the variant type first makes the union's shape apply. Written as a plain Bye, the
  // value would have no "type" member.
  const SignalingInbound bye = Bye{"s1", SignalingParty::Server, "done"};
  EXPECT_EQ(json::write(bye), R"({"type":"bye","sessionId":"s1","from":"server","reason":"done"})");
  EXPECT_EQ(json::write_json(json::to_value(bye)), R"({"from":"server","reason":"done","sessionId":"s1","type":"bye"})");
  // PeerRole has two names, for 0 and 1, so a cast from 9 matches none. The writer gives null for
  // it, which reading would not accept as a PeerRole.
  EXPECT_EQ(json::write(static_cast<PeerRole>(9)), "null");
  EXPECT_EQ(json::enum_name(ErrorCode::RoleTaken), "ROLE_TAKEN");
}

// A union with a kind of no fields, written to a page as a status.
struct Idle {};
struct Connecting {
  std::string session_id;
};
using Status = std::variant<Idle, Connecting>;
auto json_shape(json::Tag<Status>) {
  // The first kind has a record without fields, so an Idle is nothing but its tag. The same name
  // serves as the tag and as the name in errors.
  return json::tagged_union<Status>(
      "Status", "kind", json::kind("Idle", json::record<Idle>("Idle")),
      json::kind("Connecting", json::record<Connecting>("Connecting", json::field("sessionId", &Connecting::session_id))));
}

TEST(JsonWrite, UnionsPutTheirTagFirst) {
  EXPECT_EQ(json::write(Status{Idle{}}), R"({"kind":"Idle"})");
  EXPECT_EQ(json::write(Status{Connecting{"s"}}), R"({"kind":"Connecting","sessionId":"s"})");
  EXPECT_EQ(json::write_json(json::to_value(Status{Connecting{"s"}})), R"({"kind":"Connecting","sessionId":"s"})");
  // In object form an unknown member is ignored even when the kind has no fields. The array form
  // has no names to ignore, so the next check expects an extra element to be refused.
  EXPECT_EQ(outcome<Status>(R"({"kind":"Idle","sessionId":"s"})"), R"({"kind":"Idle"})");
  // The tag is not counted, which leaves length 1 against 0. The position is the closing bracket,
  // the tenth character.
  EXPECT_EQ(outcome<Status>(R"(["Idle",1])"), "error: invalid length 1, expected 0 elements in sequence at line 1 column 10");
  // Keys of built values in byte order, non-ASCII after ASCII; a nested record sorted as well.
  const nlohmann::json body = {{"\xC3\xA9", 1}, {"z", json::to_value(HeartbeatResponse{"t", true})}};
  // The first byte of é is 0xC3, above z at 0x7A, so its key comes last. This holds only if bytes
  // are compared as unsigned. Inside, requireRepair moves ahead of serverTime, the reverse of the
  // record's order.
  EXPECT_EQ(json::write(body), "{\"z\":{\"requireRepair\":true,\"serverTime\":\"t\"},\"\xC3\xA9\":1}");
}

TEST(JsonWrite, FloatsInTheirShortestForm) {
  // Whole values keep a ".0" so that they still read as floating point. The digits are the fewest
  // that identify the float: neighbours of 123456792 lie 8 apart, and 0.1f needs one digit where
  // its exact double value would need many more. JSON has no spelling for NaN or infinity, so both
  // become null.
  const std::pair<float, const char*> floats[] = {
      {0.0f, "0.0"},           {-0.0f, "-0.0"},   {1.0f, "1.0"},     {0.1f, "0.1"},
      {33.333332f, "33.333332"}, {123456792.0f, "123456792.0"}, {1e20f, "1e+20"}, {1e-7f, "1e-07"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, text] : floats) {
    EXPECT_EQ(json::write(v), text);
    // The non-finite rows are skipped because null cannot be read back as a float. Since -0.0
    // equals 0.0, its sign is secured by the text comparison above and not by this one.
    if (std::isfinite(v)) {
      EXPECT_EQ(json::read<float>(text).value(), v) << text;
    }
  }
  EXPECT_EQ(json::write(0.1), "0.1");
  EXPECT_EQ(json::write(std::vector<double>{2.0, 1e300}), "[2.0,1e+300]");
  EXPECT_EQ(json::write(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  // An 8-bit integer is a character type in C++, so this guards against writing a raw byte where
  // the number is meant.
  EXPECT_EQ(json::write(std::int8_t{-128}), "-128");
}

TEST(JsonWrite, StringsEscapeOnlyWhatMustBeEscaped) {
  // Here text is the string value itself. Quotes, backslashes and characters below 0x20 are
  // escaped; slash, 0x7F and non-ASCII text stay as they are. A byte that is not UTF-8 becomes
  // U+FFFD on writing, although the reader would refuse it. The explicit length 4 keeps the
  // leading zero byte in the string, and the split literal stops b from being taken as another
  // digit of \xFF.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(c.text), c.expected);
    EXPECT_EQ(json::write_json(nlohmann::json(c.text)), c.expected);  // the built-value path agrees
  }
}

// ---- Mutated inputs --------------------------------------------------------------------------------

// Whatever the bytes, the reader gives a value or a positioned error, and what it gives back is
// written in a form that reads back the same.
TEST(JsonRead, MutatedInputsGiveAValueOrAnError) {
  // Seeds cover objects, an array message, nested arrays, escapes, exponents and enumerations in
  // object form, and each is valid for at least one of the types tried below. Starting from valid
  // text makes it likely that a small edit still reaches the conversion step.
  const std::string seeds[] = {
      R"({"type":"ice_candidate","sessionId":"s","from":"viewer","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":1}})",
      R"({"type":"quality-change","sessionId":"s","params":[1,2,3,4,5,6,null,{"vp9":{}}],"initiatedBy":"\u00e9"})",
      R"(["control_grant","x",1,18446744073709551615,30])",
      with_uuid(R"({"type":"recording_start","recordingId":"UUID","sessionId":"s","x":[[{"y":-0.5e-3}]]})"),
      R"({"kind":"mouse","x":0.5,"y":1e-3,"button":null,"action":{"wheel":null},"wheel_dy":-3})",
  };
  // Weighted towards characters that matter to the grammar: brackets, number parts and the letters
  // of true, false and null. A control character, the two bytes of é and the invalid byte FF reach
  // the string checks.
  const std::string alphabet = "{}[]\":,0123456789-+.eE \\utrfalsn\x01\xC3\xA9\xFF";
  // A constant seed makes a failure repeatable. The generator's sequence is fixed by the C++
  // standard, and taking remainders avoids the library's distributions, whose results may differ
  // between platforms.
  std::mt19937 rng(20240607);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % std::size(seeds)];
    // One to three edits per round. The empty check must come before the next index is drawn,
    // because a remainder by a size of zero is undefined; deleting or cutting can empty the text
    // after any edit.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !text.empty(); --edits) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes one to three bytes; erase stops at the end of the string when fewer remain.
        // Bytes and not characters are removed, so a multi-byte sequence can be split.
        case 1: text.erase(at, 1 + rng() % 3); break;
        case 2: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // Cuts the text at the chosen place, the way a message broken off in transit would end.
        // With at equal to 0 nothing is left.
        default: text.resize(at); break;
      }
    }
    // The argument is an empty type_identity whose only purpose is to carry T, so one body serves
    // the three calls. ASSERT and return leave this lambda alone, and the remaining types are
    // still tried on the same text.
    auto check = [&](auto tag) {
      using T = typename decltype(tag)::type;
      auto r = json::read<T>(text);
      if (!r) {
        const JsonError* e = r.error().json_error();
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->message.empty());
        // The line is optional in the error type, but a fault found while reading from text has to
        // carry one.
        EXPECT_TRUE(e->line.has_value()) << text;
        return;
      }
      // Counted before the infinity exception, so skipped mouse messages are included. One round
      // can add up to three, since each type is tried separately.
      ++accepted;
      // An infinite float is written as null by rule, so it cannot read back.
      if constexpr (std::is_same_v<T, InputMessage>) {
        // An edit to an exponent can produce this: 1e-3 turned into 1e93 overflows a float and is
        // read as infinity. Writing then gives null, which x and y do not accept because they are
        // not optional.
        if (const Mouse* m = std::get_if<Mouse>(&*r); m && !(std::isfinite(m->x) && std::isfinite(m->y))) return;
      }
      // This first writing may differ from the input in order, spacing, defaults and dropped
      // members, so it is not compared with text.
      const std::string written = json::write(*r);
      auto again = json::read<T>(written);
      ASSERT_TRUE(again.ok()) << written << " <- " << text;
      // After one pass the form must be stable. Comparing the two writings checks the values as
      // well, without an equality operator on the message types.
      EXPECT_EQ(json::write(*again), written);
    };
    check(std::type_identity<SignalingInbound>{});
    check(std::type_identity<InputMessage>{});
    // The untyped value accepts whatever is valid JSON, including seeds that the two unions reject
    // for their tag, so this call tests the grammar and the writer without any shape.
    check(std::type_identity<json::Value>{});
  }
  // Out of at most 60,000 attempts. Without a floor the test would also pass if each input were
  // refused, and the round-trip checks would never run.
  EXPECT_GT(accepted, 1000);  // the loop reaches the accepting paths too
}

}  // namespace
}  // namespace pelmor
