#include "session/peer/session.hpp"

#include <gst/sdp/sdp.h>
#include <gst/video/video.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "logging/log.hpp"
#include "session/peer/data_channel.hpp"
#include "session/peer/event_hub.hpp"
#include "session/peer/frame_watch.hpp"
#include "session/peer/gst.hpp"
#include "session/peer/h264_format.hpp"
#include "session/peer/rtp_clock.hpp"
#include "session/peer/sdp.hpp"
#include "session/peer/video_source.hpp"

namespace pelmor {
namespace {

using namespace peer;

constexpr std::string_view kLogTarget = "pelmor_agent::session::peer";
constexpr const char* kStreamId = "pelmor-screen";
constexpr const char* kTrackId = "video";
constexpr std::size_t kEventQueueCapacity = 64;
constexpr auto kKeyframeRequestInterval = std::chrono::milliseconds(500);

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  if (!candidate || !*candidate) return;  // the end of gathering is not reported
  auto text = peer::format_local_candidate(candidate);
  if (!text) return;
  {
    auto& gathered = *binding<SessionBinding>(data).gathered;
    std::lock_guard lock(gathered.lock);
    gathered.values.push_back(text->substr(std::string_view("candidate:").size()));
  }
  IceCandidatePayload payload{std::move(*text), std::string(), std::uint16_t{0}, std::nullopt};
  binding<SessionBinding>(data).hub->post(PeerEvent{PeerEvent::LocalCandidate{std::move(payload)}});
}

void on_gathering_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto& gathered = *binding<SessionBinding>(data).gathered;
  std::lock_guard lock(gathered.lock);
  gathered.complete = true;
}

// The answer's text; an answer to a later offer also lists the candidates gathered so far (in the
// first media section: every section shares the one bundled transport) and, once gathering has
// completed, "end-of-candidates".
std::string answer_text(const GstSDPMessage* answer, GatheredCandidates* gathered) {
  GstSDPMessage* copy = nullptr;
  if (gathered == nullptr || gst_sdp_message_copy(answer, &copy) != GST_SDP_OK) copy = nullptr;
  if (copy != nullptr && gst_sdp_message_medias_len(copy) > 0) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(copy, 0));
    std::lock_guard lock(gathered->lock);
    for (const std::string& value : gathered->values) gst_sdp_media_add_attribute(media, "candidate", value.c_str());
    if (gathered->complete) gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
  }
  gchar* text = gst_sdp_message_as_text(copy != nullptr ? copy : answer);
  std::string out = text ? text : "";
  g_free(text);
  if (copy != nullptr) gst_sdp_message_free(copy);
  return out;
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  auto& session = binding<SessionBinding>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      // Whatever was sent before the viewer could decode it is gone: start it with a keyframe.
      session.keyframes->raise();
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      session.hub->post(PeerEvent{PeerEvent::ConnectionFailed{}});
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      session.hub->post(PeerEvent{PeerEvent::Closed{}});
      break;
    default:
      break;
  }
}

// The viewer's picture-loss and full-intra requests come up from the RTP session as force-key-unit
// events.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
    binding<peer::KeyframeRequests>(data).raise();
  }
  return GST_PAD_PROBE_OK;
}

// The payloader announces its own profile-level-id and sprop-parameter-sets; webrtcbin intersects
// what it receives with the viewer's format, and on a later offer these fields can leave nothing in
// common. The parameter sets travel in-band with every keyframe anyway.
GstPadProbeReturn on_payloader_caps(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_field(s, "sprop-parameter-sets") && !gst_structure_has_field(s, "profile-level-id")) {
    return GST_PAD_PROBE_OK;
  }
  CapsPtr stripped(gst_caps_copy(caps));
  gst_structure_remove_fields(gst_caps_get_structure(stripped.get(), 0), "sprop-parameter-sets", "profile-level-id", nullptr);
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(stripped.get());
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

