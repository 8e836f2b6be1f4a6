#pragma once
// The agent's side of one WebRTC connection with a viewer, on GStreamer's webrtcbin.
//
// The viewer offers, the agent answers. The agent sends one H.264 video stream (stream id
// "pelmor-screen") and keeps the data channels the viewer opens ("input", "control", "clipboard").
// Everything GStreamer reports arrives on its own threads; those callbacks only post PeerEvents into
// a bounded queue (or mark a keyframe request) and never wait. Promises resume the awaiting
// coroutine on its executor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "buffer_pool.hpp"
#include "clipboard.hpp"
#include "encoder/openh264.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;
typedef struct _GstElement GstElement;
typedef struct _GstBin GstBin;

namespace pelmor {

// One STUN or TURN server of a session.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// One ICE candidate in the RTCIceCandidateInit form, as signaling carries it both ways.
struct IceCandidatePayload {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// What the connection reports, in the order it happened.
struct PeerEvent {
  struct LocalCandidate { IceCandidatePayload candidate; };
  struct InputData { SharedBytes data; };
  struct ControlOpen {};
  struct ControlData { SharedBytes data; };
  struct ClipboardOpen {};
  struct ClipboardData { SharedBytes data; };
  struct ConnectionFailed {};  // the connection went disconnected or failed
  struct Closed {};

  using Value = std::variant<LocalCandidate, InputData, ControlOpen, ControlData, ClipboardOpen,
                             ClipboardData, ConnectionFailed, Closed>;
  Value value;
};

// How the current session's media travels; session control keeps it and logs it by name.
enum class TransportMode { P2p, WssFallback };
std::string_view transport_mode_name(TransportMode mode);  // "P2p", "WssFallback"

// A shared handle to one of the viewer's data channels.
class DataChannel {
 public:
  explicit DataChannel(GstWebRTCDataChannel* channel);  // takes a reference of its own
  DataChannel(const DataChannel& other);
  DataChannel& operator=(const DataChannel& other);
  DataChannel(DataChannel&& other) noexcept;
  DataChannel& operator=(DataChannel&& other) noexcept;
  ~DataChannel();

  std::string label() const;
  bool is_open() const;
  // Sends one text message. The error is the stack's own words.
  Result<void> send_text(const std::string& text) const;

 private:
  GstWebRTCDataChannel* channel_;
};

// The latest channel the viewer opened under one label; empty until then.
using DataChannelSlot = std::shared_ptr<rt::AsyncMutex<std::optional<DataChannel>>>;

struct SessionDescription {
  enum class Type { Offer, Answer };
  Type type = Type::Answer;
  std::string sdp;
};

// The rules the session applies to what it is given and what the stack reports, and the video
// source it builds; none of it needs a session, so each can be checked on its own.
namespace peer {

struct SdpAttribute {
  std::string key;
  std::string value;  // empty for a flag attribute such as "a=rtcp-mux"
};

struct SdpMedia {
  std::string media;  // "video", "audio", "application", ...
  std::uint16_t port = 0;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<SdpAttribute> attributes;
};

struct SdpSession {
  std::vector<SdpAttribute> attributes;
  std::vector<SdpMedia> media;
};

// Parses a session description by the SDP grammar: line form, line order, required lines and the
// fields of the lines the negotiation reads. The error names the line ("line 3: ...").
Result<SdpSession> parse_sdp(std::string_view text);

// The H.264 format the agent sends in answer to an offer.
struct VideoFormat {
  int payload_type = 0;                        // the viewer's number
  std::string profile_level_id;                // the viewer's, when it gave one
  std::optional<int> twcc_extension_id;        // transport-wide congestion control, when offered
};

// The first offered H.264 format with packetization mode 1 that has the same profile as one the
// agent registers (42 00, 42 e0, 64 00; the level is free); failing that, the first offered H.264
// format with packetization mode 1. Mode 0 is never chosen: the payloader cannot produce it.
std::optional<VideoFormat> choose_h264_format(const SdpSession& offer);

// A remote candidate text without its leading "candidate:" (exactly these bytes, only at the
// start); empty for the viewer's end-of-candidates. Fails with the reason when the rest is not a
// candidate attribute value.
Result<std::string> parse_remote_candidate(std::string_view text);

// The stack's local candidate in the form the viewer is given: "candidate:", foundation,
// component, transport in lower case, priority, address, port, "typ" and type, then " tcptype X"
// for TCP and " raddr A rport P" when there is a related address. None when it does not parse.
std::optional<std::string> format_local_candidate(std::string_view stack_candidate);

// The ICE servers as webrtcbin takes them: one STUN server ("stun://host:port") and any number of
// TURN servers ("turn://user:password@host:port?transport=udp", user and password escaped).
struct IceConfig {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
};

// Checks every URL ("stun:", "stuns:", "turn:", "turns:" forms) and the TURN credentials. libnice
// takes one STUN server (the first "stun:" URL) and no STUN over TLS ("stuns:" URLs are accepted and
// not used).
Result<IceConfig> map_ice_servers(const std::vector<IceServerEntry>& servers);

// RTP timestamp advance per frame: the duration in seconds times 90000, truncated.
std::uint32_t rtp_timestamp_step(std::uint64_t frame_duration_us);

// Presentation times for the video track: the first frame at the pipeline's running time, each
// later one exactly rtp_timestamp_step(duration) RTP ticks after the one before, whatever the wall
// clock does (the payloader turns these times back into exactly those ticks).
class FrameClock {
 public:
  // `now_ns`: the running time at this write; only the first frame uses it.
  std::uint64_t next_pts(std::uint64_t frame_duration_us, std::uint64_t now_ns);

