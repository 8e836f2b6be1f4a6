// The whole product as a user's computer runs it: the real agent binary under its own X server, bus
// and unlocked keyring, inside a network namespace of the test's own (tests/e2e/private-network),
// configured only through its environment, against the test backend (HTTPS, client certificates,
// CSR signing) and the test signaling server, with headless Chromium as the viewer and this test as
// the desktop's tray host.
//
// First run: start-up lines, window, autostart entry and tray; the page enrols the computer by itself
// and, holding the identifier, starts its consent polling; tray quit exits 0. Second run (the next
// log-in): the stored identity is used, heartbeats carry load figures over the enrolled certificate,
// and scheduled sessions come one after another through the poll: a full one (video of a painted
// colour, input onto a probe window, clipboard both ways, monitor switch, quality change, the viewer's
// bye), a second one the same way, one whose signaling drops, and one after it. No secret handed out
// shows up in anything the agent wrote; tray quit exits 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/product_harness.hpp"
#include "secure_store.hpp"

namespace pelmor {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace testing;
using Lines = std::vector<std::string>;

// ---- secrets -----------------------------------------------------------------------------------

// Pieces of a stored secret that must never be printed: each base64 line of a PEM text, or the
// base64 of raw bytes and the bytes themselves.
std::vector<std::string> telltales_of(SecretStore& store, SecretSlot slot) {
  auto got = store.get_secret(slot);
  if (!got.ok() || !got->has_value()) return {};
  const std::string bytes((*got)->view());
  std::vector<std::string> out;
  if (bytes.starts_with("-----BEGIN")) {
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("-----") && line.size() >= 16) out.push_back(line);
    }
  } else {
    out.push_back(TestBackend::base64(bytes).substr(0, 40));
    if (bytes.size() >= 16) out.push_back(bytes);
  }
  return out;
}

class Product : public ProductHarness {};

Lines probe_events(ProbeWindow& probe, std::size_t count, Bridge& bridge) {
  Lines seen;
  bridge.pump_until(
      [&] {
        for (auto& l : probe.take_event_lines()) seen.push_back(std::move(l));
        return seen.size() >= count;
      },
      10s);
  std::this_thread::sleep_for(200ms);  // nothing more may follow
  for (auto& l : probe.take_event_lines()) seen.push_back(std::move(l));
  return seen;
}

