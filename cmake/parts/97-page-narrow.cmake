# The page in narrow and wide windows, in both languages, in headless Chromium: the real program
# with --server, every non-loopback request blocked. Screenshots are kept under build/artifacts/page/.
add_test(NAME page_narrow
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page_narrow.test.mjs)
set_tests_properties(page_narrow PROPERTIES LABELS browser TIMEOUT 900
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
