// Latency of a whole session through the real agent, the test signaling server and headless Chromium,
// all in a network namespace of this program's own (needs root), on a private Xvfb screen:
//   (a) the viewer's offer handed to the agent -> the viewer presents its first video frame;
//   (b) glass to glass: the screen changes colour -> the viewer presents a frame showing it;
//   (c) a viewer input message -> the pointer motion reaches a probe window.
//
//   session_latency [--changes N] [--moves N] [--size WxH]
//
// Times are taken on this program's clock. The viewer driver is spoken to over pipes, so (a) and (b)
// include one pipe hop back from the viewer and (c) one hop to it; nothing is asserted.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "e2e/signaling_bridge.hpp"
#include "e2e/viewer_harness.hpp"
#include "integration/session/harness.hpp"
#include "support/log_capture.hpp"
#include "support/x_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/frame_stages.hpp"
#include "support/test_signaling.hpp"

namespace {

using namespace pelmor;
namespace ptest = pelmor::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Percentiles {
  double p50 = 0, p95 = 0, max = 0;
  std::size_t n = 0;
};
Percentiles percentiles(std::vector<double> v);

// One colour change: when the X server had drawn it, what the viewer said of the frame that showed
// it (its times on this program's steady clock, in ms), and when the viewer's word arrived here.
struct Flip {
  Clock::time_point drawn, seen;
  std::optional<std::uint32_t> rtp;
  std::optional<double> receive_ms, present_ms, display_ms;
};

double steady_ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

// The viewer's epoch milliseconds on this program's steady clock.
double epoch_to_steady_ms(double epoch_ms) {
  static const double offset = std::chrono::duration<double, std::milli>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() -
                               steady_ms(Clock::now());
  return epoch_ms - offset;
}

std::optional<double> epoch_field(const json& m, const char* key) {
  if (!m.contains(key) || !m[key].is_number()) return std::nullopt;
  return epoch_to_steady_ms(m[key].get<double>());
}

// Each stage of every flip's frame, in ms after the X server had drawn the change: p50 / p95 since
// the change and of the step from the stage before.
std::vector<std::string> stage_table(const std::vector<Flip>& flips) {
  const char* names[] = {"capture tick", "capture end", "encode end", "pushed into the pipeline",
                         "appsrc thread pushes it", "payloader first packet", "payloader last packet",
                         "first packet to the socket", "last packet to the socket", "viewer received it",
                         "viewer presented it", "viewer's expected display", "'seen' reached this program"};
  constexpr std::size_t kStages = std::size(names);
  std::vector<double> since[kStages], step[kStages];
  std::size_t traced = 0;
  for (const Flip& f : flips) {
    std::optional<double> at[kStages];
    if (f.rtp) {
      if (auto st = ptest::stages_for_rtp(*f.rtp)) {
        ++traced;
        auto ms = [&](std::optional<Clock::time_point> t) -> std::optional<double> {
          if (!t) return std::nullopt;
          return std::chrono::duration<double, std::milli>(*t - f.drawn).count();
        };
        at[0] = ms(st->tick);
        at[1] = ms(st->captured);
        at[2] = ms(st->encoded);
        at[3] = ms(st->pushed);
        at[4] = ms(st->appsrc_out);
        at[5] = ms(st->payloader_first);
        at[6] = ms(st->payloader_last);
        at[7] = ms(st->socket_first);
        at[8] = ms(st->socket_last);
      }
    }
    const double drawn = steady_ms(f.drawn);
    if (f.receive_ms) at[9] = *f.receive_ms - drawn;
    if (f.present_ms) at[10] = *f.present_ms - drawn;
    if (f.display_ms) at[11] = *f.display_ms - drawn;
    at[12] = steady_ms(f.seen) - drawn;
    for (std::size_t i = 0; i < kStages; ++i) {
      if (!at[i]) continue;
      since[i].push_back(*at[i]);
      if (i > 0 && at[i - 1]) step[i].push_back(*at[i] - *at[i - 1]);
    }
  }
  std::vector<std::string> out;
  char line[256];
  std::snprintf(line, sizeof line, "frames traced through the agent: %zu of %zu", traced, flips.size());
  out.push_back(line);
  out.push_back("| stage | since X drew the change p50 / p95 ms | step from the stage above p50 / p95 ms |");
  out.push_back("|---|---|---|");
  for (std::size_t i = 0; i < kStages; ++i) {
    const Percentiles a = percentiles(since[i]), b = percentiles(step[i]);
    if (i == 0 || b.n == 0) {
      std::snprintf(line, sizeof line, "| %s | %.1f / %.1f | |", names[i], a.p50, a.p95);
    } else {
      std::snprintf(line, sizeof line, "| %s | %.1f / %.1f | %.1f / %.1f |", names[i], a.p50, a.p95, b.p50, b.p95);
    }
    out.push_back(line);
  }
  return out;
}

// Where the viewer's share of a run comes from. Our side: the last packet of each flip's frame against
// its RTP timestamp (what the viewer's timing sees), as a drift (the RTP step of a frame is truncated
// to whole ticks, 2999 at 30 fps, so the RTP clock runs slightly slow against the capture tick) and a
// spread around it; a spread of a few ms says the frames kept their place, no tick lost. The viewer's:
// its step from receipt to expected display through the run, in quarters (the display waits for the
// compositor's next frame, so the step carries the phase between our ticks and its vsync), beside its
// jitter buffer's target delay.
std::vector<std::string> viewer_lines(const std::vector<Flip>& flips, double target_ms, double minimum_ms) {
  std::vector<double> offsets, sent, steps[4];
  std::optional<std::uint32_t> first_rtp;
  std::size_t with_step = 0;
  for (const Flip& f : flips) with_step += (f.receive_ms && f.display_ms) ? 1 : 0;
  std::size_t k = 0;
  for (const Flip& f : flips) {
    if (f.rtp) {
      if (auto st = ptest::stages_for_rtp(*f.rtp); st && st->socket_last) {
        if (!first_rtp) first_rtp = f.rtp;
        const double rtp_ms = static_cast<std::int32_t>(*f.rtp - *first_rtp) / 90.0;
        sent.push_back(steady_ms(*st->socket_last));
        offsets.push_back(sent.back() - rtp_ms);
      }
    }
    if (f.receive_ms && f.display_ms) steps[std::min<std::size_t>(3, 4 * k++ / std::max<std::size_t>(1, with_step))].push_back(*f.display_ms - *f.receive_ms);
  }
  std::vector<std::string> out{""};
  char line[256];
  if (offsets.size() >= 2) {
    // Least squares of the offset against the send time, then the residuals' spread.
    double mt = 0, mo = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) mt += sent[i], mo += offsets[i];
    mt /= double(offsets.size());
    mo /= double(offsets.size());
    double stt = 0, sto = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) stt += (sent[i] - mt) * (sent[i] - mt), sto += (sent[i] - mt) * (offsets[i] - mo);
    const double slope = stt > 0 ? sto / stt : 0;
    std::vector<double> residuals;
    for (std::size_t i = 0; i < offsets.size(); ++i) residuals.push_back(offsets[i] - mo - slope * (sent[i] - mt));
    std::sort(residuals.begin(), residuals.end());
    const auto at = [&](double q) { return residuals[static_cast<std::size_t>(q * double(residuals.size() - 1))]; };
    std::snprintf(line, sizeof line,
                  "last packet to the socket against the frame's RTP time: drifts %.1f ms a minute; around that, "
                  "p5 to p95 %.1f ms, min to max %.1f ms",
                  slope * 60000, at(0.95) - at(0.05), residuals.back() - residuals.front());
    out.push_back(line);
  }
  std::snprintf(line, sizeof line, "viewer received -> expected display p50 by quarter of the run: %.1f / %.1f / %.1f / %.1f ms",
                percentiles(steps[0]).p50, percentiles(steps[1]).p50, percentiles(steps[2]).p50, percentiles(steps[3]).p50);
  out.push_back(line);
  std::snprintf(line, sizeof line, "viewer's jitter buffer target / minimum delay per frame: %.1f / %.1f ms", target_ms,
                minimum_ms);
  out.push_back(line);
  return out;
}

Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  p.n = v.size();
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  p.max = v.back();
  return p;
}

