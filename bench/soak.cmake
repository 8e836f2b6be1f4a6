# The soak run: consecutive sessions through one agent process, on the tests' harness (bench/soak
# runs it in its own network namespace with its X server, bus and keyring). The same program holds
# the idle measure (idle.cpp, run by bench/idle).
find_package(GTest REQUIRED)
add_executable(pelmor_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak.cpp ${CMAKE_CURRENT_SOURCE_DIR}/idle.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/test_signaling.cpp ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp)
target_include_directories(pelmor_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(pelmor_soak PRIVATE pelmor_core GTest::gmock GTest::gtest GTest::gtest_main)
add_dependencies(pelmor_soak pelmor-agent)
