# The secure store against a real gnome-keyring, unlocked on a private bus and HOME per test.
add_executable(secure_store_probe ${CMAKE_SOURCE_DIR}/tests/integration/secure_store_probe.cpp)
target_link_libraries(secure_store_probe PRIVATE pelmor_core)

pelmor_add_test(NAME secure_store
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_secure_store.cpp
  NEEDS keyring LABELS integration TIMEOUT 120
  ENV "PELMOR_SECRET_PROBE=$<TARGET_FILE:secure_store_probe>")

pelmor_add_test(NAME secure_store_locked
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_secure_store_locked.cpp
  NEEDS keyring LABELS integration TIMEOUT 60)
