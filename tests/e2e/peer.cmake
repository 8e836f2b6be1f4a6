# The peer session against headless Chromium in a network namespace of the test's own (needs root).
pelmor_add_test(NAME e2e_peer_viewer SOURCES ${CMAKE_SOURCE_DIR}/tests/e2e/test_peer_viewer.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/frame_stages.cpp
  LABELS e2e TIMEOUT 120)