TEST_F(Product, FromFirstStartThroughScheduledSessionsToQuit) {
  std::string menu;
  int quit_id = -1;

  // ---- first run: start-up, the page enrols the computer by itself, tray quit
  {
    SCOPED_TRACE("first run");
    first_run(menu, quit_id);
    if (HasFatalFailure()) return;
  }

  // ---- second run: the stored identity, heartbeats, scheduled sessions
  next_run(menu, quit_id);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(wait_until([&] { return requests("/api/agent/heartbeat").size() >= 2; }, 20s)) << agent_->output();
  EXPECT_EQ(requests("/api/devices/enroll").size(), 1u) << "enrolled again although the identity was stored";
  for (const json& beat : requests("/api/agent/heartbeat")) {
    EXPECT_EQ(beat["clientCert"]["authorized"], true);
    EXPECT_EQ(beat["clientCert"]["deviceId"], kDeviceId);
    const json body = json::parse(beat.value("body", "{}"), nullptr, false);
    EXPECT_EQ(body.value("deviceId", ""), kDeviceId);
    EXPECT_EQ(body.value("agentVersion", ""), "0.2.8");
    const json metrics = body.value("metrics", json::object());
    for (const char* figure : {"cpuUsage", "ramUsage", "uptimeSeconds"}) {
      EXPECT_TRUE(metrics.contains(figure) && metrics[figure].is_number()) << figure << " " << body.dump();
    }
    EXPECT_GT(metrics.value("uptimeSeconds", 0.0), 0) << body.dump();
  }
  EXPECT_TRUE(wait_log(" INFO heartbeat ok server_time=\"2026-12-26T12:00:00Z\""));

  hide_window();
  RootPainter painter(std::getenv("DISPLAY"));
  const Rgb first_colour{200, 40, 90};
  painter.fill(0, 0, kWidth, kHeight, first_colour);
  painter.sync();

  int dials = 0;
  // ---- a full session
  {
    SCOPED_TRACE("session S1");
    auto joined = join_scheduled(++dials, "S1");
    if (!joined) return;
    ViewerOnSession& session = *joined;
    Bridge& bridge = session.bridge();
    EXPECT_TRUE(wait_log(R"(session discovered via poll; joining signaling room session_id="S1")"));

    json px;
    EXPECT_TRUE(session.shows(first_colour, kWidth / 2, kHeight / 2, px)) << px.dump();
    const Rgb second_colour{30, 160, 220};
    painter.fill(0, 0, kWidth, kHeight, second_colour);
    painter.sync();
    EXPECT_TRUE(session.shows(second_colour, 100, 600, px)) << px.dump();

    // The monitor list on open, a monitor switch and back.
    auto list = session.message_on("control", 10s);
    ASSERT_TRUE(list) << "no monitor_list";
    EXPECT_EQ(*list, R"({"monitors":[{"id":"0","label":"X11 root 1280x720","primary":true}],"selected":"0",)"
                     R"("type":"monitor_list"})");
    session.send("control", R"({"type":"switch_monitor","monitorId":"1"})");
    EXPECT_TRUE(wait_log("INFO viewer requested monitor switch monitor=1", 1, 10s, &bridge));
    EXPECT_TRUE(wait_log("INFO capture switched monitor monitor=1", 1, 10s, &bridge));
    session.send("control", R"({"type":"switch_monitor","monitorId":"0"})");
    EXPECT_TRUE(wait_log("INFO capture switched monitor monitor=0", 1, 10s, &bridge));

    // Pointer, keys and wheel onto a probe window over the whole screen.
    {
      ProbeWindow probe(std::getenv("DISPLAY"));
      probe.take_events();
      struct Case {
        const char* name;
        std::vector<std::string> messages;
        Lines events;
      };
      const Case cases[] = {
          {"move", {R"({"kind":"mouse","x":0.5,"y":0.25,"action":"move"})"}, {"motion 640,180"}},
          {"left click",
           {R"({"kind":"mouse","x":0.25,"y":0.5,"action":"down","button":0})",
            R"({"kind":"mouse","x":0.25,"y":0.5,"action":"up","button":0})"},
           {"motion 320,360", "button 1 down", "motion 320,360", "button 1 up"}},
          {"wheel down two", {R"({"kind":"mouse","x":0.9,"y":0.9,"action":"wheel","wheel_dy":2})"},
           {"button 5 down", "button 5 up", "button 5 down", "button 5 up"}},
          {"KeyA with Shift",
           {R"({"kind":"key","code":"KeyA","action":"down","modifiers":2})",
            R"({"kind":"key","code":"KeyA","action":"up","modifiers":2})"},
           {"press Shift_L", "press a+shift", "release a+shift", "release Shift_L+shift"}},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& m : c.messages) session.send("input", m);
        EXPECT_EQ(probe_events(probe, c.events.size(), bridge), c.events);
      }
    }

    // Clipboard both ways.
    const std::string from_viewer = "vom Betrachter: çok güzel ✓";
    session.send("clipboard", json{{"type", "clipboard"}, {"text", from_viewer}}.dump());
    testing::ProcessResult pasted;
    EXPECT_TRUE(bridge.pump_until(
        [&] {
          pasted = testing::xclip_reads();
          return pasted.exit_code == 0 && pasted.out == from_viewer;
        },
        10s))
        << pasted.out;
    {
      testing::BackgroundProcess copy({"xclip", "-i", "-selection", "clipboard", "-quiet"}, "copied on the computer");
      EXPECT_TRUE(session.message_on("clipboard", 10s, [](const std::string& m) {
        return m == json{{"text", "copied on the computer"}, {"type", "clipboard"}}.dump();
      })) << "the local change never reached the viewer";
    }

    // A quality change reconfigures the encoder and a keyframe follows.
    const int keyframes = session.keyframes_decoded();
    session.to_agent({{"type", "quality-change"}, {"sessionId", "S1"}, {"profile", "LOW"}});
    EXPECT_TRUE(wait_log("INFO encoder reconfigured profile=\"LOW\"", 1, 10s, &bridge));
    EXPECT_TRUE(bridge.pump_until([&] { return session.keyframes_decoded() > keyframes; }, 10s));

    // The viewer's bye ends it; video stops.
    session.bye();
    EXPECT_TRUE(wait_log("INFO viewer requested bye", 1, 10s, &bridge));
    const int decoded = session.frames_decoded();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(session.frames_decoded(), decoded + 2);
  }

  // ---- the next scheduled session works the same way
  {
    SCOPED_TRACE("session S2");
    const Rgb colour{240, 200, 20};
    painter.fill(0, 0, kWidth, kHeight, colour);
    painter.sync();
    auto session = join_scheduled(++dials, "S2");
    if (!session) return;
    json px;
    EXPECT_TRUE(session->shows(colour, 640, 360, px)) << px.dump();
    session->bye();
    EXPECT_TRUE(wait_log("INFO viewer requested bye", 2, 10s, &session->bridge()));
  }

  // ---- a session whose signaling drops ends in Error
  {
    SCOPED_TRACE("session S3");
    auto session = join_scheduled(++dials, "S3");
    if (!session) return;
    sig_->drop();
    EXPECT_TRUE(wait_log(" WARN session task failed error=", 1, 20s, &session->bridge())) << agent_->output();
  }

  // ---- and the next scheduled one still starts
  {
    SCOPED_TRACE("session S4");
    auto session = join_scheduled(++dials, "S4");
    if (!session) return;
    session->bye();
    EXPECT_TRUE(wait_log("INFO viewer requested bye", 3, 10s, &session->bridge()));
  }
  // Only the dropped session failed: the others ended by bye, back to Idle (the poll, which asks only
  // between sessions, started each next one).
  EXPECT_EQ(agent_->lines_with(" WARN session task failed"), 1u) << agent_->output();

  // ---- tray quit, then nothing handed out shows in what the agent wrote
  quit_from_tray(menu, quit_id);

  SystemSecretStore store;
  std::vector<std::string> secrets = {kTurnUser, kTurnCredential};
  for (const char* s : {"S1", "S2", "S3", "S4"}) secrets.push_back(connect_token(s));
  for (const SecretSlot slot : {SecretSlot::AgentCertKey, SecretSlot::IdentityPrivate}) {
    const auto pieces = telltales_of(store, slot);
    EXPECT_FALSE(pieces.empty()) << "nothing stored in slot " << static_cast<int>(slot);
    secrets.insert(secrets.end(), pieces.begin(), pieces.end());
  }
  for (const std::string& log : logs_) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.str().find(secret), std::string::npos) << log << " shows a secret: " << secret;
    }
    // In a sanitizer build the agent's reports land here too.
    for (const char* report : {"ERROR: AddressSanitizer", ": runtime error: "}) {
      EXPECT_EQ(text.str().find(report), std::string::npos) << log << ":\n" << text.str();
    }
  }
}

}  // namespace
}  // namespace pelmor

