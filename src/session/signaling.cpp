#include "session/signaling.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <exception>
#include <utility>

#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "text.hpp"

namespace pelmor {

// ---------------------------------------------------------------------------------------------
// Message shapes (found by argument-dependent lookup: they live beside the kinds)

namespace signaling_inbound {

inline auto json_shape(json::Tag<SignalingInbound::Value>) {
  using In = SignalingInbound;
  using json::field;
  using json::kind;
  using json::record;
  // The quoted names are the wire format and must match the server letter for letter. They do not
  // follow one style: "quality-change" has a hyphen where the other compound kinds have
  // underscores, and the field keys are camelCase.
  return json::tagged_union<In::Value>(
      "SignalingInbound", "type",
      kind("peer_ready", record<In::PeerReady>("PeerReady", field("sessionId", &In::PeerReady::session_id),
                                               field("peer", &In::PeerReady::peer))),
      kind("offer", record<In::Offer>("Offer", field("sessionId", &In::Offer::session_id),
                                      field("sdp", &In::Offer::sdp), field("from", &In::Offer::from))),
      kind("answer", record<In::Answer>("Answer", field("sessionId", &In::Answer::session_id),
                                        field("sdp", &In::Answer::sdp), field("from", &In::Answer::from))),
      kind("ice_candidate",
           record<In::IceCandidate>("IceCandidate", field("sessionId", &In::IceCandidate::session_id),
                                    field("candidate", &In::IceCandidate::candidate),
                                    field("from", &In::IceCandidate::from))),
      kind("bye", record<In::Bye>("Bye", field("sessionId", &In::Bye::session_id), field("from", &In::Bye::from),
                                  field("reason", &In::Bye::reason))),
      kind("quality-change",
           record<In::QualityChange>("QualityChange", field("sessionId", &In::QualityChange::session_id),
                                     field("profile", &In::QualityChange::profile),
                                     field("params", &In::QualityChange::params),
                                     field("initiatedBy", &In::QualityChange::initiated_by))),
      kind("error", record<In::Error>("Error", field("code", &In::Error::code), field("message", &In::Error::message),
                                      field("sessionId", &In::Error::session_id))),
      kind("room_joined", record<In::RoomJoined>("RoomJoined", field("roomId", &In::RoomJoined::room_id),
                                                 field("participantId", &In::RoomJoined::participant_id))),
      kind("room_participant_left",
           record<In::RoomParticipantLeft>("RoomParticipantLeft", field("roomId", &In::RoomParticipantLeft::room_id),
                                           field("participantId", &In::RoomParticipantLeft::participant_id))),
      kind("screen_share_start",
           record<In::ScreenShareStart>("ScreenShareStart", field("roomId", &In::ScreenShareStart::room_id),
                                        field("screenShareId", &In::ScreenShareStart::screen_share_id),
                                        field("participantId", &In::ScreenShareStart::participant_id))),
      kind("screen_share_stop",
           record<In::ScreenShareStop>("ScreenShareStop", field("roomId", &In::ScreenShareStop::room_id),
                                       field("screenShareId", &In::ScreenShareStop::screen_share_id),
                                       field("reason", &In::ScreenShareStop::reason))),
      kind("control_request",
           record<In::ControlRequest>("ControlRequest", field("screenShareId", &In::ControlRequest::screen_share_id),
                                      field("requesterParticipantId", &In::ControlRequest::requester_participant_id))),
      kind("control_grant",
           record<In::ControlGrant>("ControlGrant", field("screenShareId", &In::ControlGrant::screen_share_id),
                                    field("participantId", &In::ControlGrant::participant_id),
                                    field("fenceToken", &In::ControlGrant::fence_token),
                                    field("fencingVersion", &In::ControlGrant::fencing_version),
                                    field("sequenceNo", &In::ControlGrant::sequence_no),
                                    field("ttlSeconds", &In::ControlGrant::ttl_seconds))),
      kind("control_revoke",
           record<In::ControlRevoke>("ControlRevoke", field("screenShareId", &In::ControlRevoke::screen_share_id),
                                     field("reason", &In::ControlRevoke::reason))),
      kind("multi_stream_offer",
           record<In::MultiStreamOffer>("MultiStreamOffer", field("roomId", &In::MultiStreamOffer::room_id),
                                        field("participantId", &In::MultiStreamOffer::participant_id),
                                        field("sdp", &In::MultiStreamOffer::sdp))),
      kind("multi_stream_answer",
           record<In::MultiStreamAnswer>("MultiStreamAnswer", field("roomId", &In::MultiStreamAnswer::room_id),
                                         field("participantId", &In::MultiStreamAnswer::participant_id),
                                         field("sdp", &In::MultiStreamAnswer::sdp))),
      kind("multi_stream_ice",
           record<In::MultiStreamIce>("MultiStreamIce", field("roomId", &In::MultiStreamIce::room_id),
                                      field("participantId", &In::MultiStreamIce::participant_id),
                                      field("candidate", &In::MultiStreamIce::candidate))),
      kind("recording_start",
           record<In::RecordingStart>("RecordingStart", field("recordingId", &In::RecordingStart::recording_id),
                                      field("sessionId", &In::RecordingStart::session_id),
                                      field("segmentMs", &In::RecordingStart::segment_ms).or_default(30000u),
                                      field("segmentUrlEndpoint", &In::RecordingStart::segment_url_endpoint),
                                      field("segmentAckEndpoint", &In::RecordingStart::segment_ack_endpoint),
                                      field("finalizeEndpoint", &In::RecordingStart::finalize_endpoint))),
      kind("recording_stop",
           record<In::RecordingStop>("RecordingStop", field("recordingId", &In::RecordingStop::recording_id),
                                     field("reason", &In::RecordingStop::reason))),
      kind("recording_cancelled",
           record<In::RecordingCancelled>("RecordingCancelled",
                                          field("recordingId", &In::RecordingCancelled::recording_id),
                                          field("reason", &In::RecordingCancelled::reason))),
      kind("recording_consent_response",
           record<In::RecordingConsentResponse>(
               "RecordingConsentResponse", field("recordingId", &In::RecordingConsentResponse::recording_id),
               field("participantId", &In::RecordingConsentResponse::participant_id),
               field("decision", &In::RecordingConsentResponse::decision),
               field("textVersion", &In::RecordingConsentResponse::text_version))));
}

}  // namespace signaling_inbound

namespace signaling_outbound {

inline auto json_shape(json::Tag<SignalingOutbound::Value>) {
  using Out = SignalingOutbound;
  using json::field;
  using json::kind;
  using json::record;
  // The quoted names are what the server reads. "sequence_no" is snake_case here although its
  // neighbours are camelCase and the inbound control_grant spells it "sequenceNo", so the two
  // tables cannot share a spelling. Fields marked omit_if_none leave no key behind when empty: a
  // Bye without a reason carries just its type and sessionId.
  return json::tagged_union<Out::Value>(
      "SignalingOutbound", "type",
      kind("register_device",
           record<Out::RegisterDevice>("RegisterDevice", field("sessionId", &Out::RegisterDevice::session_id))),
      kind("register_viewer",
           record<Out::RegisterViewer>("RegisterViewer", field("sessionId", &Out::RegisterViewer::session_id))),
      kind("register_resume",
           record<Out::RegisterResume>("RegisterResume", field("sessionId", &Out::RegisterResume::session_id),
                                       field("resumeToken", &Out::RegisterResume::resume_token))),
      kind("offer", record<Out::Offer>("Offer", field("sessionId", &Out::Offer::session_id),
                                       field("sdp", &Out::Offer::sdp))),
      kind("answer", record<Out::Answer>("Answer", field("sessionId", &Out::Answer::session_id),
                                         field("sdp", &Out::Answer::sdp))),
      kind("ice_candidate",
           record<Out::IceCandidate>("IceCandidate", field("sessionId", &Out::IceCandidate::session_id),
                                     field("candidate", &Out::IceCandidate::candidate))),
      kind("bye", record<Out::Bye>("Bye", field("sessionId", &Out::Bye::session_id),
                                   field("reason", &Out::Bye::reason).omit_if_none())),
      kind("control_token_invalid",
           record<Out::ControlTokenInvalid>("ControlTokenInvalid",
                                            field("screenShareId", &Out::ControlTokenInvalid::screen_share_id),
                                            field("participantId", &Out::ControlTokenInvalid::participant_id),
                                            field("code", &Out::ControlTokenInvalid::code),
                                            field("sequence_no", &Out::ControlTokenInvalid::sequence_no)
                                                .omit_if_none())));
}

}  // namespace signaling_outbound

// Returns views of string literals, so a caller may keep the result for as long as it likes. The
// switch has no default, which lets the compiler warn when a new enumerator has no case here.
std::string_view signaling_error_code_display(SignalingErrorCode code) noexcept {
  switch (code) {
    case SignalingErrorCode::AuthFailed: return "AuthFailed";
    case SignalingErrorCode::SessionNotFound: return "SessionNotFound";
    case SignalingErrorCode::SessionForbidden: return "SessionForbidden";
    case SignalingErrorCode::SessionEnded: return "SessionEnded";
    case SignalingErrorCode::RoleTaken: return "RoleTaken";
    case SignalingErrorCode::HeartbeatTimeout: return "HeartbeatTimeout";
    case SignalingErrorCode::ProtocolViolation: return "ProtocolViolation";
    case SignalingErrorCode::Internal: return "Internal";
  }
  // Reached just for a value outside the listed enumerators, for example one made by a cast; the
  // caller then gets an empty view.
  return {};
}

// Built like signaling_error_code_display: views of literals, no default case, and an empty view
// for a value that is no enumerator.
std::string_view consent_decision_display(ConsentDecision decision) noexcept {
  switch (decision) {
    case ConsentDecision::Pending: return "Pending";
    case ConsentDecision::Consented: return "Consented";
    case ConsentDecision::Rejected: return "Rejected";
  }
  return {};
}

std::string_view signaling_inbound_tag(const SignalingInbound& message) noexcept {
  static const auto tags = json_shape(json::Tag<SignalingInbound::Value>{}).tags;
  return tags[message.value.index()];
}

Result<SignalingInbound> read_signaling_inbound(std::string_view text) {
  auto value = json::read<SignalingInbound::Value>(text);
  // A parse failure is passed on unchanged, so that reader_task can still ask the error for its
  // JsonError and log the precise fault.
  if (!value) return std::move(value).error();
  return SignalingInbound{std::move(*value)};
}

std::string write_signaling_outbound(const SignalingOutbound& message) { return json::write(message.value); }

// ---------------------------------------------------------------------------------------------
// The connection

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The executor under a strand, so the connection's strand is not stacked on the caller's.
rt::Executor base_of(const rt::Executor& ex) {
  // Takes off one layer, and just for the two strand types tested here: one over the type-erased
  // executor and one over io_context's own. A different executor falls through and is returned as
  // it is.
  if (const auto* s = ex.target<asio::strand<rt::Executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

struct Target {
  bool tls = false;
  std::string host;         // as the socket and the certificate check want it (no brackets)
  bool host_is_ip = false;
  std::string port;         // always set
  std::string host_header;  // host, in brackets for IPv6, with ":port" when the URL names one
  std::string resource;     // encoded path ("/" when empty) and "?query"
  std::string display;      // scheme://host[:port]/path
};

std::string display_of(const boost::urls::url_view& u) {
  std::string out(u.scheme());
  out += "://";
  out += u.encoded_host_and_port();
  out += u.encoded_path().empty() ? std::string_view("/") : std::string_view(u.encoded_path());
  return out;
}

Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // Gives the parser's text alone: without a parsed URL there is no display form, and the raw
    // string may hold tokens in its query.
    return AgentError::internal("ws connect failed: URL does not parse: " + parsed.error().message());
  }
  // A view into the caller's string. The parts that outlive this function are copied into Target
  // as strings of their own.
  const boost::urls::url_view u = *parsed;
  Target t;
  t.display = display_of(u);
  const auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) {
    return AgentError::internal("ws connect failed: unsupported URL scheme \"" + std::string(u.scheme()) + "\" (" +
                                t.display + ")");
  }
  t.tls = scheme == boost::urls::scheme::wss;
  if (!u.has_authority() || u.encoded_host().empty()) {
    return AgentError::internal("ws connect failed: URL has no host (" + t.display + ")");
  }
  // An IPv6 address needs brackets in the Host header but must go to the resolver and the
  // certificate check without them. For names, host() decodes percent escapes while the header
  // keeps the encoded form. The default branch takes in everything that is not an IPv4 or IPv6
  // literal.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      t.host_header = t.host;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      t.host_header = "[" + t.host + "]";
      break;
    default:
      t.host = u.host();
      t.host_header = std::string(u.encoded_host());
      break;
  }
  if (u.has_port() && !u.port().empty()) {
    t.port = std::string(u.port());
    t.host_header += ":" + t.port;
  } else {
    t.port = t.tls ? "443" : "80";
  }
  t.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.resource += "?";
    t.resource += u.encoded_query();
  }
  return t;
}

