# Input injection and clipboard against real X servers. The tests start their own Xvfb servers
# (-displayfd), some with extensions switched off, so they need nothing from the runner.
pelmor_add_test(NAME integration_input_x
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_input_x.cpp ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp
           ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp
  LABELS integration x TIMEOUT 120)
pelmor_add_test(NAME integration_clipboard_x
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_clipboard_x.cpp ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp
           ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp
  LABELS integration x TIMEOUT 120)
pelmor_add_test(NAME integration_clipboard_watch_x
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_clipboard_watch_x.cpp ${CMAKE_SOURCE_DIR}/tests/support/x_server.cpp
           ${CMAKE_SOURCE_DIR}/tests/support/xvfb_screens.cpp
  LABELS integration x TIMEOUT 120)
