# Screen capture, the monitor list and the encoder against real X servers and a real H.264 decoder.
# The test starts its own Xvfb servers (-displayfd) with the screens each case needs (16- and 30-bit
# depths, several screens, odd and oversized sizes), so it needs nothing from the runner.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
pelmor_add_test(NAME integration_capture
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_capture.cpp ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp
  LIBS PkgConfig::LIBAV
  LABELS integration x TIMEOUT 120)
