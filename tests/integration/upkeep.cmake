# The heartbeat, certificate rotation and session poll against the test backend, the test signaling
# server, the real keyring and the real session manager.
pelmor_add_test(NAME upkeep
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_upkeep.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
          ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp
  NEEDS keyring LABELS integration TIMEOUT 180)
