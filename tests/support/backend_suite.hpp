#pragma once
// A test suite that shares one test backend: started before the suite's first test, stopped after
// its last, with routes and log cleared before each test.

#include <gtest/gtest.h>

#include "support/test_backend.hpp"

namespace pelmor::testing {

class BackendSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    backend().command({{"cmd", "clearRoutes"}});
    backend().command({{"cmd", "clearLog"}});
  }

  static TestBackend& backend() { return *backend_; }

 private:
  static inline TestBackend* backend_ = nullptr;
};

}  // namespace pelmor::testing
