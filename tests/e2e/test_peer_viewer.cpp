// The agent's peer against a real viewer: headless Chromium in a network namespace of this test's
// own (lo plus a veth pair, nothing leaves the machine), signalling relayed over the viewer driver's
// stdin/stdout. Video is real H.264 from OpenH264.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "logging/log.hpp"
#include "session/peer.hpp"
#include "support/frame_stages.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "e2e/viewer_harness.hpp"

extern char** environ;

namespace pelmor {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::enter_private_network;
using testing::Viewer;

// ---- the agent's side ------------------------------------------------------------------------------

using testing::run;

// What the peer-event loop saw, for the test to wait on.
struct EventLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PeerEvent> events;
  bool ended = false;
  std::atomic<bool> paused{false};  // the loop stops reading while set

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return pred(events); });
  }
  template <class Kind>
  std::size_t count() {
    std::lock_guard lock(mutex);
    return std::count_if(events.begin(), events.end(), [](const PeerEvent& e) { return std::holds_alternative<Kind>(e.value); });
  }
};

// Stands in for the peer-event loop: records every event and forwards local candidates.
rt::awaitable<void> peer_event_loop(rt::Receiver<PeerEvent> events, std::shared_ptr<EventLog> log,
                                    std::shared_ptr<Viewer> viewer) {
  for (;;) {
    while (log->paused) co_await rt::sleep_for(10ms);
    auto event = co_await events.recv();  // not in a condition: g++ 12 destroys the temporary twice
    if (!event) break;
    if (auto* c = std::get_if<PeerEvent::LocalCandidate>(&event->value)) {
      json candidate = {{"candidate", c->candidate.candidate}, {"sdpMid", c->candidate.sdp_mid.value_or("")},
                        {"sdpMLineIndex", c->candidate.sdp_mline_index.value_or(0)}};
      viewer->send({{"op", "candidate"}, {"candidate", candidate}});
    }
    {
      std::lock_guard lock(log->mutex);
      log->events.push_back(std::move(*event));
    }
    log->cv.notify_all();
  }
  {
    std::lock_guard lock(log->mutex);
    log->ended = true;
  }
  log->cv.notify_all();
}

// A moving test picture, encoded by OpenH264 as the agent's encoder would.
class TestEncoder {
 public:
  static constexpr int kWidth = 320, kHeight = 240;

  TestEncoder() {
    WelsCreateSVCEncoder(&encoder_);
    SEncParamBase params{};
    params.iUsageType = SCREEN_CONTENT_REAL_TIME;
    params.iPicWidth = kWidth;
    params.iPicHeight = kHeight;
    params.iTargetBitrate = 500'000;
    params.iRCMode = RC_BITRATE_MODE;
    params.fMaxFrameRate = 30;
    ok_ = encoder_ && encoder_->Initialize(&params) == 0;
    picture_.resize(kWidth * kHeight * 3 / 2);
  }
  ~TestEncoder() {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }
  bool ok() const { return ok_; }

  EncodedFrame encode(bool force_keyframe) {
    ++index_;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) picture_[y * kWidth + x] = static_cast<std::uint8_t>((x + y + index_ * 4) & 0xff);
    }
    std::memset(picture_.data() + kWidth * kHeight, 128, kWidth * kHeight / 2);
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = kWidth;
    source.iPicHeight = kHeight;
    source.iStride[0] = kWidth;
    source.iStride[1] = source.iStride[2] = kWidth / 2;
    source.pData[0] = picture_.data();
    source.pData[1] = picture_.data() + kWidth * kHeight;
    source.pData[2] = source.pData[1] + kWidth * kHeight / 4;
    source.uiTimeStamp = index_ * 33;
    if (force_keyframe) encoder_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&source, &info) != 0) return {};
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      int size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      bytes->insert(bytes->end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return {bytes, static_cast<std::uint64_t>(index_) * 33333, info.eFrameType == videoFrameTypeIDR};
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  bool ok_ = false;
  std::vector<std::uint8_t> picture_;
  int index_ = 0;
};

// Stands in for the capture loop: 30 frames a second, keyframes when the peer wants one. It writes
// nothing until the connection is up (the first keyframe request) and then drops the first keyframe,
// so the viewer has to ask for one itself.
struct CaptureLoop {
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::atomic<int> keyframes_dropped{0};
  std::atomic<int> keyframes_sent{0};
  std::atomic<int> frames_sent{0};
  std::atomic<int> write_failures{0};
  std::thread thread;