// webrtcbin's DTLS elements share one certificate for the whole process, made (a new private key)
// when the first of them is created: 100-150 ms that would otherwise fall inside the answer to the
// first session's offer. The first peer has it made on the blocking pool while the session
// registers and waits for its viewer; an offer that comes sooner waits for the same one.
rt::awaitable<void> make_dtls_certificate() {
  co_await rt::spawn_blocking([] {
    GstElement* decoder = gst_element_factory_make("dtlsdec", nullptr);
    if (decoder) gst_object_unref(gst_object_ref_sink(decoder));
    return decoder != nullptr;
  });
}

void prepare_dtls_certificate(const rt::Executor& executor) {
  static std::once_flag once;
  std::call_once(once, [&] { rt::spawn(executor, make_dtls_certificate(), "dtls certificate"); });
}

struct BusContext {
  rt::Executor executor;
  GstElement* pipeline;  // the bus's own pipeline: alive whenever the bus calls
};

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  // Nobody pops this bus: drop everything so nothing piles up. Elements that webrtcbin links late
  // ask for the latency to be distributed again; that is done on the runtime, not here.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    auto* pipeline = GST_ELEMENT(gst_object_ref(static_cast<BusContext*>(data)->pipeline));
    boost::asio::post(static_cast<BusContext*>(data)->executor, [pipeline] {
      gst_bin_recalculate_latency(GST_BIN(pipeline));
      gst_object_unref(pipeline);
    });
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && log::enabled(log::Level::Debug, kLogTarget)) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    log::debug(kLogTarget, "pipeline error",
               {log::text("element", GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : ""),
                log::display("error", take_error_message(error, "unknown"))});
  }
  // A dropped message is ours to free; each one holds its source element (and so the pipeline).
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// webrtcbin names the track after its transceiver object ("msid:<stream> webrtctransceiver0"), and a
// parented object cannot be renamed: give the track its id in the answer instead.
void name_track(GstSDPMessage* sdp, const char* transceiver_name) {
  const std::string from = std::string("msid:") + kStreamId + " " + transceiver_name;
  const std::string to = std::string("msid:") + kStreamId + " " + kTrackId;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!attr->value || std::strcmp(attr->key, "ssrc") != 0) continue;
      std::string value = attr->value;
      auto at = value.find(from);
      if (at == std::string::npos || at + from.size() != value.size()) continue;
      value.replace(at, from.size(), to);
      GstSDPAttribute renamed;
      gst_sdp_attribute_set(&renamed, "ssrc", value.c_str());
      gst_sdp_media_replace_attribute(media, a, &renamed);
    }
  }
}

}  // namespace

std::string_view transport_mode_name(TransportMode mode) {
  return mode == TransportMode::P2p ? "P2p" : "WssFallback";
}

struct PeerSession::Impl {
  rt::Executor executor;
  ElementPtr pipeline;
  GstElement* webrtc = nullptr;      // owned by the pipeline
  GstElement* appsrc = nullptr;      // owned by the pipeline
  GstElement* capsfilter = nullptr;  // owned by the pipeline
  std::unique_ptr<GstWebRTCRTPTransceiver, GstObjectUnref> transceiver;
  std::uint32_t ssrc = 0;

  std::shared_ptr<EventHub> hub;
  std::shared_ptr<GatheredCandidates> gathered = std::make_shared<GatheredCandidates>();
  DataChannelSlot control_channel = std::make_shared<rt::AsyncMutex<std::optional<DataChannel>>>();
  DataChannelSlot clipboard_channel = std::make_shared<rt::AsyncMutex<std::optional<DataChannel>>>();
  std::shared_ptr<peer::KeyframeRequests> keyframes = std::make_shared<peer::KeyframeRequests>(kKeyframeRequestInterval);

  std::atomic<bool> remote_description_set{false};
  std::atomic<bool> bound{false};
  std::atomic<bool> closed{false};

  std::mutex clock_mutex;
  peer::FrameClock frame_clock;