websocket::stream_base::timeout serving_timeouts(const SignalingTimeouts& t) {
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = t.close;  // also bounds the closing handshake
  // With keep_alive_pings on, Beast sends a ping after half this time without traffic and ends the
  // connection when the whole time passes in silence. With an idle time of 30 s that means a ping
  // at about 15 s and a time-out error in the reader at about 30 s.
  opt.idle_timeout = t.idle;
  opt.keep_alive_pings = true;
  return opt;
}

}  // namespace

struct SignalingConnection::Impl {
  explicit Impl(rt::Executor strand_ex) : strand(std::move(strand_ex)) {}

  rt::Executor strand;  // every use of the stream runs here
  std::unique_ptr<asio::ssl::context> tls_context;
  // After a successful dial exactly one of tls and plain is set, and the code that serves the
  // connection chooses by testing tls.
  std::unique_ptr<TlsWs> tls;
  std::unique_ptr<PlainWs> plain;
  std::string display_url;
  // Set before our own close goes out, by the writer and also by the reader when it refuses an
  // oversized message. While it is set, the reader treats the end of the stream as expected and
  // logs nothing.
  std::atomic<bool> close_sent{false};  // the writer began the closing handshake

  // Cancels whatever the stream is doing by closing the socket. Runs on the strand.
  void abort() {
    // Closes the TCP socket under the WebSocket and TLS layers, without either layer's goodbye.
    // Pending operations then complete with an error, which is how a waiting coroutine gets to run
    // again.
    error_code ignored;
    if (tls) beast::get_lowest_layer(*tls).socket().close(ignored);
    if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
  }
};

