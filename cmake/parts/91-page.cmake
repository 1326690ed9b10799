# The web page in headless Chromium (playwright-core, installed with npm ci --prefix tests/browser):
# the real program with --server, every non-loopback request blocked. Screenshots are kept under
# build/artifacts/page/.
zr_add_browser_test(NAME page_shell FILE tests/browser/page.test.mjs LABEL browser TIMEOUT 600
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
zr_add_browser_test(NAME page_studio_run FILE tests/browser/page_run.test.mjs LABEL browser TIMEOUT 600
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
zr_add_browser_test(NAME page_views FILE tests/browser/page_views.test.mjs LABEL browser TIMEOUT 900
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
zr_add_browser_test(NAME page_allmedia FILE tests/browser/page_allmedia.test.mjs LABEL browser TIMEOUT 900
  ENVIRONMENT "ZR_APP_BIN=$<TARGET_FILE:tarvo-video-forvex>;ZR_PAGE_SHOTS=${CMAKE_BINARY_DIR}/artifacts/page")
# The browser tests' harness: a file whose hook fails or hangs, or whose test never ends, ends
# within seconds with its message and leaves nothing running.
zr_add_browser_test(NAME browser_harness FILE tests/browser/harness.test.mjs LABEL unit TIMEOUT 180)
