#pragma once
// One private Xvfb per clipboard suite, DISPLAY pointing at it, and a plain client connection to it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/x_server.hpp"

namespace pelmor::testing {

class ClipboardSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XvfbScreens({{640, 480}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->make_default();
    c_ = xcb_connect(server_->name().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c_), 0);
  }
  void TearDown() override { xcb_disconnect(c_); }

  std::unique_ptr<BackgroundProcess> xclip_owns(const std::string& data, const char* target = "UTF8_STRING") {
    return testing::xclip_owns(c_, data, target);
  }

  static inline XvfbScreens* server_ = nullptr;
  xcb_connection_t* c_ = nullptr;
};

}  // namespace pelmor::testing
