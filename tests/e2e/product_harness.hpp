#pragma once
// The whole product's test world: the real agent binary run as a desktop session runs it, configured
// only through its environment, beside the test backend (enrolment with CSR signing, consent polling,
// heartbeats, a session poll that the test schedules sessions on), the test signaling server (same
// CA) and this process as the desktop's tray host; and headless Chromium viewers, one per session.
// Expects to run inside tests/e2e/private-network under with-services --x --keyring.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/agent_process.hpp"
#include "e2e/signaling_bridge.hpp"
#include "e2e/viewer_harness.hpp"
#include "support/x_server.hpp"
#include "secure_store.hpp"
#include "support/scratch_dir.hpp"
#include "support/status_notifier_host.hpp"
#include "support/test_backend.hpp"
#include "support/test_signaling.hpp"

namespace pelmor::testing {

// The with-services X server's one screen.
inline constexpr unsigned kWidth = 1280, kHeight = 720;
inline constexpr const char* kDeviceId = "dev-e2e-7c41";
inline constexpr const char* kPelmorId = "482915736";
inline constexpr const char* kTurnUser = "turn-user-5d0b2e91";
inline constexpr const char* kTurnCredential = "turn-credential-a83f61c7e2";

inline std::string connect_token(const std::string& session_id) { return "connect-token-" + session_id + "-9e27d4b1f0"; }

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return wait_for_with_main_loop(done, limit);
}

// ---- the agent's window on X -------------------------------------------------------------------

inline xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return a;
}

// The top-level window titled `title` (0 when there is none).
inline xcb_window_t find_window(xcb_connection_t* c, const std::string& title) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_atom_t net_name = atom(c, "_NET_WM_NAME"), utf8 = atom(c, "UTF8_STRING");
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree == nullptr) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
    auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], net_name, utf8, 0, 1024), nullptr);
    if (prop != nullptr) {
      const std::string name(static_cast<const char*>(xcb_get_property_value(prop)),
                             static_cast<std::size_t>(xcb_get_property_value_length(prop)));
      if (name == title) found = children[i];
      free(prop);
    }
  }
  free(tree);
  return found;
}

inline bool viewable(xcb_connection_t* c, xcb_window_t w) {
  auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool yes = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
  free(a);
  return yes;
}

// What a window manager sends when the user closes a window.
inline void request_close(xcb_connection_t* c, xcb_window_t w) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = w;
  e.type = atom(c, "WM_PROTOCOLS");
  e.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  e.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  xcb_flush(c);
}

inline json ok_envelope(json data) { return {{"json", {{"success", true}, {"data", std::move(data)}}}}; }

// One viewer (headless Chromium) on one scheduled session.
class ViewerOnSession {
 public:
  ViewerOnSession(TestSignaling& sig, const std::string& session_id, const std::string& home)
      : sig_(sig), id_(session_id), bridge_(sig, viewer_, session_id) {
    error_ = viewer_.start(std::string(std::getenv("PELMOR_SOURCE_DIR")) + "/tests/fixtures/webrtc_viewer.mjs", home);
  }

  // Relays the offer and waits for the answer and five decoded frames. `first_frame`: from the offer
  // handed over to the first decoded frame.
  void connect() {
    ASSERT_EQ(error_, "");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(bridge_.relay_offer(60s)) << "no offer from the viewer";
    ASSERT_TRUE(bridge_.pump_until([&] { return !bridge_.answers.empty(); }, 20s)) << "no answer from the agent";
    json s;
    int decoded = 0;
    const bool decoding = bridge_.pump_until(
        [&] {
          s = stats();
          decoded = s.contains("inbound") ? s["inbound"].value("framesDecoded", 0) : 0;
          if (decoded >= 1 && !first_frame) first_frame = std::chrono::steady_clock::now() - t0;
          return decoded >= 5;
        },
        30s);
    ASSERT_TRUE(decoding) << s.dump(2);
  }

