# The Muse stand-in (tests/standins/muse, a node HTTPS server) and the helper C++ tests link to
# drive it, plus the page helper's browser tests against it.
add_library(zr_muse_standin STATIC tests/support/muse_standin.cpp)
target_include_directories(zr_muse_standin PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(zr_muse_standin PRIVATE ZR_MUSE_STANDIN_DIR="${CMAKE_SOURCE_DIR}/tests/standins/muse")
target_link_libraries(zr_muse_standin PUBLIC zr_base zr_testsupport zr_deps)

zr_add_test(NAME test_muse_standin LABEL e2e SOURCES tests/standins/muse/test_muse_standin.cpp
            LIBS zr_muse_standin)

# The page helper in headless Chromium against the stand-in (playwright-core, installed with
# npm install --prefix tests/browser).
zr_add_browser_test(NAME muse_standin_page_helper FILE tests/browser/page_helper.test.mjs LABEL e2e TIMEOUT 600)