// The special members are defined here and not in the header because deleting the unique_ptr needs
// the complete Impl.
SignalingConnection::SignalingConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalingConnection::SignalingConnection(SignalingConnection&&) noexcept = default;
SignalingConnection& SignalingConnection::operator=(SignalingConnection&&) noexcept = default;
SignalingConnection::~SignalingConnection() = default;

// Must not be called on a connection that was moved from or given to SignalingClient::start: impl_
// is null then.
const std::string& SignalingConnection::display_url() const { return impl_->display_url; }

std::optional<std::string> signaling_url_display(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return display_of(*parsed);
}

namespace {

// What one dial shares between its coroutine, its deadline and a caller that gives up. Used on the
// strand only.
struct Dial {
  using Outcome = Result<SignalingConnection>;

  Dial(rt::Executor strand, rt::OneShotSender<Outcome> done_tx)
      : impl(std::make_unique<SignalingConnection::Impl>(strand)), resolver(strand), deadline(strand),
        done(std::move(done_tx)) {}

  std::unique_ptr<SignalingConnection::Impl> impl;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  const char* step = "name resolution";
  bool timed_out = false;
  bool abandoned = false;
  // Answers the caller, once: the dial's own end or its deadline, whichever comes first.
  std::optional<rt::OneShotSender<Outcome>> done;

