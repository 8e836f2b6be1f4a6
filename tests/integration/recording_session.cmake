# Room, control, multi-stream and recording messages in live sessions against the Node test
# signaling server (started by the test executable itself).
pelmor_add_test(NAME recording_session
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/session/test_recording_session.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp
  LABELS integration TIMEOUT 180)
