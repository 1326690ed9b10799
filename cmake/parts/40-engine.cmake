# Browser control: the DevTools client and the account browsers.
add_library(zr_engine STATIC
  src/zrstudio/engine/cdp.cpp
  src/zrstudio/engine/chrome.cpp
)
# zr_db brings the shared paths (the browser profiles' folder).
target_link_libraries(zr_engine PUBLIC zr_base zr_db zr_deps)

# Profile lock, port file, launch line: no browser needed.
zr_add_test(NAME test_cdp_instance LABEL unit SOURCES tests/unit/test_cdp_instance.cpp LIBS zr_engine)
# Against the scripted DevTools peer (tests/standins/fake_devtools.js).
zr_add_test(NAME test_cdp LABEL e2e SOURCES tests/unit/test_cdp.cpp LIBS zr_engine)
zr_add_test(NAME test_cdp_worktab LABEL e2e SOURCES tests/unit/test_cdp_worktab.cpp LIBS zr_engine)
# Real Chromium through tests/support/chrome-shim, and the authenticating proxy stand-in.
zr_add_test(NAME test_chrome LABEL e2e SOURCES tests/e2e/test_chrome.cpp LIBS zr_engine)

zr_add_bench(NAME bench_cdp SOURCES bench/bench_cdp.cpp LIBS zr_engine)
