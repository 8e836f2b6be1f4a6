# The desktop shell against real parts: WebKit web views under Xvfb, the agent process with a
# StatusNotifier host on a private bus, the page tool, the registry against gnome-keyring.
pkg_check_modules(SHELL_TEST_X11 REQUIRED IMPORTED_TARGET x11)

set(PELMOR_SHELL_TEST_DIR ${CMAKE_SOURCE_DIR}/tests/integration/shell)
set(PELMOR_SHELL_HARNESS ${CMAKE_SOURCE_DIR}/tests/support/shell_harness.cpp)
# The tests whose apps run tasks on the shell's process-wide runtime end the way the agent does.
set(PELMOR_SHELL_MAIN ${CMAKE_SOURCE_DIR}/tests/support/shell_test_main.cpp)

pelmor_add_test(NAME shell_embed_tool SOURCES ${PELMOR_SHELL_TEST_DIR}/test_embed_tool.cpp ${PELMOR_SHELL_HARNESS}
  LABELS integration ENV "PELMOR_EMBED_BIN=$<TARGET_FILE:pelmor-embed>" TIMEOUT 60)

pelmor_add_test(NAME shell_webview SOURCES ${PELMOR_SHELL_TEST_DIR}/test_webview.cpp ${PELMOR_SHELL_HARNESS} ${PELMOR_SHELL_MAIN}
  NEEDS x session-bus LABELS integration TIMEOUT 180)

pelmor_add_test(NAME shell_registry SOURCES ${PELMOR_SHELL_TEST_DIR}/test_registry.cpp ${PELMOR_SHELL_HARNESS} ${PELMOR_SHELL_MAIN}
  NEEDS x keyring LABELS integration TIMEOUT 120 ENV "GTEST_FILTER=-*StoreUnreachable*")
# The same executable when the credential store cannot be reached at all.
add_test(NAME shell_registry_store_unreachable
  COMMAND ${PELMOR_WITH_SERVICES} --x -- $<TARGET_FILE:shell_registry>)
set_tests_properties(shell_registry_store_unreachable PROPERTIES TIMEOUT 120 LABELS integration
  ENVIRONMENT "GTEST_FILTER=*StoreUnreachable*;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pelmor-bus")

pelmor_add_test(NAME shell_agent SOURCES ${PELMOR_SHELL_TEST_DIR}/test_agent.cpp
  NEEDS x session-bus LABELS integration TIMEOUT 120 LIBS PkgConfig::SHELL_TEST_X11
  ENV "PELMOR_AGENT_BIN=$<TARGET_FILE:pelmor-agent>")

pelmor_add_test(NAME shell_page_boot
  SOURCES ${PELMOR_SHELL_TEST_DIR}/test_page_boot.cpp ${PELMOR_SHELL_HARNESS} ${PELMOR_SHELL_MAIN}
  ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  NEEDS x keyring LABELS integration TIMEOUT 120)
