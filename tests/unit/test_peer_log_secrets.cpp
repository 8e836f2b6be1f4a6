// TURN credentials never reach the log, even when every library is told to say everything: the
// peer's ICE servers are registered as secrets and masked in our lines and in bridged ones alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log.hpp"
#include "session/peer.hpp"
#include "support/run_task.hpp"
#include "support/scratch_dir.hpp"
#include "support/sdp_offers.hpp"

namespace pelmor {
namespace {

constexpr const char* kUser = "turn-user-8d1f3c";
constexpr const char* kPassword = "turn-pass-4b2e7a";

TEST(PeerLogSecrets, TurnCredentialsAreMaskedAtTraceLevel) {
  setenv("PELMOR_LOG", "trace", 1);
  setenv("G_MESSAGES_DEBUG", "all", 1);
  setenv("NICE_DEBUG", "all", 1);
  setenv("NO_COLOR", "1", 1);
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/log";
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
  close(fd);

  log::install();
  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  log::bridge_gstreamer();
  {
    rt::Runtime runtime{2};
    // A relay that does not answer: gathering still hands the credentials to the ICE agent.
    const std::vector<IceServerEntry> servers = {
        {{"stun:127.0.0.1:9", "turn:127.0.0.1:9?transport=udp"}, std::string(kUser), std::string(kPassword)}};
    auto created = testing::run(runtime, PeerSession::create(servers));
    ASSERT_TRUE(created.ok()) << created.error().text();
    auto answer = testing::run(runtime, created->session->handle_offer(testing::chromium_offer()));
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)testing::run(runtime, created->session->close());
  }
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string out = ss.str();
  if (const char* keep = std::getenv("PELMOR_KEEP_LOG")) std::ofstream(keep) << out;
  // The run did log a great deal, and the ICE agent did print its relay with the credentials.
  EXPECT_GT(out.size(), 10000u);
  EXPECT_NE(out.find("with user/pass : <redacted> -- <redacted>"), std::string::npos) << out.substr(0, 2000);
  EXPECT_EQ(out.find(kUser), std::string::npos);
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace pelmor
