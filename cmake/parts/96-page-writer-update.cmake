# The page's writing assistant, film and update dialogs in headless Chromium (see 91-page.cmake
# for how page tests run). The writer and film against the Muse stand-in's chat:
zr_add_browser_test(NAME page_writer FILE tests/browser/page_writer.test.mjs LABEL browser TIMEOUT 1200
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
# The update pill and dialog of the page: the packaged test build of 95-update-app.cmake (it trusts
# this build tree's test key) against the update server stand-in.
if(TARGET tarvo-video-forvex-packaged)
  zr_add_browser_test(NAME page_update FILE tests/browser/page_update.test.mjs LABEL browser TIMEOUT 600
    ENVIRONMENT "ZR_PACKAGED_BIN=$<TARGET_FILE:tarvo-video-forvex-packaged>;ZR_UPDATE_TEST_KEY=${ZR_UPDATE_TEST_KEY};ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
endif()
