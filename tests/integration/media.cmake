# The media session's parts against real X servers (each test starts its own Xvfb with -displayfd).
pelmor_add_test(NAME integration_input_dispatch_x
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_input_dispatch_x.cpp ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp
           ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp
  LABELS integration x TIMEOUT 120)