 private:
  std::optional<std::uint64_t> next_ticks_;
};

// The video track's source as the session builds it, added to `bin`: a live appsrc taking H.264
// access units (Annex B) and the RTP payloader behind it, not linked further.
struct VideoSource {
  GstElement* appsrc = nullptr;
  GstElement* payloader = nullptr;
};
Result<VideoSource> add_video_source(GstBin* bin);

// Queues one access unit on such a source without copying it. Never blocks.
Result<void> push_access_unit(GstElement* appsrc, const SharedBytes& access_unit, std::uint64_t pts_ns,
                              std::uint64_t frame_duration_us);

// "Keyframe wanted": raised by the viewer's picture-loss and full-intra requests and by the
// connection coming up, taken by the capture loop. At most one request is granted per interval; a
// request raised inside the interval waits for its end rather than being lost.
class KeyframeRequests {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KeyframeRequests(Clock::duration min_interval) : min_interval_(min_interval) {}

  void raise() noexcept { pending_.store(true, std::memory_order_release); }
  bool take(Clock::time_point now) noexcept;

 private:
  Clock::duration min_interval_;
  std::atomic<bool> pending_{false};
  std::atomic<Clock::rep> last_granted_{Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace peer

// Its callbacks hand their work to the executor of the coroutine that creates it: create it from a
// task of the long-lived runtime.
class PeerSession final : public ClipboardChannel {
 public:
  struct Created {
    std::shared_ptr<PeerSession> session;
    rt::Receiver<PeerEvent> events;  // capacity 64; ends after Closed
  };

  // Builds the peer connection with these ICE servers and the send-only H.264 track, ready for an
  // offer. Errors: "new_peer_connection: ..." and "add_track: ...".
  static rt::awaitable<Result<Created>> create(const std::vector<IceServerEntry>& ice_servers);

  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;
  ~PeerSession() override;

  // Applies the viewer's offer and returns the answer at once; local candidates follow as
  // LocalCandidate events. Errors: "parse offer: ...", "set_remote_description: ...",
  // "create_answer: ...", "set_local_description: ...".
  rt::awaitable<Result<SessionDescription>> handle_offer(std::string offer_sdp);

  // Hands one of the viewer's candidates to ICE. Error: "add_ice_candidate: ...".
  rt::awaitable<Result<void>> add_remote_candidate(IceCandidatePayload candidate);

  // One text message on "control" / "clipboard". Before the viewer opened the channel the message
  // is dropped and the call succeeds. Errors: "control send: ...", "clipboard send: ...".
  rt::awaitable<Result<void>> send_control(std::string text);
  rt::awaitable<Result<void>> send_clipboard(std::string text) override;

  // The largest message the channel carries: what the SCTP transport allows (webrtcbin keeps to
  // 65,536 bytes whatever larger size the viewer offers).
  std::size_t max_message_size() const override;

  // Sends one H.264 access unit (Annex B) without copying it; the RTP timestamp advances by
  // rtp_timestamp_step(frame_duration_us) per frame. Before the answer has been applied (or after
  // close) it sends nothing and succeeds. Never blocks. Error: "write_sample: ...".
  Result<void> write_access_unit(const SharedBytes& access_unit, std::uint64_t frame_duration_us);

  // The same for an encoded frame (its `data`); the frame's timestamp and keyframe flag are not used.
  Result<void> write_encoded_frame(const EncodedFrame& frame, std::uint64_t frame_duration_us) {
    return write_access_unit(frame.data, frame_duration_us);
  }

  // Whether the viewer needs a keyframe now (see peer::KeyframeRequests); the capture loop ORs this
  // into its force-keyframe flag.
  bool take_keyframe_request();

  // Closes the connection and delivers Closed. A second close succeeds at once. Error: "pc close: ...".
  rt::awaitable<Result<void>> close();

  struct Impl;

 private:
  explicit PeerSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor
