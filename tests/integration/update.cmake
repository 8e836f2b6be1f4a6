# Update check, download, staging and install against the Node test backend, with a private TMPDIR
# and a recording fake opener on PATH.
pelmor_add_test(NAME update
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_update.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  LABELS integration TIMEOUT 240)
