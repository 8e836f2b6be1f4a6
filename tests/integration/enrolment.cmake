# Enrolment, consent relay and unattended password against the test backend (real CSR signing,
# client certificates required on its strict port) and a real gnome-keyring. Runs with the log at
# trace level so that the password test sees everything that could be logged.
pelmor_add_test(NAME enrolment
  SOURCES ${CMAKE_SOURCE_DIR}/tests/integration/test_enrolment.cpp ${CMAKE_SOURCE_DIR}/tests/support/test_backend.cpp
  NEEDS keyring LABELS integration TIMEOUT 180 ENV "PELMOR_LOG=trace")