  ~Impl() {
    if (pipeline && !closed.exchange(true)) {
      if (hub) hub->seal();
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    if (hub) hub->finish(std::nullopt);
  }

  // The payloader's output and the transceiver's codec preference for the chosen offered format.
  void configure_video(const peer::VideoFormat& format) {
    CapsPtr filter = rtp_h264_caps(format.payload_type);
    gst_caps_set_simple(filter.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
    if (format.twcc_extension_id) {
      std::string field = "extmap-" + std::to_string(*format.twcc_extension_id);
      gst_caps_set_simple(filter.get(), field.c_str(), G_TYPE_STRING, std::string(kTwccUri).c_str(), nullptr);
    }
    g_object_set(capsfilter, "caps", filter.get(), nullptr);

    CapsPtr preference = rtp_h264_caps(format.payload_type);
    if (!format.profile_level_id.empty()) {
      gst_caps_set_simple(preference.get(), "profile-level-id", G_TYPE_STRING, format.profile_level_id.c_str(), nullptr);
    }
    g_object_set(transceiver.get(), "codec-preferences", preference.get(), nullptr);
  }
};

PeerSession::PeerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerSession::~PeerSession() = default;

rt::awaitable<Result<PeerSession::Created>> PeerSession::create(const std::vector<IceServerEntry>& ice_servers) {
  if (auto r = ensure_gstreamer(); !r) co_return step_error("new_peer_connection", r.error().text());
  auto ice = peer::map_ice_servers(ice_servers);
  if (!ice) co_return step_error("new_peer_connection", ice.error().text());

  auto impl = std::make_unique<Impl>();
  impl->executor = co_await boost::asio::this_coro::executor;
  prepare_dtls_certificate(impl->executor);
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("pelmor-peer"))));
  auto* bin = GST_BIN(impl->pipeline.get());
  peer::send_without_clock_waits(bin);
  {
    std::unique_ptr<GstBus, GstObjectUnref> bus(gst_element_get_bus(impl->pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), on_bus_message, new BusContext{impl->executor, impl->pipeline.get()},
                             [](gpointer data) { delete static_cast<BusContext*>(data); });
  }

  auto add = [bin](const char* factory) -> GstElement* {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element) gst_bin_add(bin, element);
    return element;
  };

  impl->webrtc = add("webrtcbin");
  if (!impl->webrtc) co_return step_error("new_peer_connection", missing_element("webrtcbin"));
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (ice->stun_server) g_object_set(impl->webrtc, "stun-server", ice->stun_server->c_str(), nullptr);
  for (const auto& turn : ice->turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
    // The URL holds the credentials: it stays out of the error.
    if (!added) co_return step_error("new_peer_connection", "webrtcbin refused a TURN server");
  }

  // The track: access units -> RTP H.264 -> the webrtcbin sink whose stream id is "pelmor-screen".
  auto source = peer::add_video_source(bin);
  if (!source) co_return step_error("add_track", source.error().text());
  impl->appsrc = source->appsrc;
  GstElement* payloader = source->payloader;
  impl->capsfilter = add("capsfilter");
  if (!impl->capsfilter) co_return step_error("add_track", missing_element("capsfilter"));
  do {
    impl->ssrc = g_random_int();
  } while (impl->ssrc == 0);
  g_object_set(impl->capsfilter, "caps", rtp_h264_caps(96).get(), nullptr);
  if (!gst_element_link(payloader, impl->capsfilter)) {
    co_return step_error("add_track", "the video elements could not be linked");
  }
  PadPtr sink(gst_element_request_pad_simple(impl->webrtc, "sink_%u"));
  if (!sink) co_return step_error("add_track", "webrtcbin gave no sink pad");
  g_object_set(sink.get(), "msid", kStreamId, nullptr);
  {
    PadPtr filter_src(gst_element_get_static_pad(impl->capsfilter, "src"));
    if (GST_PAD_LINK_FAILED(gst_pad_link(filter_src.get(), sink.get()))) {
      co_return step_error("add_track", "the video track could not be linked to webrtcbin");
    }
  }
  {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    if (!transceiver) co_return step_error("add_track", "webrtcbin gave no transceiver");
    impl->transceiver.reset(transceiver);
  }
  // Send-only, NACK answered by retransmission.
  g_object_set(impl->transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
               nullptr);

  // (No structured binding here: g++ 12 destroys one twice inside a coroutine.)
  auto queue = rt::channel<PeerEvent>(kEventQueueCapacity);
  impl->hub = std::make_shared<EventHub>(impl->executor, std::move(queue.first));

  {
    PadPtr appsrc_pad(gst_element_get_static_pad(impl->appsrc, "src"));
    gst_pad_add_probe(appsrc_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                      new std::shared_ptr<peer::KeyframeRequests>(impl->keyframes),
                      delete_shared_notify<peer::KeyframeRequests>);
    PadPtr payloader_pad(gst_element_get_static_pad(payloader, "src"));
    gst_pad_add_probe(payloader_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_payloader_caps, nullptr, nullptr);
  }

  auto session_binding = std::make_shared<SessionBinding>();
  session_binding->hub = impl->hub;
  session_binding->gathered = impl->gathered;
  session_binding->control_channel = impl->control_channel;
  session_binding->clipboard_channel = impl->clipboard_channel;
  session_binding->keyframes = impl->keyframes;
  connect(impl->webrtc, "on-ice-candidate", on_ice_candidate, session_binding);
  route_data_channels(impl->webrtc, session_binding);
  connect(impl->webrtc, "notify::connection-state", on_connection_state, session_binding);
  connect(impl->webrtc, "notify::ice-gathering-state", on_gathering_state, session_binding);

  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    co_return step_error("new_peer_connection", "the pipeline did not start");
  }
  std::shared_ptr<PeerSession> session(new PeerSession(std::move(impl)));
  co_return Created{std::move(session), std::move(queue.second)};
}