  void stop() {
    resolver.cancel();
    if (impl) impl->abort();
  }
  void finish(Outcome outcome) {
    if (!done) return;  // answered already: a late result is dropped here
    (void)done->send(std::move(outcome));
    done.reset();
  }
};

std::string connect_failure(const Dial& d, const std::string& display, std::chrono::milliseconds limit,
                            const error_code& ec) {
  std::string text = "ws connect failed: ";
  if (d.timed_out) {
    text += "timed out after " + std::to_string(limit.count()) + " ms during " + d.step;
  } else if (d.abandoned) {
    text += std::string("cancelled during ") + d.step;
  } else {
    text += std::string(d.step) + ": " + ec.message();
  }
  text += " (" + display + ")";
  return text;
}

// Verification of the server: the chain against the trusted roots, and the name (or address) the
// URL gives; SNI for names.
Result<void> prepare_tls(SSL* ssl, const Target& t) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is compared with the certificate's IP entries and no SNI is sent, since SNI is
  // defined for host names only.
  if (t.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) != 1) {
      return AgentError::internal("ws connect failed: bad IP address for the certificate check (" + t.display + ")");
    }
  } else {
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, t.host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1) {
      return AgentError::internal("ws connect failed: bad host name for TLS (" + t.display + ")");
    }
  }
  return ok();
}

