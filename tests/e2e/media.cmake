# Whole sessions' media with headless Chromium through the test signaling server, on a private Xvfb,
# in a network namespace of the test's own (needs root).
pelmor_add_test(NAME e2e_media_session
  SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/test_media_session.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp
  LABELS e2e TIMEOUT 300)
