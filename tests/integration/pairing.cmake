# Account pairing and support codes against the Node test backend and a real gnome-keyring.
pelmor_add_test(NAME pairing
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_pairing.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  NEEDS keyring LABELS integration TIMEOUT 180)
