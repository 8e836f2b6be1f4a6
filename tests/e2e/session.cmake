# A whole session with headless Chromium through the test signaling server, in a network namespace of
# the test's own (needs root).
pelmor_add_test(NAME e2e_session_viewer
  SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/test_session_viewer.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp
  LABELS e2e TIMEOUT 180)
