# The backend clients against the Node test backend (started by each test executable itself).
set(PELMOR_TEST_BACKEND_SOURCES ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp)

pelmor_add_test(NAME http_client
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_http_client.cpp ${PELMOR_TEST_BACKEND_SOURCES}
  LABELS integration TIMEOUT 120)

# Waits out the clients' real time-outs (15 s and 30 s, side by side).
pelmor_add_test(NAME http_timeouts
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_http_timeouts.cpp ${PELMOR_TEST_BACKEND_SOURCES}
  LABELS integration TIMEOUT 120)
