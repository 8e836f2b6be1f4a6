#pragma once
// Signaling with the server: JSON text frames tagged by "type", both ways, over one WebSocket
// connection per session (TLS for wss).
//
//   connect_signaling(url)     TCP + TLS + the opening handshake, bounded as a whole
//   SignalingClient::start     hands the connection to a reader task and a writer task, both on one
//                              strand of their own (a Beast stream must be used from one strand)
//   inbound queue (32)         reader -> session task: every accepted frame, in order
//   outbound queue (32)        session task and peer-event loop -> writer, through SignalingClient::send
//
// Events are logged under the target "pelmor_agent::session::signaling". No text or log line of this
// module shows the URL's user-info, query or fragment (the device token and the resume token travel
// in the query); a URL is named by scheme, host, port and path only.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "session/peer.hpp"
#include "session/quality.hpp"
#include "uuid.hpp"

namespace pelmor {

inline constexpr std::string_view kSignalingTarget = "pelmor_agent::session::signaling";

// ---------------------------------------------------------------------------------------------
// Payload records and enumerations

enum class PeerRole : std::uint8_t { Device, Viewer };
enum class SignalingParty : std::uint8_t { Device, Viewer, Server };
enum class VideoCodec : std::uint8_t { H264, Vp9, JpegDiff };
enum class SignalingErrorCode : std::uint8_t {
  AuthFailed, SessionNotFound, SessionForbidden, SessionEnded, RoleTaken, HeartbeatTimeout,
  ProtocolViolation, Internal
};
// A participant's answer to a recording; the recording's consent tracker keeps these.
enum class ConsentDecision : std::uint8_t { Pending, Consented, Rejected };

inline auto json_shape(json::Tag<PeerRole>) { return json::enumeration<PeerRole>("device", "viewer"); }
inline auto json_shape(json::Tag<SignalingParty>) {
  return json::enumeration<SignalingParty>("device", "viewer", "server");
}
inline auto json_shape(json::Tag<VideoCodec>) { return json::enumeration<VideoCodec>("h264", "vp9", "jpeg_diff"); }
inline auto json_shape(json::Tag<SignalingErrorCode>) {
  return json::enumeration<SignalingErrorCode>("AUTH_FAILED", "SESSION_NOT_FOUND", "SESSION_FORBIDDEN",
                                               "SESSION_ENDED", "ROLE_TAKEN", "HEARTBEAT_TIMEOUT",
                                               "PROTOCOL_VIOLATION", "INTERNAL");
}
inline auto json_shape(json::Tag<ConsentDecision>) {
  return json::enumeration<ConsentDecision>("PENDING", "CONSENTED", "REJECTED");
}

// How a code stands in text, as in "signaling error SessionEnded: ...": "AuthFailed", "RoleTaken", ...
std::string_view signaling_error_code_display(SignalingErrorCode code) noexcept;
// How a decision stands in log fields: "Pending", "Consented", "Rejected".
std::string_view consent_decision_display(ConsentDecision decision) noexcept;

// IceCandidatePayload (session/peer.hpp) as signaling carries it. Read: "candidate" required, the
// other three optional (an array may stop after the candidate). Written: "candidate", "sdpMid" and
// "sdpMLineIndex" always (null when none), "usernameFragment" only when present.
inline auto json_shape(json::Tag<IceCandidatePayload>) {
  using T = IceCandidatePayload;
  return json::record<T>("IceCandidatePayload", json::field("candidate", &T::candidate),
                         json::field("sdpMid", &T::sdp_mid), json::field("sdpMLineIndex", &T::sdp_mline_index),
                         json::field("usernameFragment", &T::username_fragment).omit_if_none());
}

// The stream parameters that may come with a quality change. Read and checked in full; nothing uses
// the values (the profile alone drives a change). In the array form all eight elements are needed.
struct QualityParams {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps_min = 0;
  std::uint32_t bitrate_kbps_max = 0;
  std::uint32_t keyframe_interval_sec = 0;
  std::optional<std::uint32_t> audio_kbps;
  VideoCodec codec = VideoCodec::H264;
};

inline auto json_shape(json::Tag<QualityParams>) {
  using T = QualityParams;
  return json::record<T>("QualityParams", json::field("width", &T::width), json::field("height", &T::height),
                         json::field("fps", &T::fps), json::field("bitrateKbpsMin", &T::bitrate_kbps_min),
                         json::field("bitrateKbpsMax", &T::bitrate_kbps_max),
                         json::field("keyframeIntervalSec", &T::keyframe_interval_sec),
                         json::field("audioKbps", &T::audio_kbps), json::field("codec", &T::codec))
      .require_all_elements();
}

// ---------------------------------------------------------------------------------------------
// Inbound messages: what the server sends. Members are named after their JSON keys in snake_case.

// The kinds live in a namespace of their own (a class nested in the union's holder would not be
// default-constructible where std::variant needs it); SignalingInbound names each one.
namespace signaling_inbound {

// Session messages
struct PeerReady {
  std::string session_id;
  PeerRole peer = PeerRole::Device;
};
struct Offer {
  std::string session_id;
  std::string sdp;
  PeerRole from = PeerRole::Viewer;
};
struct Answer {
  std::string session_id;
  std::string sdp;
  PeerRole from = PeerRole::Viewer;
};
struct IceCandidate {
  std::string session_id;
  IceCandidatePayload candidate;
  PeerRole from = PeerRole::Viewer;
};
struct Bye {
  std::string session_id;
  SignalingParty from = SignalingParty::Viewer;
  std::optional<std::string> reason;
};
struct QualityChange {
  std::string session_id;
  QualityProfile profile = QualityProfile::Balanced;
  std::optional<QualityParams> params;
  std::optional<std::string> initiated_by;
};
struct Error {
  SignalingErrorCode code = SignalingErrorCode::Internal;
  std::string message;
  std::optional<std::string> session_id;
};
// Room, screen-share and control messages
struct RoomJoined {
  std::string room_id;
  std::string participant_id;
};
struct RoomParticipantLeft {
  std::string room_id;
  std::string participant_id;
};
struct ScreenShareStart {
  std::string room_id;
  std::string screen_share_id;
  std::string participant_id;
};
struct ScreenShareStop {
  std::string room_id;
  std::string screen_share_id;
  std::string reason;
};
struct ControlRequest {
  std::string screen_share_id;
  std::string requester_participant_id;
};
struct ControlGrant {
  std::string screen_share_id;
  std::string participant_id;
  std::string fence_token;
  std::uint32_t fencing_version = 0;
  std::uint64_t sequence_no = 0;
  std::uint32_t ttl_seconds = 0;
};
struct ControlRevoke {
  std::string screen_share_id;
  std::string reason;
};
struct MultiStreamOffer {
  std::string room_id;
  std::string participant_id;
  std::string sdp;
};
struct MultiStreamAnswer {
  std::string room_id;
  std::string participant_id;
  std::string sdp;
};
struct MultiStreamIce {
  std::string room_id;
  std::string participant_id;
  IceCandidatePayload candidate;
};
// Recording messages
struct RecordingStart {
  Uuid recording_id;
  std::string session_id;
  std::uint32_t segment_ms = 30000;  // when absent (null is an error)
  std::optional<std::string> segment_url_endpoint;
  std::optional<std::string> segment_ack_endpoint;
  std::optional<std::string> finalize_endpoint;
};
struct RecordingStop {
  Uuid recording_id;
  std::optional<std::string> reason;
};
struct RecordingCancelled {
  Uuid recording_id;
  std::optional<std::string> reason;
};
struct RecordingConsentResponse {
  Uuid recording_id;
  std::string participant_id;
  ConsentDecision decision = ConsentDecision::Pending;
  std::optional<std::string> text_version;
};

}  // namespace signaling_inbound

struct SignalingInbound {
  using PeerReady = signaling_inbound::PeerReady;
  using Offer = signaling_inbound::Offer;
  using Answer = signaling_inbound::Answer;
  using IceCandidate = signaling_inbound::IceCandidate;
  using Bye = signaling_inbound::Bye;
  using QualityChange = signaling_inbound::QualityChange;
  using Error = signaling_inbound::Error;
  using RoomJoined = signaling_inbound::RoomJoined;
  using RoomParticipantLeft = signaling_inbound::RoomParticipantLeft;
  using ScreenShareStart = signaling_inbound::ScreenShareStart;
  using ScreenShareStop = signaling_inbound::ScreenShareStop;
  using ControlRequest = signaling_inbound::ControlRequest;
  using ControlGrant = signaling_inbound::ControlGrant;
  using ControlRevoke = signaling_inbound::ControlRevoke;
  using MultiStreamOffer = signaling_inbound::MultiStreamOffer;
  using MultiStreamAnswer = signaling_inbound::MultiStreamAnswer;
  using MultiStreamIce = signaling_inbound::MultiStreamIce;
  using RecordingStart = signaling_inbound::RecordingStart;
  using RecordingStop = signaling_inbound::RecordingStop;
  using RecordingCancelled = signaling_inbound::RecordingCancelled;
  using RecordingConsentResponse = signaling_inbound::RecordingConsentResponse;