template <class Ws>
void configure_handshake(Ws& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
  // Switches off the stream's own timers while dialling: Dial::deadline already bounds all steps
  // together. SignalingClient::start puts the serving time-outs in their place.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  ws.read_message_max(0);  // the reader applies kSignalingMaxFrameBytes itself
}

using Resolved = std::pair<error_code, tcp::resolver::results_type>;

// The addresses through the given resolver, its answer brought back to the strand.
asio::awaitable<Resolved> resolve_with(const SignalingResolve& resolve, const Target& t) {
  auto [tx, rx] = rt::oneshot<Resolved>();
  auto answer = std::make_shared<rt::OneShotSender<Resolved>>(std::move(tx));
  resolve(t.host, t.port, [answer](error_code ec, tcp::resolver::results_type r) {
    (void)answer->send(Resolved{ec, std::move(r)});
  });
  auto got = co_await rx.wait();
  if (!got) co_return Resolved{asio::error::operation_aborted, {}};
  co_return std::move(*got);
}

asio::awaitable<void> dial_on_strand(std::shared_ptr<Dial> d, Target t, SignalingTimeouts timeouts,
                                     SignalingResolve resolve) {
  auto fail = [&](const error_code& ec) { d->finish(AgentError::internal(connect_failure(*d, t.display, timeouts.connect, ec))); };
  auto& impl = *d->impl;
  impl.display_url = t.display;

  d->step = "name resolution";
  Resolved resolved;
  if (resolve) {
    resolved = co_await resolve_with(resolve, t);
  } else {
    auto [ec, found] = co_await d->resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    resolved = Resolved{ec, std::move(found)};
  }
  const auto& [rec, endpoints] = resolved;
  if (rec || d->timed_out || d->abandoned) co_return fail(rec);

  if (t.tls) {
    impl.tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    auto& ctx = *impl.tls_context;
    ctx.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    error_code ec;
    ctx.set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    ctx.set_verify_mode(asio::ssl::verify_peer);
    impl.tls = std::make_unique<TlsWs>(impl.strand, ctx);
    auto prepared = prepare_tls(impl.tls->next_layer().native_handle(), t);
    if (!prepared) {
      d->finish(std::move(prepared).error());
      co_return;
    }
    configure_handshake(*impl.tls);
  } else {
    impl.plain = std::make_unique<PlainWs>(impl.strand);
    configure_handshake(*impl.plain);
  }

  d->step = "TCP connect";
  auto& tcp_layer = impl.tls ? beast::get_lowest_layer(*impl.tls) : beast::get_lowest_layer(*impl.plain);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec || d->timed_out || d->abandoned) co_return fail(cec);
  error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

  if (impl.tls) {
    d->step = "TLS handshake";
    auto [hec] = co_await impl.tls->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                 asio::as_tuple(asio::use_awaitable));
    if (hec || d->timed_out || d->abandoned) co_return fail(hec);
  }

  d->step = "WebSocket handshake";
  error_code wec;
  if (impl.tls) {
    std::tie(wec) = co_await impl.tls->async_handshake(t.host_header, t.resource, asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(wec) = co_await impl.plain->async_handshake(t.host_header, t.resource, asio::as_tuple(asio::use_awaitable));
  }
  if (wec || d->timed_out || d->abandoned) co_return fail(wec);

  d->deadline.cancel();
  d->finish(SignalingConnection(std::move(d->impl)));
}

}  // namespace

rt::awaitable<Result<SignalingConnection>> connect_signaling(std::string url, SignalingTimeouts timeouts,
                                                            SignalingResolve resolve) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();

  const rt::Executor strand = asio::make_strand(base_of(co_await asio::this_coro::executor));
  auto [done_tx, done_rx] = rt::oneshot<Dial::Outcome>();
  auto dial = std::make_shared<Dial>(strand, std::move(done_tx));

  // The deadline answers the caller itself: a step that cannot be interrupted (getaddrinfo) must not
  // stretch the bound. What still runs ends alone, and its result is dropped.
  dial->deadline.expires_after(timeouts.connect);
  dial->deadline.async_wait([dial, display = target->display, limit = timeouts.connect](const error_code& ec) {
    if (ec) return;
    dial->timed_out = true;
    dial->stop();
    dial->finish(AgentError::internal(connect_failure(*dial, display, limit, {})));
  });
  asio::co_spawn(strand, dial_on_strand(dial, std::move(*target), timeouts, std::move(resolve)),
                 [dial](std::exception_ptr e) {
                   dial->deadline.cancel();
                   if (e) dial->finish(AgentError::internal("ws connect failed: internal failure of the WebSocket client"));
                 });
  std::optional<Dial::Outcome> outcome;
  try {
    outcome = co_await done_rx.wait();
  } catch (...) {
    // The caller gave up (a stop during set-up): end the dial now rather than at its deadline.
    asio::post(strand, [dial] {
      dial->abandoned = true;
      dial->stop();
    });
    throw;
  }
  if (!outcome) co_return AgentError::internal("ws connect failed: internal failure of the WebSocket client");
  co_return std::move(*outcome);
}

