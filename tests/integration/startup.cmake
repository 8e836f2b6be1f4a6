pelmor_add_test(NAME startup_lines SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_startup.cpp
  NEEDS x session-bus LABELS integration
  ENV "PELMOR_AGENT_BIN=$<TARGET_FILE:pelmor-agent>")