rt::awaitable<Result<SessionDescription>> PeerSession::handle_offer(std::string offer_sdp) {
  Impl& s = *impl_;
  auto parsed = peer::parse_sdp(offer_sdp);
  if (!parsed) co_return step_error("parse offer", parsed.error().text());
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &message) != GST_SDP_OK) {
    if (message) gst_sdp_message_free(message);
    co_return step_error("parse offer", "not a session description");
  }
  DescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
  auto format = peer::choose_h264_format(*parsed);
  if (!format) co_return step_error("create_answer", "the offer has no H.264 format with packetization-mode=1");
  // Before the remote description: webrtcbin matches the offer against these.
  s.configure_video(*format);

  auto applied = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(s.webrtc, "set-remote-description", offer.get(), promise); });
  if (auto failure = promise_failure(applied)) co_return step_error("set_remote_description", *failure);
  s.remote_description_set = true;

  auto created = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, promise); });
  if (auto failure = promise_failure(created)) co_return step_error("create_answer", *failure);
  GstWebRTCSessionDescription* raw_answer = nullptr;
  if (created.reply) {
    gst_structure_get(created.reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
  }
  if (!raw_answer) co_return step_error("create_answer", "webrtcbin produced no answer");
  DescriptionPtr answer(raw_answer);
  name_track(answer->sdp, GST_OBJECT_NAME(s.transceiver.get()));
  // The first answer goes out before gathering starts; a later one carries what was gathered.
  SessionDescription result{SessionDescription::Type::Answer,
                            answer_text(answer->sdp, s.bound ? s.gathered.get() : nullptr)};

  auto set = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(s.webrtc, "set-local-description", answer.get(), promise); });
  if (auto failure = promise_failure(set)) co_return step_error("set_local_description", *failure);
  s.bound = true;
  co_return result;
}

