#pragma once
// The agent's logger for a test that reads its lines from standard output: the filter asked for, no
// colour.

#include <cstdlib>

#include "logging/log.hpp"

namespace pelmor::testing {

inline void install_test_logging(const char* filter) {
  ::setenv("PELMOR_LOG", filter, 1);
  ::setenv("NO_COLOR", "1", 1);
  log::install();
}

}  // namespace pelmor::testing
