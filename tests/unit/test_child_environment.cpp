// The agent keeps WebKit's memory-pressure poller off for itself only: the programs it starts get
// the environment they would have had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "shell/opener.hpp"

namespace pelmor::shell {
namespace {

constexpr const char* kSwitch = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

bool names(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

// One test, in this order: the switch's state is the process's.
TEST(ChildEnvironment, TheUsersSwitchIsKeptAndOursStaysInThisProcess) {
  ::setenv("PELMOR_CHILD_ENV_PROBE", "kept", 1);

  ::setenv(kSwitch, "0", 1);
  quiet_webkit_memory_monitor();
  EXPECT_STREQ(std::getenv(kSwitch), "0");
  EXPECT_TRUE(has(child_environment(), std::string(kSwitch) + "=0"));

  ::unsetenv(kSwitch);
  quiet_webkit_memory_monitor();
  EXPECT_STREQ(std::getenv(kSwitch), "1");
  const auto env = child_environment();
  EXPECT_FALSE(names(env, kSwitch));
  EXPECT_TRUE(has(env, "PELMOR_CHILD_ENV_PROBE=kept"));
  // A name that only begins like the switch is not it.
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR_X", "1", 1);
  EXPECT_TRUE(has(child_environment(), "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR_X=1"));
}

}  // namespace
}  // namespace pelmor::shell
