// Program entry: installs logging, writes the two start-up lines and hands the main thread to the shell.

#include <string>

#include "lib.hpp"
#include "logging/log.hpp"
#include "pelmor/build_config.hpp"

int main() {
  pelmor::log::install();
  const std::string version = pelmor::build::kVersion;
  pelmor::log::info("pelmor_agent", "pelmor-agent v" + version, {pelmor::log::text("version", version)});
  pelmor::log::info("pelmor_agent", "Sprint 2B2 \u2014 quality profiles + AUTO BWE + multi-monitor + reconnect.");
  pelmor::run();
}
