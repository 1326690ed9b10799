# The web page in headless Chromium (playwright-core, installed with npm ci --prefix tests/browser):
# the real program with --server, every non-loopback request blocked. Screenshots are kept under
# build/artifacts/page/.
add_test(NAME page_shell
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page.test.mjs)
set_tests_properties(page_shell PROPERTIES LABELS browser TIMEOUT 600
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
add_test(NAME page_studio_run
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page_run.test.mjs)
set_tests_properties(page_studio_run PROPERTIES LABELS browser TIMEOUT 600
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
add_test(NAME page_views
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page_views.test.mjs)
set_tests_properties(page_views PROPERTIES LABELS browser TIMEOUT 900
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
add_test(NAME page_allmedia
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/browser/page_allmedia.test.mjs)
set_tests_properties(page_allmedia PROPERTIES LABELS browser TIMEOUT 900
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