// ---------------------------------------------------------------------------------------------
// Reader and writer

namespace {

// What the two tasks share: the stream, released when both have ended.
struct Link {
  std::unique_ptr<SignalingConnection::Impl> impl;
};

// One whole message into `buffer`, refusing it once it grows past the limit: the stream's own limit
// would report the teardown's error instead of the reason.
template <class Ws>
asio::awaitable<error_code> read_message(Ws* ws, beast::flat_buffer& buffer, bool& too_big) {
  too_big = false;
  for (;;) {
    // Each call adds at most 64 KiB to what is already in the buffer, so a message split over
    // several frames is gathered into one piece. Pings and the server's Close are also handled
    // inside these reads, which is why a read must stay pending.
    auto [ec, n] = co_await ws->async_read_some(buffer, 64 * 1024, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return ec;
    // Checked after each piece, so the buffer overshoots the limit by at most one read and a
    // message of exactly the limit passes. The returned code is a success here, so the caller must
    // look at too_big first.
    if (buffer.size() > kSignalingMaxFrameBytes) {
      too_big = true;
      co_return error_code{};
    }
    if (ws->is_message_done()) co_return error_code{};
  }
}

// The frames that did not read: the first few of each minute are logged whole (cut), the others
// counted ("dropped N unreadable frames"), the count given when the next minute's first one comes, at
// the next readable frame after that, and when the reader ends.
struct UnreadableFrames {
  log::RateLimiter limiter;

  static void report(std::uint64_t dropped) {
    if (dropped == 0) return;
    log::warn(kSignalingTarget, "dropped " + std::to_string(dropped) + " unreadable frames",
              {log::unum("dropped", dropped)});
  }
  void drop(const AgentError& error, std::string_view text) {
    const log::RateLimiter::Verdict verdict = limiter.admit();
    report(verdict.dropped);
    if (!verdict.write) return;
    const JsonError* fault = error.json_error();
    const std::string shown = fault != nullptr ? fault->display() : error.display();
    log::warn(kSignalingTarget, "drop unrecognised signaling frame",
              {log::text("error", log::cut(shown)), log::text("body", log::cut(text)),
               log::unum("body_len", text.size())});
  }
  void read_one() { report(limiter.take_overdue()); }
  ~UnreadableFrames() { report(limiter.take_dropped()); }
};

template <class Ws>
asio::awaitable<void> reader_task(std::shared_ptr<Link> link, Ws* ws, rt::Sender<SignalingInbound> inbound) {
  beast::flat_buffer buffer;
  UnreadableFrames unreadable;
  for (;;) {
    buffer.clear();
    bool too_big = false;
    const error_code ec = co_await read_message(ws, buffer, too_big);
    if (too_big) {
      log::warn(kSignalingTarget, "signaling read error",
                {log::display("error", "inbound frame over " + std::to_string(kSignalingMaxFrameBytes) + " bytes")});
      link->impl->close_sent.store(true);
      auto [cec] = co_await ws->async_close(websocket::close_code::too_big, asio::as_tuple(asio::use_awaitable));
      (void)cec;
      co_return;
    }
    if (ec == websocket::error::closed) {
      // The server's Close; Beast has answered it. After our own Close this is just its reply.
      if (!link->impl->close_sent.load()) {
        const auto& cr = ws->reason();
        std::string reason = "none";
        if (cr.code != websocket::close_code::none) {
          reason = std::to_string(static_cast<unsigned>(cr.code)) + " " +
                   debug_quote(log::cut(std::string_view(cr.reason.data(), cr.reason.size())));
        }
        log::info(kSignalingTarget, "signaling socket closed by peer", {log::display("reason", std::move(reason))});
      }
      co_return;
    }
    if (ec) {
      if (!link->impl->close_sent.load()) {
        log::warn(kSignalingTarget, "signaling read error", {log::display("error", ec.message())});
      }
      co_return;
    }
    if (!ws->got_text()) continue;  // binary frames carry nothing for the agent

    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    auto message = read_signaling_inbound(text);
    if (!message) {
      unreadable.drop(message.error(), text);
      continue;
    }
    unreadable.read_one();
    const bool delivered = co_await inbound.send(std::move(*message));
    if (!delivered) co_return;
  }
}

// One frame's deadline: when it passes before the write is done, the connection is dropped, which
// ends the write (and the reader) with an error.
struct WriteDeadline {
  explicit WriteDeadline(rt::Executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;
  bool passed = false;
};

template <class Ws>
asio::awaitable<void> writer_task(std::shared_ptr<Link> link, Ws* ws, rt::Receiver<SignalingOutbound> outbound,
                                  std::chrono::milliseconds write_limit) {
  ws->text(true);
  auto deadline = std::make_shared<WriteDeadline>(link->impl->strand);
  for (;;) {
    std::optional<SignalingOutbound> message = co_await outbound.recv();
    if (!message) break;
    const std::string text = write_signaling_outbound(*message);
    message.reset();
    deadline->timer.expires_after(write_limit);
    deadline->timer.async_wait([deadline, link](const error_code& ec) {
      if (ec) return;
      deadline->passed = true;
      link->impl->close_sent.store(true);  // the reader's end that follows is this one, not news
      link->impl->abort();
    });
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    deadline->timer.cancel();
    if (deadline->passed) {
      log::warn(kSignalingTarget, "signaling write error",
                {log::display("error", "frame not written within " + std::to_string(write_limit.count()) + " ms")});
      co_return;  // drops the receiver: queued messages go, waiting and later sends fail
    }
    if (ec == websocket::error::closed) continue;  // the server closed cleanly meanwhile
    if (ec) {
      log::warn(kSignalingTarget, "signaling write error", {log::display("error", ec.message())});
      co_return;
    }
  }
  if (!ws->is_open()) co_return;
  link->impl->close_sent.store(true);
  // Bounded by the stream's handshake time-out; the reader sees the reply and ends quietly.
  auto [ec] = co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted) {
    log::debug(kSignalingTarget, "signaling close handshake incomplete", {log::display("error", ec.message())});
  }
}

template <class Ws>
void start_tasks(const std::shared_ptr<Link>& link, Ws* ws, rt::Sender<SignalingInbound> inbound,
                 rt::Receiver<SignalingOutbound> outbound, std::chrono::milliseconds write_limit) {
  const rt::Executor strand = link->impl->strand;
  asio::co_spawn(strand, reader_task<Ws>(link, ws, std::move(inbound)), asio::detached);
  asio::co_spawn(strand, writer_task<Ws>(link, ws, std::move(outbound), write_limit), asio::detached);
}

}  // namespace

void SignalingClient::start(SignalingConnection connection, rt::Sender<SignalingInbound> inbound,
                            rt::Receiver<SignalingOutbound> outbound, SignalingTimeouts timeouts) {
  auto link = std::make_shared<Link>();
  link->impl = std::move(connection.impl_);
  auto& impl = *link->impl;
  // The time-outs are applied on the strand, like every other use of the stream.
  asio::post(impl.strand, [link, timeouts, inbound = std::move(inbound), outbound = std::move(outbound)]() mutable {
    auto& impl = *link->impl;
    if (impl.tls) {
      impl.tls->set_option(serving_timeouts(timeouts));
      start_tasks(link, impl.tls.get(), std::move(inbound), std::move(outbound), timeouts.write);
    } else {
      impl.plain->set_option(serving_timeouts(timeouts));
      start_tasks(link, impl.plain.get(), std::move(inbound), std::move(outbound), timeouts.write);
    }
  });
}

// Success means that the message was queued, not that it was written or arrived. The send fails
// once the writer has ended and dropped its receiver, for example after a write error.
rt::awaitable<Result<void>> SignalingClient::send(SignalingOutbound message) const {
  const bool queued = co_await outbound_.send(std::move(message));
  if (!queued) co_return AgentError::internal("signaling tx closed");
  co_return ok();
}

}  // namespace pelmor
