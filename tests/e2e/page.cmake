# The embedded page in headless Chromium: served with its real policy, driven in both modes.
# Needs Node and the packages of tests/package.json (`npm ci` in tests/, which scripts/test runs).
find_program(PELMOR_NODE node)
if(NOT PELMOR_NODE)
  set(PELMOR_NODE node) # let the test fail visibly rather than vanish
endif()
file(GLOB PELMOR_PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/page/*.test.js)
add_test(NAME page_browser
  COMMAND ${PELMOR_NODE} --test --test-concurrency=3 ${PELMOR_PAGE_TESTS}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tests)
set_tests_properties(page_browser PROPERTIES TIMEOUT 180 LABELS "no-sanitize;e2e")
