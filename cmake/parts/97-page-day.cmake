# The page through a day's use (playwright-core, installed with npm ci --prefix tests/browser): a
# library at volume, outside hosts that never answer, the program stopped under the page.
# Screenshots are kept under build/artifacts/page/.
add_test(NAME page_day
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page_day.test.mjs)
set_tests_properties(page_day PROPERTIES LABELS browser TIMEOUT 1200
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
