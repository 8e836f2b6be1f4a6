# The whole product: the real pelmor-agent binary with its own X server, bus and keyring, the test
# backend and signaling server and a headless Chromium viewer, all inside a network namespace of the
# test's own (needs root; skips without). The namespace wraps the services, so this test is declared
# by hand rather than through pelmor_add_test.
add_executable(e2e_product
  ${CMAKE_SOURCE_DIR}/tests/e2e/test_product.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp)
target_link_libraries(e2e_product PRIVATE pelmor_core GTest::gmock GTest::gtest GTest::gtest_main)
target_include_directories(e2e_product PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(e2e_product pelmor-agent)
add_test(NAME e2e_product
  COMMAND ${CMAKE_SOURCE_DIR}/tests/e2e/private-network ${PELMOR_WITH_SERVICES} --x --keyring -- $<TARGET_FILE:e2e_product>)
set_tests_properties(e2e_product PROPERTIES TIMEOUT 420 LABELS e2e
  ENVIRONMENT "PELMOR_SOURCE_DIR=${CMAKE_SOURCE_DIR};PELMOR_BINARY_DIR=${CMAKE_BINARY_DIR};PELMOR_AGENT_BIN=$<TARGET_FILE:pelmor-agent>")
