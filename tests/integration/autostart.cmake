# The autostart entry written by a real process, as the agent writes it at start.
add_executable(autostart_probe ${CMAKE_SOURCE_DIR}/tests/integration/autostart_probe.cpp)
target_link_libraries(autostart_probe PRIVATE pelmor_core)

pelmor_add_test(NAME autostart
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_autostart.cpp
  LABELS integration TIMEOUT 60
  ENV "PELMOR_AUTOSTART_PROBE=$<TARGET_FILE:autostart_probe>")