rt::awaitable<Result<void>> PeerSession::add_remote_candidate(IceCandidatePayload candidate) {
  // webrtcbin would queue a candidate without a remote description and never say so.
  if (!impl_->remote_description_set) co_return step_error("add_ice_candidate", "remote description is not set");
  auto value = peer::parse_remote_candidate(candidate.candidate);
  if (!value) co_return step_error("add_ice_candidate", value.error().text());
  if (value->empty()) co_return ok();  // the viewer's end of candidates
  // Every media section shares the one bundled transport, so the line index is always 0.
  std::string attribute = "candidate:" + *value;
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", 0u, attribute.c_str());
  co_return ok();
}

namespace {

// The lock is held for the whole send: sends on one channel go out one at a time.
rt::awaitable<Result<void>> send_on_slot(DataChannelSlot slot, std::string text, std::string_view step, bool closed,
                                         std::optional<std::string_view> when_empty) {
  auto guard = co_await slot->lock();
  if (!*guard) {
    if (when_empty) log::debug(kLogTarget, *when_empty);
    co_return ok();
  }
  if (closed || !(*guard)->is_open()) co_return step_error(step, "DataChannel is not opened");
  if (auto sent = (*guard)->send_text(text); !sent) co_return step_error(step, sent.error().text());
  co_return ok();
}

}  // namespace

rt::awaitable<Result<void>> PeerSession::send_control(std::string text) {
  co_return co_await send_on_slot(impl_->control_channel, std::move(text), "control send", impl_->closed,
                                  "send_control: no control channel open yet; dropping");
}

rt::awaitable<Result<void>> PeerSession::send_clipboard(std::string text) {
  co_return co_await send_on_slot(impl_->clipboard_channel, std::move(text), "clipboard send", impl_->closed,
                                  std::nullopt);
}

Result<void> PeerSession::write_access_unit(const SharedBytes& access_unit, std::uint64_t frame_duration_us) {
  Impl& s = *impl_;
  if (!s.bound || s.closed || !access_unit || access_unit->empty()) return ok();
  std::uint64_t pts;
  {
    std::lock_guard lock(s.clock_mutex);
    GstClockTime now = gst_element_get_current_running_time(s.pipeline.get());
    pts = s.frame_clock.next_pts(frame_duration_us, GST_CLOCK_TIME_IS_VALID(now) ? now : 0);
  }
  auto pushed = peer::push_access_unit(s.appsrc, access_unit, pts, frame_duration_us);
  if (auto* watcher = peer::frame_watcher(); watcher && pushed) watcher->pushed(pts, FrameWatcher::Clock::now());
  return pushed;
}

std::size_t PeerSession::max_message_size() const {
  constexpr std::size_t kDefault = 65536;  // what SCTP data channels assume when nothing was said
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(impl_->webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return kDefault;
  guint64 size = 0;
  g_object_get(sctp, "max-message-size", &size, nullptr);
  gst_object_unref(sctp);
  return size == 0 ? kDefault : static_cast<std::size_t>(size);
}

bool PeerSession::take_keyframe_request() { return impl_->keyframes->take(peer::KeyframeRequests::Clock::now()); }

rt::awaitable<Result<void>> PeerSession::close() {
  Impl& s = *impl_;
  if (s.closed.exchange(true)) co_return ok();
  // Nothing the teardown makes webrtcbin report reaches the queue; Closed is ours to deliver.
  s.hub->seal();
  GstElement* pipeline = s.pipeline.get();
  // Stopping joins GStreamer's threads: not on a runtime worker, never on a GStreamer thread.
  auto change = co_await rt::spawn_blocking([pipeline] { return gst_element_set_state(pipeline, GST_STATE_NULL); });
  s.hub->finish(PeerEvent{PeerEvent::Closed{}});
  if (change == GST_STATE_CHANGE_FAILURE) co_return step_error("pc close", "the pipeline did not stop");
  co_return ok();
}

}  // namespace pelmor