  void start(std::shared_ptr<PeerSession> session) {
    thread = std::thread([this, session] {
      TestEncoder encoder;
      if (!encoder.ok()) {
        ADD_FAILURE() << "OpenH264 encoder did not start";
        return;
      }
      const std::uint64_t duration_us = 1000000 / 30;
      auto next = std::chrono::steady_clock::now();
      bool started = false;
      while (!stop) {
        bool wanted = session->take_keyframe_request();
        if (wanted) ++requests;
        started = started || wanted;
        auto frame = encoder.encode(wanted);
        if (started && frame.data && !frame.data->empty()) {
          if (frame.keyframe && keyframes_dropped == 0) {
            ++keyframes_dropped;  // lost on the way, as far as the viewer can tell
          } else {
            if (!session->write_encoded_frame(frame, duration_us).ok()) ++write_failures;
            ++frames_sent;
            if (frame.keyframe) ++keyframes_sent;
          }
        }
        next += std::chrono::microseconds(duration_us);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~CaptureLoop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(const SharedBytes& data) { return data ? *data : std::vector<std::uint8_t>{}; }

TEST(PeerWithChromium, MediaDataChannelsKeyframesAndClose) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  log::install();  // PELMOR_LOG=gstreamer::webrtcbin=debug and the like show what the stack does
  std::string failure = enter_private_network();
  ASSERT_TRUE(failure.empty()) << failure;

  const char* source_dir = std::getenv("PELMOR_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  std::string script = std::string(source_dir) + "/tests/fixtures/webrtc_viewer.mjs";
  testing::ScratchDir home_dir("pelmor-viewer");
  const std::string home = home_dir.path();

  rt::Runtime runtime(4);
  auto created = run(runtime, PeerSession::create({}));
  ASSERT_TRUE(created.ok()) << created.error().text();
  std::shared_ptr<PeerSession> session = created->session;
  testing::start_stage_trace();

  auto events = std::make_shared<EventLog>();
  {
    auto viewer = std::make_shared<Viewer>();
    ASSERT_EQ(viewer->start(script, home), "");
    boost::asio::co_spawn(runtime.executor(), peer_event_loop(std::move(created->events), events, viewer),
                          boost::asio::detached);

    // The session task's part: one signaling message at a time, offer first.
    auto offer = viewer->signaling().take_op("offer", 60s);
    ASSERT_TRUE(offer) << "no offer from the viewer";
    std::string offer_sdp = (*offer)["sdp"];
    auto parsed_offer = peer::parse_sdp(offer_sdp);
    ASSERT_TRUE(parsed_offer.ok()) << parsed_offer.error().text();
    auto expected_format = peer::choose_h264_format(*parsed_offer);
    ASSERT_TRUE(expected_format) << "Chromium offered no H.264 with packetization-mode=1";

    auto answer = run(runtime, session->handle_offer(offer_sdp));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    EXPECT_THAT(answer->sdp, Not(HasSubstr("a=candidate")));
    viewer->send({{"op", "answer"}, {"sdp", answer->sdp}});

    std::atomic<int> remote_candidates{0};
    std::jthread signaling([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto m = viewer->signaling().take_op("candidate", 200ms);
        if (!m) continue;
        const json& c = (*m)["candidate"];
        IceCandidatePayload payload{c.value("candidate", ""), {}, {}, {}};
        if (c.contains("sdpMid") && c["sdpMid"].is_string()) payload.sdp_mid = c["sdpMid"].get<std::string>();
        if (c.contains("sdpMLineIndex") && c["sdpMLineIndex"].is_number()) payload.sdp_mline_index = c["sdpMLineIndex"].get<std::uint16_t>();
        if (c.contains("usernameFragment") && c["usernameFragment"].is_string()) {
          payload.username_fragment = c["usernameFragment"].get<std::string>();
        }
        auto added = run(runtime, session->add_remote_candidate(payload));
        EXPECT_TRUE(added.ok()) << added.error().text();
        ++remote_candidates;
      }
    });

    CaptureLoop capture;
    capture.start(session);

    auto stats = [&]() -> json {
      viewer->send({{"op", "stats"}});
      auto reply = viewer->inbox().take_op("stats", 10s);
      return reply ? (*reply)["stats"] : json::object();
    };
    auto inbound = [](const json& s, const char* key) -> double {
      return s.contains("inbound") ? s["inbound"].value(key, 0.0) : 0.0;
    };

    // ICE and DTLS connect, and the viewer decodes after asking for the keyframe it missed.
    json s;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      std::this_thread::sleep_for(250ms);
      s = stats();
    } while (inbound(s, "framesDecoded") < 10 && std::chrono::steady_clock::now() < deadline);
    ASSERT_GE(inbound(s, "framesDecoded"), 10) << s.dump(2);
    EXPECT_EQ(s.value("connectionState", ""), "connected");
    ASSERT_TRUE(s.contains("transport"));
    EXPECT_EQ(s["transport"].value("dtlsState", ""), "connected");
    EXPECT_EQ(s["transport"].value("iceState", ""), "connected");
    EXPECT_GE(remote_candidates.load(), 1);

    // H.264 at the offered payload type, the size sent, under our stream id.
    EXPECT_EQ(inbound(s, "frameWidth"), TestEncoder::kWidth);
    EXPECT_EQ(inbound(s, "frameHeight"), TestEncoder::kHeight);
    std::string codec_id = s["inbound"].value("codecId", "");
    ASSERT_TRUE(s["codecs"].contains(codec_id)) << s.dump(2);
    const json& codec = s["codecs"][codec_id];
    EXPECT_EQ(codec.value("mimeType", ""), "video/H264");
    EXPECT_EQ(codec.value("payloadType", 0), expected_format->payload_type);
    EXPECT_THAT(codec.value("sdpFmtpLine", ""), HasSubstr("packetization-mode=1"));
    EXPECT_EQ(s["streamIds"], json::array({"pelmor-screen"}));


    // The dropped keyframe: the viewer's picture-loss request raised a second request, and the
    // keyframe it brought is what the viewer decoded.
    EXPECT_EQ(capture.keyframes_dropped.load(), 1);
    EXPECT_GE(inbound(s, "pliCount") + inbound(s, "firCount"), 1) << s.dump(2);
    EXPECT_GE(capture.requests.load(), 2);
    EXPECT_GE(capture.keyframes_sent.load(), 1);
    EXPECT_GE(inbound(s, "keyFramesDecoded"), 1);
    EXPECT_EQ(capture.write_failures.load(), 0);

    // Frames keep coming.
    double decoded = inbound(s, "framesDecoded");
    std::this_thread::sleep_for(700ms);
    EXPECT_GT(inbound(stats(), "framesDecoded"), decoded);

    // Local candidates went out one by one in the viewer's form.
    {
      std::lock_guard lock(events->mutex);
      bool own_address = false;
      for (const auto& e : events->events) {
        auto* c = std::get_if<PeerEvent::LocalCandidate>(&e.value);
        if (!c) continue;
        EXPECT_THAT(c->candidate.candidate, StartsWith("candidate:"));
        EXPECT_EQ(c->candidate.sdp_mid, std::optional<std::string>(""));
        EXPECT_EQ(c->candidate.sdp_mline_index, std::optional<std::uint16_t>(0));
        EXPECT_EQ(c->candidate.username_fragment, std::nullopt);
        own_address = own_address || (c->candidate.candidate.find(" udp ") != std::string::npos &&
                                          c->candidate.candidate.find(" 10.250.0.1 ") != std::string::npos);
      }
      EXPECT_TRUE(own_address);
    }

    // The channels: "control" and "clipboard" announce themselves once each, "input" never, and
    // the two look-alikes are not heard of at all.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(viewer->inbox().take_op("open", 20s)) << "a channel did not open";
    ASSERT_TRUE(events->wait_for(
        [](const std::vector<PeerEvent>& all) {
          int opened = 0;
          for (const auto& e : all) {
            opened += std::holds_alternative<PeerEvent::ControlOpen>(e.value) ||
                      std::holds_alternative<PeerEvent::ClipboardOpen>(e.value);
          }
          return opened >= 2;
        },
        10s));

    // "input" messages arrive byte for byte, text or binary; one over 65,535 bytes does not.
    const std::string text = R"({"kind":"mouse","x":0.25,"y":0.75,"action":"move","label":"é ✓"})";
    std::vector<std::uint8_t> binary = {0x00, 0xff, 0x7b, 0x0a, 0x80, 0x00};
    std::vector<std::uint8_t> largest(65535, 'a'), too_large(65536, 'b');
    auto send = [&](const json& message) {
      viewer->send(message);
      auto reply = viewer->inbox().take([](const json& m) { return m["op"] == "sent" || m["op"] == "send-failed"; }, 10s);
      ASSERT_TRUE(reply);
      ASSERT_EQ((*reply)["op"], "sent") << reply->dump();
    };
    send({{"op", "send"}, {"channel", "input"}, {"text", text}});
    send({{"op", "send"}, {"channel", "input"}, {"base64", base64(binary)}});
    send({{"op", "send"}, {"channel", "input"}, {"base64", base64(too_large)}});
    send({{"op", "send"}, {"channel", "input"}, {"base64", base64(largest)}});
    send({{"op", "send"}, {"channel", "input"}, {"base64", base64({'s', 'a', 'm', 'e'})}});
    send({{"op", "send"}, {"channel", "input"}, {"text", "same"}});
    send({{"op", "send"}, {"channel", "inputs"}, {"text", "ignored"}});
    send({{"op", "send"}, {"channel", "Control"}, {"text", "ignored"}});
    send({{"op", "send"}, {"channel", "control"}, {"text", "from the viewer"}});
    send({{"op", "send"}, {"channel", "clipboard"}, {"text", R"({"text":"pasted","type":"clipboard"})"}});
    send({{"op", "send"}, {"channel", "input"}, {"text", "last"}});
    // Each channel is a stream of its own: order holds within a channel, not across channels. So
    // wait for the last message of each one.
    ASSERT_TRUE(events->wait_for(
        [](const std::vector<PeerEvent>& all) {
          bool last_input = false, control = false, clipboard = false;
          for (const auto& e : all) {
            auto* in = std::get_if<PeerEvent::InputData>(&e.value);
            if (in && bytes_of(in->data) == std::vector<std::uint8_t>{'l', 'a', 's', 't'}) last_input = true;
            control = control || std::holds_alternative<PeerEvent::ControlData>(e.value);
            clipboard = clipboard || std::holds_alternative<PeerEvent::ClipboardData>(e.value);
          }
          return last_input && control && clipboard;
        },
        10s))
        << "the last input, control or clipboard message did not arrive";
    std::vector<std::vector<std::uint8_t>> inputs;
    {
      std::lock_guard lock(events->mutex);
      for (const auto& e : events->events) {
        if (auto* in = std::get_if<PeerEvent::InputData>(&e.value)) inputs.push_back(bytes_of(in->data));
      }
    }
    ASSERT_EQ(inputs.size(), 6u);
    EXPECT_EQ(inputs[0], std::vector<std::uint8_t>(text.begin(), text.end()));
    EXPECT_EQ(inputs[1], binary);
    EXPECT_EQ(inputs[2], largest);
    EXPECT_EQ(inputs[3], (std::vector<std::uint8_t>{'s', 'a', 'm', 'e'}));  // raw bytes and text alike
    EXPECT_EQ(inputs[4], inputs[3]);
    {
      std::lock_guard lock(events->mutex);
      std::vector<std::string> control, clipboard;
      for (const auto& e : events->events) {
        if (auto* c = std::get_if<PeerEvent::ControlData>(&e.value)) control.emplace_back(c->data->begin(), c->data->end());
        if (auto* c = std::get_if<PeerEvent::ClipboardData>(&e.value)) clipboard.emplace_back(c->data->begin(), c->data->end());
      }
      EXPECT_EQ(control, std::vector<std::string>{"from the viewer"});
      EXPECT_EQ(clipboard, std::vector<std::string>{R"({"text":"pasted","type":"clipboard"})"});
    }

    EXPECT_EQ(events->count<PeerEvent::ControlOpen>(), 1u);
    EXPECT_EQ(events->count<PeerEvent::ClipboardOpen>(), 1u);
    EXPECT_EQ(events->count<PeerEvent::ConnectionFailed>(), 0u);

    // A burst far beyond the queue's 64 places while nobody reads: all of it arrives, in order.
    {
      std::lock_guard lock(events->mutex);
      events->events.clear();
    }
    events->paused = true;
    send({{"op", "burst"}, {"channel", "input"}, {"count", 300}, {"prefix", "burst "}});
    std::this_thread::sleep_for(1s);
    events->paused = false;
    ASSERT_TRUE(events->wait_for([](const std::vector<PeerEvent>& all) { return all.size() >= 300; }, 20s))
        << "only " << events->events.size() << " of 300 arrived";
    {
      std::lock_guard lock(events->mutex);
      ASSERT_EQ(events->events.size(), 300u);
      for (int i = 0; i < 300; ++i) {
        auto* in = std::get_if<PeerEvent::InputData>(&events->events[i].value);
        ASSERT_NE(in, nullptr);
        std::string want = "burst " + std::to_string(i);
        ASSERT_EQ(std::string(in->data->begin(), in->data->end()), want);
      }
    }

    // Texts from the agent arrive verbatim.
    const std::string monitors = R"([{"index":0,"name":"X11 root","width":1920,"height":1080,"isPrimary":true}] ✓)";
    auto sent = run(runtime, session->send_control(monitors));
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    auto control = viewer->inbox().take([](const json& m) { return m["op"] == "message" && m["channel"] == "control"; }, 10s);
    ASSERT_TRUE(control);
    EXPECT_EQ((*control)["text"], monitors);
    ASSERT_TRUE(run(runtime, session->send_clipboard(R"({"text":"copied","type":"clipboard"})")).ok());
    auto clip = viewer->inbox().take([](const json& m) { return m["op"] == "message" && m["channel"] == "clipboard"; }, 10s);
    ASSERT_TRUE(clip);
    EXPECT_EQ((*clip)["text"], R"({"text":"copied","type":"clipboard"})");
    // The size the clipboard watcher keeps to is the size the channel really carries.
    const std::size_t limit = session->max_message_size();
    auto at_limit = run(runtime, session->send_clipboard(std::string(limit, 'x')));
    EXPECT_TRUE(at_limit.ok()) << at_limit.error().text();
    auto big = viewer->inbox().take([](const json& m) { return m["op"] == "message" && m["channel"] == "clipboard"; }, 10s);
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)["text"].get<std::string>().size(), limit);
    auto over = run(runtime, session->send_clipboard(std::string(limit + 1, 'x')));
    ASSERT_FALSE(over.ok());
    EXPECT_THAT(over.error().text(), StartsWith("clipboard send: "));

    // No second open event came late, and the connection never failed.
    EXPECT_EQ(events->count<PeerEvent::ControlOpen>(), 0u);
    EXPECT_EQ(events->count<PeerEvent::ClipboardOpen>(), 0u);
    EXPECT_EQ(events->count<PeerEvent::ConnectionFailed>(), 0u);

    // A frame written long before its presentation time comes round on the pipeline clock still
    // leaves for the socket at once: nothing on the sending path waits for the clock. Each frame
    // here is stamped a second after the one before, so a path that waited would hold the k-th
    // for about k seconds.
    capture.stop = true;
    capture.thread.join();
    {
      TestEncoder ahead;
      const auto since = std::chrono::steady_clock::now();
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(session->write_encoded_frame(ahead.encode(i == 0), 1'000'000).ok());
      auto left = [&] {
        std::vector<testing::FrameStages> out;
        for (auto pts : testing::pushed_since(since)) {
          auto st = testing::stages_for_pts(pts);
          if (st && st->socket_last) out.push_back(*st);
        }
        return out;
      };
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (left().size() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      const auto frames = left();
      ASSERT_EQ(frames.size(), 4u) << "frames were held back";
      for (const auto& f : frames) EXPECT_LT(*f.socket_last - f.pushed, 50ms);
    }

    // Close: Closed arrives, the queue ends, a second close succeeds, sends now fail.
    signaling.request_stop();
    signaling.join();
    auto closed = run(runtime, session->close());
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    ASSERT_TRUE(events->wait_for([&](const std::vector<PeerEvent>&) { return events->ended; }, 10s));
    EXPECT_EQ(events->count<PeerEvent::Closed>(), 1u);
    {
      std::lock_guard lock(events->mutex);
      EXPECT_TRUE(std::holds_alternative<PeerEvent::Closed>(events->events.back().value));
    }
    EXPECT_TRUE(run(runtime, session->close()).ok());
    auto after = run(runtime, session->send_control("late"));
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().text(), "control send: DataChannel is not opened");
  }
}

}  // namespace
}  // namespace pelmor
