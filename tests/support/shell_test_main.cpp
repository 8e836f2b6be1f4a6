// main() for the tests that drive the shell: its runtime lives as long as the process and a task
// the page started (a consent poll over TLS, say) may still be running when the last test returns.
// Returning from main would run the atexit cleanups (OpenSSL's, static destructors) under those
// workers; like the agent, the test process ends through exit_process instead.
#include <gtest/gtest.h>

#include "shell/app.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  pelmor::shell::exit_process(RUN_ALL_TESTS());
}
