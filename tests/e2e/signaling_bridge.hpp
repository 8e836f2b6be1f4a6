#pragma once
// Signaling between the viewer driver and the test signaling server, for the browser tests that run a
// whole session: the viewer's offers and candidates become frames to the agent, the agent's answers
// and candidates go to the viewer. Driven from the test's thread (the server's control pipe is not
// shared).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/viewer_harness.hpp"
#include "support/test_signaling.hpp"

namespace pelmor::testing {

// Carries signaling between the viewer driver and the server, on the test's thread: the viewer's
// offers and candidates become frames to the agent, the agent's answers and candidates go to the
// viewer. Every answer the agent sent is kept, raw.
class Bridge {
 public:
  Bridge(TestSignaling& sig, Viewer& viewer, std::string session_id)
      : sig_(sig), viewer_(viewer), session_id_(std::move(session_id)) {}

  void pump() {
    while (auto c = viewer_.signaling().take_op("candidate", 0ms)) {
      // The viewer goes on gathering after the agent has left (a bye, a dropped socket): such a late
      // candidate has nobody to go to, as on the real server.
      const json message = {{"type", "ice_candidate"}, {"sessionId", session_id_}, {"from", "viewer"},
                            {"candidate", (*c)["candidate"]}};
      if (sig_.send_text_if_open(message.dump())) ++viewer_candidates;
    }
    for (const json& f : sig_.frames(seen_)) {
      seen_ = std::max(seen_, f["seq"].get<int>());
      if (f["dir"] != "in" || f["kind"] != "text") continue;
      const std::string text = f["text"];
      const json message = json::parse(text);
      if (message.value("sessionId", "") != session_id_) continue;  // another session's, on the same server
      if (message["type"] == "ice_candidate") {
        viewer_.send({{"op", "candidate"}, {"candidate", message["candidate"]}});
        ++agent_candidates;
      } else if (message["type"] == "answer") {
        answers.push_back(text);
        viewer_.send({{"op", "answer"}, {"sdp", message["sdp"]}});
      }
    }
  }

  // Takes the viewer's next offer and hands it to the agent.
  bool relay_offer(std::chrono::milliseconds limit) {
    auto offer = viewer_.signaling().take_op("offer", limit);
    if (!offer) return false;
    sig_.send_text(json{{"type", "offer"}, {"sessionId", session_id_}, {"sdp", (*offer)["sdp"]}, {"from", "viewer"}}.dump());
    offers.push_back((*offer)["sdp"]);
    return true;
  }

  // Pumps until `done` holds or the time is up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::vector<std::string> answers;
  std::vector<std::string> offers;
  int viewer_candidates = 0;
  int agent_candidates = 0;

 private:
  TestSignaling& sig_;
  Viewer& viewer_;
  std::string session_id_;
  int seen_ = 0;
};

}  // namespace pelmor::testing