  json stats() {
    viewer_.send({{"op", "stats"}});
    auto reply = viewer_.inbox().take_op("stats", 10s);
    return reply ? (*reply)["stats"] : json::object();
  }
  int frames_decoded() {
    const json s = stats();
    return s.contains("inbound") ? s["inbound"].value("framesDecoded", 0) : 0;
  }
  int keyframes_decoded() {
    const json s = stats();
    return s.contains("inbound") ? s["inbound"].value("keyFramesDecoded", 0) : 0;
  }
  // True once the decoded picture has the screen's size and shows `want` at (x, y).
  bool shows(Rgb want, unsigned x, unsigned y, json& seen) {
    return bridge_.pump_until(
        [&] {
          viewer_.send({{"op", "pixel"}, {"x", x}, {"y", y}});
          auto reply = viewer_.inbox().take_op("pixel", 10s);
          seen = reply ? *reply : json::object();
          const json& rgb = seen["rgb"];
          return seen.value("width", 0) == int(kWidth) && seen.value("height", 0) == int(kHeight) && rgb.is_array() &&
                 rgb.size() == 3 && std::abs(rgb[0].get<int>() - want.r) <= 24 &&
                 std::abs(rgb[1].get<int>() - want.g) <= 24 && std::abs(rgb[2].get<int>() - want.b) <= 24;
        },
        15s);
  }
  void send(const std::string& channel, const std::string& text) {
    viewer_.send({{"op", "send"}, {"channel", channel}, {"text", text}});
    EXPECT_TRUE(viewer_.inbox().take_op("sent", 10s)) << channel << ": " << text;
  }
  // The next text the agent sent on `channel` that `match` accepts, within `limit`.
  std::optional<std::string> message_on(const std::string& channel, std::chrono::milliseconds limit,
                                        const std::function<bool(const std::string&)>& match = nullptr) {
    std::optional<std::string> found;
    bridge_.pump_until(
        [&] {
          auto m = viewer_.inbox().take(
              [&](const json& j) {
                return j.value("op", "") == "message" && j.value("channel", "") == channel && j.contains("text") &&
                       j["text"].is_string() &&
                       (!match || match(j["text"].get<std::string>()));
              },
              0ms);
          if (m) found = (*m)["text"].get<std::string>();
          return found.has_value();
        },
        limit);
    return found;
  }
  void bye() { sig_.send_text(json{{"type", "bye"}, {"sessionId", id_}, {"from", "viewer"}}.dump()); }
  void to_agent(const json& message) { sig_.send_text(message.dump()); }
  Bridge& bridge() { return bridge_; }

  std::optional<std::chrono::steady_clock::duration> first_frame;

 private:
  TestSignaling& sig_;
  std::string id_;
  Viewer viewer_;
  Bridge bridge_;
  std::string error_;
};

class ProductHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PELMOR_NO_PRIVATE_NETWORK") != nullptr) GTEST_SKIP() << "a private network namespace needs root";
    ASSERT_NE(std::getenv("PELMOR_AGENT_BIN"), nullptr);
    ASSERT_NE(std::getenv("PELMOR_SOURCE_DIR"), nullptr);
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    // WebKit under Xvfb, as root inside the namespace.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);

    backend_ = std::make_unique<TestBackend>();  // points SSL_CERT_FILE at its CA
    sig_ = std::make_unique<TestSignaling>(std::filesystem::path(backend_->ca_file()).parent_path().string());
    backend_->route("POST", "/api/devices/enroll",
                    {{"json", {{"success", true},
                               {"data", {{"deviceId", kDeviceId},
                                         {"pelmorId", kPelmorId},
                                         {"agentCertificatePem", "$certPem"},
                                         {"agentCertificateFingerprint", "$fingerprint256"},
                                         {"expiresAt", "2027-06-01T00:00:00Z"}}}}},
                     {"signCsr", {{"deviceId", kDeviceId}, {"days", 90}}}});
    backend_->route("POST", "/api/agent/sessions/pending-consent", ok_envelope({{"pending", json::array()}}));
    backend_->route("POST", "/api/agent/heartbeat",
                    ok_envelope({{"serverTime", "2026-12-26T12:00:00Z"}, {"requireRepair", false}}));
    backend_->route("POST", "/api/agent/sessions/poll", ok_envelope({{"session", nullptr}}));

    host_ = std::make_unique<StatusNotifierHost>();
    ASSERT_TRUE(host_->owned());
    x_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(x_), 0);
  }
  void TearDown() override {
    agent_.reset();
    if (x_ != nullptr) xcb_disconnect(x_);
    host_.reset();
    sig_.reset();
    backend_.reset();
  }

  std::vector<std::string> agent_environment() const {
    std::vector<std::string> env{"PELMOR_API_BASE_URL=" + backend_->origin() + "/", "PELMOR_LOG=info", "NO_COLOR=1"};
    if (quick_periods_) {
      env.push_back("PELMOR_HEARTBEAT_SECS=1");
      env.push_back("PELMOR_SESSION_POLL_SECS=1");
    }
    return env;
  }

  void start_agent(const std::string& log_name) {
    agent_.reset();
    logs_.push_back(scratch_ / log_name);
    agent_ = std::make_unique<AgentProcess>(
        std::getenv("PELMOR_AGENT_BIN"),
        agent_environment(), logs_.back());
    ASSERT_TRUE(agent_->started());
  }

  // Waits until `needle` is in `count` lines of the running agent's output.
  bool wait_log(const std::string& needle, std::size_t count = 1, std::chrono::milliseconds limit = 20s,
                Bridge* bridge = nullptr) {
    return wait_until(
        [&] {
          if (bridge) bridge->pump();
          return agent_->lines_with(needle) >= count;
        },
        limit);
  }

  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    for (const auto& e : backend_->log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  // The tray's menu, once the agent's item has registered and exported it.
  std::vector<MenuRow> tray_menu(std::string& menu_path) {
    std::vector<MenuRow> rows;
    if (!wait_until([&] { return !host_->items().empty(); }, 20s)) return rows;
    menu_path = host_->item_property("Menu");
    if (menu_path.empty()) return rows;
    wait_until([&] { return (rows = menu_rows(*host_, menu_path)).size() >= 15; }, 10s);
    return rows;
  }

  // Start-up as the user sees it: the two lines, the window, the autostart entry, the tray.
  void expect_started(std::string& menu_path, int& quit_id) {
    EXPECT_TRUE(wait_log(" INFO Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.")) << agent_->output();
    const std::string out = agent_->output();
    const auto first = out.find(" INFO pelmor-agent v0.2.8 version=\"0.2.8\"\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_LT(first, out.find(" INFO Sprint 2B2 ")) << out;

    xcb_window_t w = 0;
    EXPECT_TRUE(wait_until([&] { return (w = find_window(x_, "Pelmor Agent")) != 0 && viewable(x_, w); }, 30s))
        << agent_->output();
    window_ = w;

    const std::filesystem::path entry = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "pelmor-agent.desktop";
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(entry); }, 10s));
    std::ifstream in(entry);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_THAT(content.str(), ::testing::HasSubstr("Exec=\"" + std::filesystem::canonical(std::getenv("PELMOR_AGENT_BIN")).string() +
                                         "\" --autostart\n"));

    const std::vector<MenuRow> rows = tray_menu(menu_path);
    quit_id = -1;
    for (const auto& r : rows) {
      if (r.label == "Çıkış") quit_id = r.id;
    }
    EXPECT_NE(quit_id, -1) << "no quit entry in the tray menu; " << rows.size() << " rows";
    EXPECT_EQ(agent_->lines_with("tray install failed"), 0u);
  }

  void quit_from_tray(const std::string& menu_path, int quit_id) {
    ASSERT_NE(quit_id, -1);
    click_quit(*host_, menu_path, quit_id);
    ASSERT_TRUE(wait_until([&] { return agent_->exit_status().has_value(); }, 20s)) << agent_->output();
    EXPECT_EQ(*agent_->exit_status(), 0) << agent_->output();
  }

  // The computer's first start: the page enrols it by itself and, holding the identifier, starts its
  // consent polling over the certificate the backend signed; then tray quit.
  void first_run(std::string& menu_path, int& quit_id) {
    start_agent("first-run.log");
    expect_started(menu_path, quit_id);
    if (::testing::Test::HasFatalFailure()) return;

    // The backend describes the request's CSR once it has read it.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto sent = requests("/api/devices/enroll");
          return !sent.empty() && sent.front().contains("csr");
        },
        30s))
        << agent_->output();
    const json enrol = requests("/api/devices/enroll").front();
    EXPECT_EQ(enrol["csr"].value("verified", false), true) << enrol.dump();
    // The page got the identifier (it shows it and then starts polling for consent requests, over the
    // certificate the backend just signed).
    ASSERT_TRUE(wait_until([&] { return !requests("/api/agent/sessions/pending-consent").empty(); }, 20s))
        << agent_->output();
    const json consent = requests("/api/agent/sessions/pending-consent").front();
    EXPECT_EQ(consent["clientCert"]["authorized"], true);
    EXPECT_EQ(consent["clientCert"]["deviceId"], kDeviceId);
    SystemSecretStore store;
    auto pelmor_id = store.get_string(SecretSlot::PelmorId);
    ASSERT_TRUE(pelmor_id.ok()) << pelmor_id.error().display();
    EXPECT_EQ(pelmor_id->value_or(""), kPelmorId);

    quit_from_tray(menu_path, quit_id);
  }

  // A later start (the next log-in) of the enrolled computer.
  void next_run(std::string& menu_path, int& quit_id) {
    host_->forget_items();  // the earlier run's item went with its process
    start_agent("run-" + std::to_string(logs_.size() + 1) + ".log");
    expect_started(menu_path, quit_id);
  }

  // The screen shows only what the test paints: closing the window hides it, the agent lives on.
  void hide_window() {
    ASSERT_NE(window_, 0u);
    request_close(x_, window_);
    EXPECT_TRUE(wait_until([&] { return !viewable(x_, window_); }, 10s));
  }

  // Schedules `session_id` for the next poll. The signaling server forgets the frames so far: a new
  // viewer's bridge must not replay an earlier session's answer.
  void schedule(const std::string& session_id) {
    sig_->command({{"cmd", "clear"}});
    const json turn = {{"urls", {"turn:127.0.0.1:" + std::to_string(TestBackend::unused_port()) + "?transport=udp"}},
                       {"username", kTurnUser},
                       {"credential", kTurnCredential}};
    backend_->route("POST", "/api/agent/sessions/poll",
                    ok_envelope({{"session", {{"sessionId", session_id},
                                              {"sessionType", "SCHEDULED"},
                                              {"status", "PENDING"},
                                              {"signalingUrl", "https://127.0.0.1:" + std::to_string(sig_->port()) + "/ws"},
                                              {"connectToken", connect_token(session_id)},
                                              {"iceServers", json::array({turn})}}}}),
                    1);
  }

  // The agent's dial for `session_id`: the n-th connection, with the poll's token, registering first.
  void expect_dialled(int n, const std::string& session_id) {
    json conn;
    try {
      conn = sig_->wait_connection(n, 30s);
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << agent_->output();
    }
    EXPECT_EQ(conn["path"], "/ws");
    EXPECT_EQ(conn["query"], json::array({{"resumeToken", connect_token(session_id)}, {"role", "device"},
                                          {"sessionId", session_id}}));
    const int id = conn["id"];
    const json frames = sig_->wait_frames([&](const json& f) { return f["conn"] == id && f["dir"] == "in"; }, 10s);
    ASSERT_FALSE(frames.empty());
    const json first = json::parse(frames.back().value("text", "{}"), nullptr, false);
    EXPECT_EQ(first.value("type", ""), "register_device") << frames.back().dump();
  }

  // Schedules `session_id`, checks the agent's dial (its `n`-th connection) and connects a fresh viewer
  // to it; null after a fatal failure.
  std::unique_ptr<ViewerOnSession> join_scheduled(int n, const std::string& session_id) {
    schedule(session_id);
    expect_dialled(n, session_id);
    if (::testing::Test::HasFatalFailure()) return nullptr;
    auto session = std::make_unique<ViewerOnSession>(*sig_, session_id, scratch_.path());
    session->connect();
    if (::testing::Test::HasFatalFailure()) return nullptr;
    return session;
  }

  ScratchDir scratch_{"pelmor-product"};
  std::unique_ptr<TestBackend> backend_;
  std::unique_ptr<TestSignaling> sig_;
  std::unique_ptr<StatusNotifierHost> host_;
  std::unique_ptr<AgentProcess> agent_;
  std::vector<std::string> logs_;
  xcb_connection_t* x_ = nullptr;
  xcb_window_t window_ = 0;
  bool quick_periods_ = true;  // 1 s heartbeat and session poll; false: the agent's own defaults
};

}  // namespace pelmor::testing
