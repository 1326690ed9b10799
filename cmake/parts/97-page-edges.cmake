# The page's rough edges in headless Chromium: the real program with --server, every non-loopback
# request blocked. Screenshots are kept under build/artifacts/page/.
add_test(NAME page_edges
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page_edges.test.mjs)
set_tests_properties(page_edges PROPERTIES LABELS browser TIMEOUT 900
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
