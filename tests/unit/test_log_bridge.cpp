// GLib's and GStreamer's own log records pass through the agent's filter and line format.
#include <gtest/gtest.h>

#include <glib.h>
#include <gst/gst.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/log.hpp"

namespace {

TEST(LogBridge, LibraryRecordsAreFilteredAndFormatted) {
  setenv("PELMOR_LOG", "warn,gstreamer::pelmortest=trace,Pelmor-Test=debug", 1);
  setenv("NO_COLOR", "1", 1);
  char path[] = "/tmp/pelmor-log-bridge.XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);

  pelmor::log::install();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk warning %d", 1);
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "gtk message");  // below warn for other targets
  g_log("Pelmor-Test", G_LOG_LEVEL_DEBUG, "domain debug");

  ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  pelmor::log::bridge_gstreamer();
  GstDebugCategory* ours = _gst_debug_category_new("pelmortest", 0, "test");
  GstDebugCategory* other = _gst_debug_category_new("pelmorother", 0, "test");
  GST_CAT_ERROR(ours, "gst error with turn://u:p@h:3478");
  GST_CAT_DEBUG(ours, "gst debug");  // trace here: admitted for this category only
  GST_CAT_DEBUG(other, "other debug");
  GST_CAT_WARNING(other, "other warning");
  // webrtcbin's transport bin warns once a session that its DTLS encoder, still locked until the
  // handshake, refused the latency event: that one line goes to DEBUG, nothing else of the bin does.
  GstDebugCategory* transport = _gst_debug_category_new("webrtctransportsendbin", 0, "test");
  GST_CAT_WARNING(transport, "did not really configure latency of 0:00:00.000000000");
  GST_CAT_WARNING(transport, "did not really configure latency of 0:00:00.020000000");
  GST_CAT_WARNING(other, "did not really configure latency of 0:00:00.000000000");

  // Registered secrets are masked in every line, whichever library wrote it and however it is quoted.
  pelmor::log::register_secret("relay-user-7f3a");
  pelmor::log::register_secret("relay-pass-9c1e");
  pelmor::log::register_secret("abc");  // too short to mask anything
  pelmor::log::register_secret("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIPkeyLineThatIsLong\n-----END PRIVATE KEY-----\n");
  g_log("libnice", G_LOG_LEVEL_WARNING, "added relay server 10.0.0.1:3478 with user/pass : relay-user-7f3a -- relay-pass-9c1e");
  pelmor::log::warn("pelmor_agent", "token relay-pass-9c1e",
                    {pelmor::log::text("t", "\"relay-pass-9c1e\""), pelmor::log::display("e", "x relay-user-7f3a")});
  GST_CAT_ERROR(ours, "pem line MC4CAQAwBQYDK2VwBCIEIPkeyLineThatIsLong and abc");
  // A multi-line record stays one line.
  GST_CAT_ERROR(ours, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n");

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  const std::string out = ss.str();

  EXPECT_NE(out.find("Z  WARN gtk warning 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("gtk message"), std::string::npos) << out;
  EXPECT_NE(out.find("Z DEBUG domain debug\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z ERROR gst error with turn://<redacted>@h:3478\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z TRACE gst debug\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("other debug"), std::string::npos) << out;
  EXPECT_NE(out.find("Z  WARN other warning\n"), std::string::npos) << out;
  const std::string zero_latency = "Z  WARN did not really configure latency of 0:00:00.000000000\n";
  const auto first_zero = out.find(zero_latency);
  EXPECT_NE(first_zero, std::string::npos) << out;  // the other category's
  EXPECT_EQ(out.find(zero_latency, first_zero + 1), std::string::npos) << out;
  EXPECT_NE(out.find("Z  WARN did not really configure latency of 0:00:00.020000000\n"), std::string::npos) << out;

  for (const char* secret : {"relay-user-7f3a", "relay-pass-9c1e", "MC4CAQAwBQYDK2VwBCIEIPkeyLineThatIsLong"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
  }
  EXPECT_NE(out.find("Z  WARN added relay server 10.0.0.1:3478 with user/pass : <redacted> -- <redacted>\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Z  WARN token <redacted> t=\"\\\"<redacted>\\\"\" e=x <redacted>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z ERROR pem line <redacted> and abc\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Z ERROR v=0\\r\\no=- 1 1 IN IP4 0.0.0.0\\r\\ns=-\\r\\n\n"), std::string::npos) << out;
  EXPECT_EQ(pelmor::log::mask_secrets("a relay-user-7f3a b"), "a <redacted> b");
}

}  // namespace