int run(int changes, int moves, unsigned width, unsigned height) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "session_latency needs root (a private network namespace)\n");
    return 2;
  }
  const std::string network = ptest::enter_private_network();
  if (!network.empty()) {
    std::fprintf(stderr, "%s\n", network.c_str());
    return 2;
  }
  ::setenv("PELMOR_SOURCE_DIR", PELMOR_SOURCE_DIR_DEFAULT, 0);  // where the fixtures are
  const std::string script = std::string(std::getenv("PELMOR_SOURCE_DIR")) + "/tests/fixtures/webrtc_viewer.mjs";
  ptest::ScratchDir scratch("pelmor-latency");
  std::vector<std::string> report, stages;
  gst_init(nullptr, nullptr);
  ptest::start_stage_trace();
  {
    ptest::LogCapture logs(scratch.path() + "/agent.log", "warn");
    ptest::XvfbScreens screen({ptest::ScreenSpec{width, height, 24}});
    screen.make_default();
    ptest::RootPainter painter(screen.name());
    painter.fill(0, 0, width, height, ptest::Rgb{20, 20, 20});
    painter.sync();

    ptest::TestSignaling sig;
    rt::Runtime runtime(4);
    ptest::SessionDriver agent(runtime);
    ptest::Viewer viewer;
    if (!viewer.start(script, scratch.path()).empty()) return 3;
    ptest::Bridge bridge(sig, viewer, "L1");
    if (!agent.start(ptest::session_params("L1", sig.url("/ws")))) return 3;
    sig.wait_frames([](const json& f) { return f["dir"] == "in" && f["kind"] == "text"; });

    // (a)
    auto offer = viewer.signaling().take_op("offer", 60s);
    if (!offer) return 4;
    const auto offered = Clock::now();
    sig.send_text(json{{"type", "offer"}, {"sessionId", "L1"}, {"sdp", (*offer)["sdp"]}, {"from", "viewer"}}.dump());
    double first_frame_ms = -1;
    bridge.pump_until(
        [&] {
          if (viewer.inbox().take_op("first-frame", 0ms)) first_frame_ms = ms_since(offered);
          return first_frame_ms >= 0;
        },
        30s);
    bridge.pump_until([] { return false; }, 1s);
    // Where (a) goes: the first frame queued on the track, the first packet out once the transport
    // is up.
    auto after_offer = [&](std::optional<Clock::time_point> t) {
      return t ? std::chrono::duration<double, std::milli>(*t - offered).count() : -1.0;
    };
    const double first_push_ms = after_offer(ptest::first_push());
    const double first_packet_ms = after_offer(ptest::first_socket_packet());

    // (b)
    const ptest::Rgb colours[2] = {{230, 40, 40}, {40, 40, 230}};
    std::vector<double> glass;
    std::vector<Flip> flips;
    for (int i = 0; i < changes; ++i) {
      const ptest::Rgb c = colours[i % 2];
      viewer.send({{"op", "watch"}, {"x", width / 2}, {"y", height / 2}, {"rgb", {c.r, c.g, c.b}}, {"tolerance", 40}});
      if (!viewer.inbox().take_op("watching", 10s)) break;
      // At a random moment of the capture loop's tick.
      std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 33333));
      painter.fill(0, 0, width, height, c);
      painter.sync();
      Flip flip;
      flip.drawn = Clock::now();
      auto seen = viewer.inbox().take_op("seen", 5s);
      if (!seen) continue;
      flip.seen = Clock::now();
      glass.push_back(std::chrono::duration<double, std::milli>(flip.seen - flip.drawn).count());
      if ((*seen).contains("rtpTimestamp") && (*seen)["rtpTimestamp"].is_number()) {
        flip.rtp = (*seen)["rtpTimestamp"].get<std::uint32_t>();
      }
      flip.receive_ms = epoch_field(*seen, "receiveTime");
      flip.present_ms = epoch_field(*seen, "presentationTime");
      flip.display_ms = epoch_field(*seen, "expectedDisplayTime");
      flips.push_back(flip);
    }

    // (c)
    std::vector<double> input;
    {
      ptest::ProbeWindow probe(screen.name());
      probe.take_events();
      for (int i = 0; i < moves; ++i) {
        const float fx = 0.1f + 0.8f * float(i % 10) / 10.0f;
        const auto t0 = Clock::now();
        viewer.send({{"op", "send"},
                     {"channel", "input"},
                     {"text", json{{"kind", "mouse"}, {"x", fx}, {"y", 0.5}, {"action", "move"}}.dump()}});
        bool seen = false;
        while (!seen && Clock::now() - t0 < 5s) {
          for (const auto& e : probe.take_events()) seen = seen || e.type == XCB_MOTION_NOTIFY;
        }
        if (seen) input.push_back(ms_since(t0));
        viewer.inbox().take_op("sent", 5s);
      }
    }
    // Where (b) goes on the viewer's side: its jitter buffer and decoder, averaged over the run.
    viewer.send({{"op", "stats"}});
    json inbound = json::object();
    if (auto st = viewer.inbox().take_op("stats", 10s); st && (*st)["stats"].contains("inbound")) {
      inbound = (*st)["stats"]["inbound"];
    }
    const double emitted = inbound.value("jitterBufferEmittedCount", 0.0);
    const double decoded = inbound.value("framesDecoded", 0.0);
    const double jitter_ms = emitted > 0 ? 1000 * inbound.value("jitterBufferDelay", 0.0) / emitted : -1;
    const double decode_ms = decoded > 0 ? 1000 * inbound.value("totalDecodeTime", 0.0) / decoded : -1;
    const double target_ms = emitted > 0 ? 1000 * inbound.value("jitterBufferTargetDelay", 0.0) / emitted : -1;
    const double minimum_ms = emitted > 0 ? 1000 * inbound.value("jitterBufferMinimumDelay", 0.0) / emitted : -1;
    agent.stop();

    const Percentiles g = percentiles(glass), in = percentiles(input);
    char line[512];
    std::snprintf(line, sizeof line,
                  "| %ux%u | %.0f | %.1f / %.1f (max %.1f, n %zu of %d) | %.1f / %.1f | %.2f / %.2f (max %.2f, n %zu of %d) |",
                  width, height, first_frame_ms, g.p50, g.p95, g.max, g.n, changes, jitter_ms, decode_ms, in.p50, in.p95,
                  in.max, in.n, moves);
    report.push_back(line);
    stages = stage_table(flips);
    for (auto& l : viewer_lines(flips, target_ms, minimum_ms)) stages.push_back(std::move(l));
    std::snprintf(line, sizeof line, "offer -> first frame queued on the track %.0f ms, -> first packet to the socket %.0f ms",
                  first_push_ms, first_packet_ms);
    stages.insert(stages.begin(), line);
  }
  std::printf("| screen | (a) offer -> first frame ms | (b) glass to glass p50 / p95 ms | viewer's jitter buffer / decode "
              "ms per frame | (c) input -> X event p50 / p95 ms |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& l : report) std::printf("%s\n", l.c_str());
  std::printf("\n");
  for (const auto& l : stages) std::printf("%s\n", l.c_str());
  for (const auto& l : ptest::frame_paths()) std::printf("%s\n", l.c_str());
  const auto warnings = ptest::gstreamer_warnings();
  std::printf("\nGStreamer warnings: %zu\n", warnings.size());
  for (const auto& w : warnings) std::printf("  %s\n", w.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 120, moves = 200;
  unsigned width = 1280, height = 720;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--changes") changes = std::atoi(argv[i + 1]);
    else if (a == "--moves") moves = std::atoi(argv[i + 1]);
    else if (a == "--size") std::sscanf(argv[i + 1], "%ux%u", &width, &height);
  }
  return run(changes, moves, width, height);
}
