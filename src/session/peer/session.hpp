#pragma once
// The agent's side of one WebRTC connection with a viewer, on GStreamer's webrtcbin.
//
// The viewer offers, the agent answers. The agent sends one H.264 video stream (stream id
// "pelmor-screen") and keeps the data channels the viewer opens ("input", "control", "clipboard").
// Everything GStreamer reports arrives on its own threads; those callbacks only post PeerEvents into
// a bounded queue (or mark a keyframe request) and never wait. Promises resume the awaiting
// coroutine on its executor.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "buffer_pool.hpp"
#include "clipboard_channel.hpp"
#include "encoder/encoder.hpp"
#include "result.hpp"
#include "runtime/runtime.hpp"
#include "session/peer/events.hpp"
#include "session/peer/ice.hpp"

namespace pelmor {

// How the current session's media travels; session control keeps it and logs it by name.
enum class TransportMode { P2p, WssFallback };
std::string_view transport_mode_name(TransportMode mode);  // "P2p", "WssFallback"

struct SessionDescription {
  enum class Type { Offer, Answer };
  Type type = Type::Answer;
  std::string sdp;
};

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
