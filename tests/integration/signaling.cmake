# The signaling client against the Node test signaling server (started by the test executable itself).
pelmor_add_test(NAME signaling_client
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_signaling_client.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  LABELS integration TIMEOUT 180)
