/*
 * Sets environment variables and checks what load_agent_config makes of them: the value given, an
 * adjusted one, or the built-in default. The environment belongs to the whole process, so an
 * EnvGuard comes first in each test or table row and keeps one row's values out of the next.
 * Settings are read at the time of the call, so variables must be set before it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "config.hpp"
#include "pelmor/build_config.hpp"

namespace pelmor {
namespace {

// Clears the four variables on entry and exit. Values from before the test are not put back.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  static constexpr const char* kNames[] = {"PELMOR_API_BASE_URL", "PELMOR_SITE_URL", "PELMOR_HEARTBEAT_SECS",
                                           "PELMOR_SESSION_POLL_SECS"};
};

TEST(Config, Defaults) {
  EnvGuard env;
  const auto c = load_agent_config();
  EXPECT_EQ(c.api_base_url, build::kDefaultApiOrigin);
  EXPECT_EQ(c.site_url, build::kDefaultSiteOrigin);
  EXPECT_EQ(c.agent_version, "0.2.8");
  EXPECT_EQ(c.heartbeat_secs, 30u);
  EXPECT_EQ(c.session_poll_secs, 3u);
}

// One leading plus is accepted; spaces, a minus or other characters give the default. The top
// 64-bit value is kept, and one more overflows to the default. A heartbeat of 0 stays 0, while a
// poll period of 0 is raised to 1.
TEST(Config, Periods) {
  struct Case {
    const char* heartbeat;
    std::uint64_t heartbeat_want;
    const char* poll;
    std::uint64_t poll_want;
  } cases[] = {
      {"+15", 15, "0", 1},
      {"15 ", 30, "+0", 1},
      {"-1", 30, "2", 2},
      {"0", 0, "x", 3},
      {"", 30, "", 3},
      {"+", 30, "++1", 3},
      {"007", 7, " 2", 3},
      {"18446744073709551615", 18446744073709551615ull, "18446744073709551616", 3},
      {"18446744073709551616", 30, "99999999999999999999", 3},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    setenv("PELMOR_HEARTBEAT_SECS", c.heartbeat, 1);
    setenv("PELMOR_SESSION_POLL_SECS", c.poll, 1);
    const auto cfg = load_agent_config();
    EXPECT_EQ(cfg.heartbeat_secs, c.heartbeat_want) << c.heartbeat;
    EXPECT_EQ(cfg.session_poll_secs, c.poll_want) << c.poll;
  }
}

TEST(Config, UrlsVerbatimAndInvalidUtf8CountsAsUnset) {
  EnvGuard env;
  setenv("PELMOR_API_BASE_URL", "", 1);
  setenv("PELMOR_SITE_URL", "https://site.example/", 1);
  auto c = load_agent_config();
  EXPECT_EQ(c.api_base_url, "");
  EXPECT_EQ(c.site_url, "https://site.example/");

  // Unlike the empty string above, which is kept as a value, this falls back to the default. The
  // number is likewise not read as 1 up to the bad byte.
  setenv("PELMOR_API_BASE_URL", "https://a\xff.example", 1);
  setenv("PELMOR_HEARTBEAT_SECS", "1\xff", 1);
  c = load_agent_config();
  EXPECT_EQ(c.api_base_url, build::kDefaultApiOrigin);
  EXPECT_EQ(c.heartbeat_secs, 30u);
}

}  // namespace
}  // namespace pelmor
