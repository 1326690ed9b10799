# All Media: every Muse conversation of every account, browsed and continued from the program,
# through the task runner's own client of each account.
add_library(zr_allmedia STATIC
  src/zrstudio/allmedia/bridge.cpp
  src/zrstudio/allmedia/records.cpp
  src/zrstudio/allmedia/routes.cpp
  src/zrstudio/allmedia/send.cpp
  src/zrstudio/allmedia/media.cpp
)
target_link_libraries(zr_allmedia PUBLIC zr_api zr_deps)

zr_add_test(NAME test_allmedia_bridge LABEL unit SOURCES tests/unit/test_allmedia_bridge.cpp LIBS zr_allmedia)
zr_add_test(NAME test_allmedia_routes LABEL unit SOURCES tests/unit/test_allmedia_routes.cpp LIBS zr_allmedia)
zr_add_test(NAME test_allmedia_e2e LABEL e2e SOURCES tests/e2e/test_allmedia_e2e.cpp LIBS zr_allmedia zr_muse_standin)
zr_add_test(NAME test_allmedia_media LABEL e2e SOURCES tests/e2e/test_allmedia_media.cpp LIBS zr_allmedia)

zr_add_bench(NAME bench_allmedia_fetch SOURCES bench/bench_allmedia_fetch.cpp LIBS zr_allmedia zr_muse_standin)
zr_add_test(NAME test_allmedia_program LABEL e2e SOURCES tests/e2e/test_allmedia_program.cpp LIBS zr_app_harness zr_platform)
add_dependencies(test_allmedia_program tarvo-video-forvex)