  // In the order of the tags in the "unknown variant" text.
  using Value = std::variant<PeerReady, Offer, Answer, IceCandidate, Bye, QualityChange, Error, RoomJoined,
                             RoomParticipantLeft, ScreenShareStart, ScreenShareStop, ControlRequest,
                             ControlGrant, ControlRevoke, MultiStreamOffer, MultiStreamAnswer, MultiStreamIce,
                             RecordingStart, RecordingStop, RecordingCancelled, RecordingConsentResponse>;
  Value value;
};

// The message tag of a kind: "peer_ready", ..., "quality-change", ...
std::string_view signaling_inbound_tag(const SignalingInbound& message) noexcept;

// Reads the text of one frame: the object form (the "type" member anywhere) or the array form (the
// tag first). Unknown keys are skipped; a key given twice, a missing required field, a value of
// another type, an unknown tag or anything after the value rejects the whole frame. Error texts
// (AgentError::Json) include "duplicate field `k`", "missing field `k`", "unknown variant `x`,
// expected one of `peer_ready`, ..." and "invalid length 1, expected struct variant
// SignalingInbound::Bye with 3 elements" (the count is of the elements after the tag), with the line
// and column where the fault was found (JsonError).
// Keeps no state; never fails otherwise.
Result<SignalingInbound> read_signaling_inbound(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Outbound messages: what the agent sends. The agent queues register_device, answer, ice_candidate
// and bye; the other four are part of the set and written the same way.

namespace signaling_outbound {

struct RegisterDevice {
  std::string session_id;
};
struct RegisterViewer {
  std::string session_id;
};
struct RegisterResume {
  std::string session_id;
  std::string resume_token;
};
struct Offer {
  std::string session_id;
  std::string sdp;
};
struct Answer {
  std::string session_id;
  std::string sdp;
};
struct IceCandidate {
  std::string session_id;
  IceCandidatePayload candidate;
};
struct Bye {
  std::string session_id;
  std::optional<std::string> reason;  // left out when none
};
struct ControlTokenInvalid {
  std::string screen_share_id;
  std::string participant_id;
  std::string code;
  std::optional<std::uint64_t> sequence_no;  // key "sequence_no"; left out when none
};

}  // namespace signaling_outbound

struct SignalingOutbound {
  using RegisterDevice = signaling_outbound::RegisterDevice;
  using RegisterViewer = signaling_outbound::RegisterViewer;
  using RegisterResume = signaling_outbound::RegisterResume;
  using Offer = signaling_outbound::Offer;
  using Answer = signaling_outbound::Answer;
  using IceCandidate = signaling_outbound::IceCandidate;
  using Bye = signaling_outbound::Bye;
  using ControlTokenInvalid = signaling_outbound::ControlTokenInvalid;

  using Value = std::variant<RegisterDevice, RegisterViewer, RegisterResume, Offer, Answer, IceCandidate, Bye,
                             ControlTokenInvalid>;
  Value value;
};

// The compact JSON text of one frame: "type" first, then the kind's members in order, optional ones
// left out when none (except the candidate's "sdpMid" and "sdpMLineIndex", written as null).
// Example: {"type":"bye","sessionId":"S1","reason":"client_stop"}
std::string write_signaling_outbound(const SignalingOutbound& message);

// ---------------------------------------------------------------------------------------------
// The connection

// Bounds of the connection. The defaults are the product's; tests pass shorter ones.
struct SignalingTimeouts {
  // TCP connect, TLS handshake and the opening handshake together.
  std::chrono::milliseconds connect{15'000};
  // No frame from the server for this long fails the read ("signaling read error"). A ping goes out
  // when half of it has passed in silence, so a live server (which answers pings) never trips it.
  std::chrono::milliseconds idle{60'000};
  // How long a closing handshake may take: the agent's Close going out and the server's reply.
  std::chrono::milliseconds close{2'000};
  // How long one outbound frame may take to be written. The idle time-out counts only data received,
  // so a server that keeps sending but stops reading would hold the writer, and every sender behind
  // it, for ever: past this the writer fails ("signaling write error") and the connection is dropped.
  std::chrono::milliseconds write{10'000};
};

// Name resolution for the dial: hands `done` the addresses of `host` and `port`, or an error, on any
// thread. When none is given, the system's resolver (getaddrinfo on a thread of its own, which
// nothing can interrupt). The dial stops waiting for it at its deadline; a later answer is dropped.
using SignalingResolveDone =
    std::function<void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;
using SignalingResolve = std::function<void(std::string host, std::string port, SignalingResolveDone done)>;

// One open WebSocket connection (upgraded, handshake done), not yet used by any task. Move-only;
// destroying one that was never started closes the socket at once.
class SignalingConnection {
 public:
  struct Impl;
  explicit SignalingConnection(std::unique_ptr<Impl> impl);
  SignalingConnection(SignalingConnection&&) noexcept;
  SignalingConnection& operator=(SignalingConnection&&) noexcept;
  ~SignalingConnection();

  // "wss://host:port/path": what texts and logs may show of the URL dialled.
  const std::string& display_url() const;

 private:
  friend class SignalingClient;
  std::unique_ptr<Impl> impl_;
};

// Dials `url` ("ws" or "wss"; the scheme's port when none is given; the path "/" when empty): TCP,
// then for wss TLS with the system's trusted roots (SSL_CERT_FILE honoured), SNI and a check of the
// certificate's chain and host name (or IP address); then the opening handshake with only Host,
// Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key (no subprotocol, no compression).
// The path and query are sent as given (already encoded). All of it completes within
// `timeouts.connect`, else fails. Errors: AgentError::Internal "ws connect failed: " and a text that
// names the failed step and the URL without user-info, query or fragment, for example
//   "ws connect failed: TLS handshake: certificate verify failed (wss://127.0.0.1:4433/ws)"
//   "ws connect failed: timed out after 15000 ms during WebSocket handshake (wss://...)".
// The deadline holds in every step, name resolution too ("... during name resolution (...)"): the
// dial answers at the deadline and whatever still runs finishes alone, its result dropped.
// A caller that stops waiting (its wait cancelled) ends the dial at once: the socket is closed.
// Never blocks a thread; returns on the caller's executor.
rt::awaitable<Result<SignalingConnection>> connect_signaling(std::string url, SignalingTimeouts timeouts = {},
                                                            SignalingResolve resolve = {});

// "scheme://host[:port]/path" of an absolute URL (the port only when the URL gives one), dropping
// user-info, query and fragment; none when the text does not parse as an absolute URL.
std::optional<std::string> signaling_url_display(std::string_view url);

inline constexpr std::size_t kSignalingQueueCapacity = 32;
// Larger inbound frames fail the read ("signaling read error").
inline constexpr std::size_t kSignalingMaxFrameBytes = std::size_t{1} << 20;

// The front through which the session task and the peer-event loop queue outbound messages: it
// holds the sending side of the outbound queue and nothing else. Share it by shared_ptr; the queue
// ends, and the writer closes the connection, once every copy of the sender is gone.
class SignalingClient {
 public:
  explicit SignalingClient(rt::Sender<SignalingOutbound> outbound) : outbound_(std::move(outbound)) {}

  // Takes the connection over and starts, on one new strand, the reader task (frames ->
  // read_signaling_inbound -> `inbound`) and the writer task (`outbound` -> frames). Keeps no handle
  // and cannot fail; nothing cancels the tasks. They end by themselves:
  //   reader: the server's Close (INFO "signaling socket closed by peer", `reason`), a read error or
  //     idle time-out (WARN "signaling read error", `error`), or `inbound`'s receiver gone when it
  //     has a message to hand over. A frame that does not read logs WARN "drop unrecognised
  //     signaling frame" with `error`, `body` (escaped, cut at about 512 bytes on a character
  //     boundary) and `body_len`, and reading goes on; past the first few a minute they are only
  //     counted (WARN "dropped N unreadable frames"). Binary frames, pings and pongs are skipped
  //     (pings are answered). Dropping `inbound`'s sender ends the inbound queue.
  //   writer: the end of the outbound queue (it writes what was queued, sends Close 1000 and waits
  //     up to `timeouts.close` for the reply), or a failed write (WARN "signaling write error",
  //     `error`; the queue's receiver is dropped, so waiting and later sends fail). A frame not
  //     written within `timeouts.write` is a failed write: the connection is dropped with it.
  // The connection is released when both have ended. Only posts work, so it may be called anywhere.
  static void start(SignalingConnection connection, rt::Sender<SignalingInbound> inbound,
                    rt::Receiver<SignalingOutbound> outbound, SignalingTimeouts timeouts = {});

  // Waits for room in the outbound queue (callers served in order) and queues the message. Success
  // means queued, not written. Once the writer has ended: AgentError::Internal "signaling tx closed",
  // at once, the message dropped.
  rt::awaitable<Result<void>> send(SignalingOutbound message) const;
  // Queues the message only when there is room now and nobody waits for it; false otherwise (or once
  // the writer has ended), the message dropped. For an end that cannot wait.
  bool try_send(SignalingOutbound message) const { return outbound_.try_send(std::move(message)); }

 private:
  rt::Sender<SignalingOutbound> outbound_;
};

}  // namespace pelmor
