#include "session/session_task.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <malloc.h>

#include <chrono>
#include <random>

#include "capture/x11.hpp"
#include "encoder/openh264.hpp"
#include "logging/log.hpp"
#include "logging/throttle.hpp"
#include "session/capture_start.hpp"
#include "session/inbound_effects.hpp"
#include "session/input.hpp"
#include "session/peer.hpp"
#include "session/peer_events.hpp"
#include "session/quality.hpp"
#include "session/signaling.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::session::manager";

// The URL text as a message may show it: no user-info, query or fragment.
std::string redacted_url(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  const std::size_t authority = rest.find("//");
  if (authority == std::string_view::npos) return std::string(rest);
  const std::size_t host = authority + 2;
  const std::size_t path = rest.find('/', host);
  const std::string_view auth = rest.substr(host, path == std::string_view::npos ? rest.npos : path - host);
  const std::size_t at = auth.rfind('@');
  out.append(rest.substr(0, host));
  out.append(at == std::string_view::npos ? auth : auth.substr(at + 1));
  if (path != std::string_view::npos) out.append(rest.substr(path));
  return out;
}

void append_pair(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(name);
  query += '=';
  query += form_urlencode(value);
}

}  // namespace

std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> build_signaling_url(const SessionParams& params) {
  auto parsed = boost::urls::parse_uri(params.signaling_url);
  if (!parsed) {
    return AgentError::internal("invalid signaling url: " + redacted_url(params.signaling_url) + " (" +
                                parsed.error().message() + ")");
  }
  const boost::urls::url_view& url = *parsed;
  std::string query(url.encoded_query());
  if (params.connect_token) append_pair(query, "resumeToken", *params.connect_token);
  if (!params.device_jwt.empty()) append_pair(query, "token", params.device_jwt);
  append_pair(query, "role", "device");
  append_pair(query, "sessionId", params.session_id);

  std::string out(url.scheme());
  out += ':';
  if (url.has_authority()) {
    out += "//";
    out += url.encoded_authority();
  }
  out += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  out += '?';
  out += query;
  if (url.has_fragment()) {
    out += '#';
    out += url.encoded_fragment();
  }
  return out;
}

namespace {

// How long each step of the teardown may take: the bye's room, the capture loop's end, the peer's
// close and the peer-event loop's end. Together well inside kStopWait, so a stop never has to leave
// the task behind for waits of its own.
constexpr std::chrono::seconds kTeardownStepWait{2};

rt::awaitable<void> close_peer(std::shared_ptr<PeerSession> peer) {
  auto closed = co_await peer->close();
  (void)closed;  // nothing to do about a peer that does not close cleanly
}

// What the set-up builds and the session keeps until its end. Only the session task touches it.
struct SessionContext {
  SessionContext() = default;
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;
  // The task's frame goes without a teardown only when the task was aborted (a stop past its bound):
  // what the teardown would have done is done here without waiting, so the session still ends.
  ~SessionContext() {
    ended.cancel();
    if (torn_down) return;
    // Only a stop aborts the task, and it set the flag first.
    if (signaling && stop_flag && stop_flag->load() != 0 && !bye_queued) {
      (void)signaling->try_send(SignalingOutbound{SignalingOutbound::Bye{params.session_id, std::string("client_stop")}});
    }
    if (peer && executor) rt::spawn(executor, close_peer(peer), "peer close");
  }

  SessionParams params;
  SessionManager manager;
  std::uint64_t serial = 0;
  SharedStopFlag stop_flag;
  SharedProfileCell profile_cell;
  StopReceiver stop_signal;
  // Cancelled by SessionManager::stop at once and by every end of the session: the peer-event loop
  // ends on it, and every wait of the session's own that could last (the input sink's X connection,
  // a send to a server that stopped reading) gives way to it.
  rt::CancellationToken ended;
  rt::Executor executor;
  bool bye_queued = false;
  bool torn_down = false;
  rt::TaskHandle peer_loop;  // finished (empty) until the loop is spawned

  rt::Receiver<SignalingInbound> inbound;
  std::shared_ptr<SignalingClient> signaling;  // null until the connection is open
  std::shared_ptr<PeerSession> peer;           // null until built
  SharedMonitorCell monitor_cell;
  // Held from the set-up until the first answered offer hands them to the capture loop.
  std::unique_ptr<ScreenCapturer> capturer;
  std::unique_ptr<VideoEncoder> encoder;
  std::shared_ptr<rt::AsyncMutex<InputSink>> input_sink;  // null when it could not be built
  std::optional<rt::TaskHandle> capture_task;
};

enum class Served { GoOn, Bye, Stop };

bool stop_seen(const SessionContext& ctx) { return ctx.stop_flag->load() != 0 || ctx.ended.is_cancelled(); }

// Waits for `task` at most `bound`.
rt::awaitable<void> join_within(const rt::TaskHandle& task, std::chrono::steady_clock::duration bound) {
  auto joined = co_await rt::first_of(task.join(), rt::sleep_for(bound));
  (void)joined;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Ends the peer-event loop, stops the capture loop and closes the peer, each step bounded: an X server
// that stopped answering holds a capture or an injection in progress, never the end. Shared by every
// way of ending.
rt::awaitable<void> teardown(SessionContext& ctx) {
  ctx.torn_down = true;
  ctx.ended.cancel();
  ctx.stop_flag->store(1);
  if (ctx.capture_task) co_await join_within(*ctx.capture_task, kTeardownStepWait);
  if (ctx.peer) {
    auto close = rt::abandonable(close_peer(ctx.peer), "peer close");
    auto closed = co_await rt::first_of(std::move(close), rt::sleep_for(kTeardownStepWait));
    (void)closed;
  }
  co_await join_within(ctx.peer_loop, kTeardownStepWait);
}

// The session's own references, dropped once the session is over: the outbound queue ends when the
// peer-event loop has let go of its copy too, and the writer then closes the connection.
void release(SessionContext& ctx) {
  ctx.signaling.reset();
  ctx.capturer.reset();
  ctx.encoder.reset();
  ctx.input_sink.reset();
  ctx.monitor_cell.reset();
  ctx.peer.reset();
  ctx.inbound = rt::Receiver<SignalingInbound>();
  ctx.stop_signal = StopReceiver();
}

// The end after a stop request or the viewer's bye.
rt::awaitable<void> end_session(SessionContext& ctx) {
  co_await teardown(ctx);
  auto finish = finish_session(ctx.manager, ctx.serial, SessionStatus{});
  co_await std::move(finish);
  release(ctx);
}

rt::awaitable<void> send_bye(std::shared_ptr<SignalingClient> signaling, std::string session_id) {
  SignalingOutbound bye{SignalingOutbound::Bye{std::move(session_id), std::string("client_stop")}};
  auto sent = co_await signaling->send(std::move(bye));
  (void)sent;  // the writer is gone: nobody to say bye to
}

rt::awaitable<void> stop_request(SessionContext& ctx) {
  log::info(kTarget, "stop requested", {log::text("session_id", ctx.params.session_id)});
  if (ctx.signaling) {
    // A server that stopped reading must not hold the stop: the bye waits only so long for room.
    ctx.bye_queued = true;
    auto bye = send_bye(ctx.signaling, ctx.params.session_id);
    auto waited = co_await rt::first_of(std::move(bye), rt::sleep_for(kByeRoomWait));
    (void)waited;
  }
  co_await end_session(ctx);
}

// A send of the session task: bounded by the writer's deadline (a frame not written in time fails
// the writer, and with it every send), and given up at once when the session is stopped.
struct StopDuringSend {};
rt::awaitable<std::variant<Result<void>, StopDuringSend>> send_unless_stopped(SessionContext& ctx,
                                                                             SignalingOutbound message) {
  auto send = ctx.signaling->send(std::move(message));
  auto sent = co_await rt::first_of(std::move(send), ctx.ended.cancelled());
  if (sent.index() == 1) co_return StopDuringSend{};
  co_return std::move(std::get<0>(sent));
}

// The end after a failure while the session was set up or served; no bye, the status is left to
// session_task.
rt::awaitable<AgentError> failure_end(SessionContext& ctx, AgentError error) {
  co_await teardown(ctx);
  release(ctx);
  co_return error;
}

rt::awaitable<Result<Served>> answer_offer(SessionContext& ctx, std::string sdp) {
  auto handle = ctx.peer->handle_offer(std::move(sdp));
  auto answer = co_await std::move(handle);
  if (!answer) co_return std::move(answer).error();

  SignalingOutbound reply{SignalingOutbound::Answer{ctx.params.session_id, std::move(answer->sdp)}};
  auto send = send_unless_stopped(ctx, std::move(reply));
  auto sent = co_await std::move(send);
  if (std::holds_alternative<StopDuringSend>(sent)) co_return Served::Stop;
  Result<void>& queued = std::get<0>(sent);
  if (!queued) co_return std::move(queued).error();

  auto connected = set_session_status(ctx.manager, ctx.serial,
                                      SessionStatus{SessionStatus::Connected{ctx.params.session_id, unix_now()}});
  co_await std::move(connected);

  // The first answered offer starts the capture loop; later ones renegotiate the same peer.
  std::unique_ptr<ScreenCapturer> capturer = std::move(ctx.capturer);
  std::unique_ptr<VideoEncoder> encoder = std::move(ctx.encoder);
  if (capturer && encoder) {
    CaptureLoopStart start{std::move(capturer), std::move(encoder), ctx.peer, ctx.stop_flag, ctx.profile_cell,
                           ctx.monitor_cell, ctx.params.width, ctx.params.height,
                           ctx.params.fps == 0 ? 1u : ctx.params.fps, ctx.params.bitrate_kbps};
    ctx.capture_task = start_capture_loop(ctx.executor, std::move(start));
  }
  co_return Served::GoOn;
}

rt::awaitable<Result<Served>> handle_inbound(SessionContext& ctx, SignalingInbound message) {
  using In = SignalingInbound;
  auto& v = message.value;
  if (std::holds_alternative<In::PeerReady>(v)) co_return Served::GoOn;
  if (auto* offer = std::get_if<In::Offer>(&v)) {
    auto answered = answer_offer(ctx, std::move(offer->sdp));
    co_return co_await std::move(answered);
  }
  if (std::holds_alternative<In::Answer>(v)) {
    log::warn(kTarget, "unexpected answer from gateway");
    co_return Served::GoOn;
  }
  if (auto* ice = std::get_if<In::IceCandidate>(&v)) {
    // One early or malformed candidate must not end a session that streams.
    auto add = ctx.peer->add_remote_candidate(std::move(ice->candidate));
    auto added = co_await std::move(add);
    if (!added) log::warn(kTarget, "remote ice candidate rejected", {log::display("error", added.error().display())});
    co_return Served::GoOn;
  }
  if (std::holds_alternative<In::Bye>(v)) {
    log::info(kTarget, "viewer requested bye");
    co_return Served::Bye;
  }
  if (auto* quality = std::get_if<In::QualityChange>(&v)) {
    log::info(kTarget, "quality-change received",
              {log::text("profile", std::string(quality_profile_name(quality->profile))),
               log::text("initiated_by", log::cut(quality->initiated_by.value_or("unknown")))});
    ctx.profile_cell->store(quality_profile_number(quality->profile));
    co_return Served::GoOn;
  }
  if (auto* error = std::get_if<In::Error>(&v)) {
    co_return AgentError::internal("signaling error " + std::string(signaling_error_code_display(error->code)) +
                                   ": " + log::cut(error->message));
  }
  // Room, control, multi-stream and recording messages act on the manager's shared members.
  if (is_shared_state_message(message)) {
    auto effect = handle_shared_state_message(ctx.manager, std::move(message));
    co_await std::move(effect);
    co_return Served::GoOn;
  }
  log::debug(kTarget, "signaling message not handled", {log::text("type", std::string(signaling_inbound_tag(message)))});
  co_return Served::GoOn;
}

// Neither source has priority: which one is looked at first is chosen at random each time.
bool coin() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1) != 0;
}

struct StopSeen {};
using Next = std::variant<StopSeen, std::optional<SignalingInbound>>;

rt::awaitable<Next> next_event(SessionContext& ctx) {
  if (coin()) {
    auto first = co_await rt::first_of(ctx.stop_signal.wait(), ctx.inbound.recv());
    if (first.index() == 0) co_return StopSeen{};
    co_return std::move(std::get<1>(first));
  }
  auto first = co_await rt::first_of(ctx.inbound.recv(), ctx.stop_signal.wait());
  if (first.index() == 1) co_return StopSeen{};
  co_return std::move(std::get<0>(first));
}

rt::awaitable<Result<void>> serve(SessionContext& ctx) {
  for (;;) {
    auto wait = next_event(ctx);
    Next next = co_await std::move(wait);
    if (std::holds_alternative<StopSeen>(next)) {
      co_await stop_request(ctx);
      co_return ok();
    }
    std::optional<SignalingInbound>& message = std::get<1>(next);
    if (!message) {
      auto end = failure_end(ctx, AgentError::internal("signaling closed unexpectedly"));
      co_return co_await std::move(end);
    }
    auto handle = handle_inbound(ctx, std::move(*message));
    auto served = co_await std::move(handle);
    if (!served) {
      auto end = failure_end(ctx, std::move(served).error());
      co_return co_await std::move(end);
    }
    if (*served == Served::Bye) {
      co_await end_session(ctx);
      co_return ok();
    }
    if (*served == Served::Stop) {
      co_await stop_request(ctx);
      co_return ok();
    }
  }
}

rt::awaitable<Result<void>> set_up_and_serve(SessionContext& ctx) {
  auto url = build_signaling_url(ctx.params);
  if (!url) co_return std::move(url).error();

  // The dial is the one step that can take long (a server that never answers the handshake): a stop
  // ends it at once, and the connection it was making is dropped and closed.
  auto dial = connect_signaling(std::move(*url));
  auto dialled = co_await rt::first_of(std::move(dial), ctx.stop_signal.wait());
  if (dialled.index() == 1) {
    co_await stop_request(ctx);
    co_return ok();
  }
  Result<SignalingConnection>& connection = std::get<0>(dialled);
  if (!connection) co_return std::move(connection).error();

  auto [inbound_tx, inbound_rx] = rt::channel<SignalingInbound>(kSignalingQueueCapacity);
  auto [outbound_tx, outbound_rx] = rt::channel<SignalingOutbound>(kSignalingQueueCapacity);
  SignalingClient::start(std::move(*connection), std::move(inbound_tx), std::move(outbound_rx));
  ctx.inbound = std::move(inbound_rx);
  ctx.signaling = std::make_shared<SignalingClient>(std::move(outbound_tx));

  SignalingOutbound hello{SignalingOutbound::RegisterDevice{ctx.params.session_id}};
  auto send = send_unless_stopped(ctx, std::move(hello));
  auto registered = co_await std::move(send);
  if (std::holds_alternative<StopDuringSend>(registered)) {
    co_await stop_request(ctx);
    co_return ok();
  }
  if (!std::get<0>(registered)) {
    auto end = failure_end(ctx, std::move(std::get<0>(registered)).error());
    co_return co_await std::move(end);
  }

  // Created from this task, so its callbacks post to the runtime the session lives on.
  auto create = PeerSession::create(ctx.params.ice_servers);
  auto created = co_await std::move(create);
  if (!created) {
    auto end = failure_end(ctx, std::move(created).error());
    co_return co_await std::move(end);
  }
  ctx.peer = std::move(created->session);
  ctx.monitor_cell = new_monitor_cell();
  ctx.capturer = new_x11_capturer();
  ctx.encoder = new_openh264_encoder();

  // Opening the X display blocks, on the blocking pool; an X server that accepts and never answers
  // must not hold the stop, so the wait gives way to it and the call ends alone.
  auto open = rt::abandonable(rt::spawn_blocking(&InputSink::create), "input sink");
  auto opened = co_await rt::first_of(std::move(open), ctx.ended.cancelled());
  if (opened.index() == 1) {
    co_await stop_request(ctx);
    co_return ok();
  }
  Result<InputSink>& sink = std::get<0>(opened);
  if (sink) {
    ctx.input_sink = std::make_shared<rt::AsyncMutex<InputSink>>(std::move(sink).value());
  } else {
    log::warn(kTarget, "input sink unavailable; viewer-side input ignored",
              {log::display("error", sink.error().display())});
  }

  PeerEventLoopInputs loop{ctx.params.session_id, std::move(created->events), ctx.signaling, ctx.monitor_cell,
                           ctx.peer, ctx.manager.clone_handles(), ctx.input_sink, ctx.ended};
  ctx.peer_loop = rt::spawn(ctx.executor, peer_event_loop(std::move(loop)), "peer_event_loop");

  // A stop that came while the steps above ran: the flag is set before the signal is sent.
  if (stop_seen(ctx)) {
    co_await stop_request(ctx);
    co_return ok();
  }
  auto serving = serve(ctx);
  co_return co_await std::move(serving);
}

}  // namespace

rt::awaitable<void> session_task(SessionManager manager, SessionParams params, SharedStopFlag stop_flag,
                                 SharedProfileCell profile_cell, StopReceiver stop_signal, std::uint64_t serial,
                                 rt::CancellationToken ended) {
  SessionContext ctx;
  ctx.ended = std::move(ended);
  ctx.params = std::move(params);
  ctx.manager = std::move(manager);
  ctx.serial = serial;
  ctx.stop_flag = std::move(stop_flag);
  ctx.profile_cell = std::move(profile_cell);
  ctx.stop_signal = std::move(stop_signal);
  ctx.executor = co_await boost::asio::this_coro::executor;

  auto run = set_up_and_serve(ctx);
  Result<void> outcome = co_await std::move(run);
  if (!outcome) {
    const std::string text = outcome.error().display();
    log::warn(kTarget, "session task failed", {log::display("error", text)});
    auto finish = finish_session(ctx.manager, ctx.serial, SessionStatus{SessionStatus::Error{text}});
    co_await std::move(finish);
  }
  // The session's threads are gone, and with them the users of what their malloc arenas still hold
  // free: give those pages back instead of keeping them for threads that will not come again.
  co_await rt::spawn_blocking([] { malloc_trim(0); });
}

}  // namespace pelmor
