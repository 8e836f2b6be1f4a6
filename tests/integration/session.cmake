# Whole sessions against the Node test signaling server (started by each test executable itself).
pelmor_add_test(NAME session_signaling
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/session/test_session_signaling.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp
  LABELS integration TIMEOUT 180)
