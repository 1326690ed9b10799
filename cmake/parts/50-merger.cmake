# Where ffmpeg is and what a clip is like (shared base: the engine and the routes use it too).
target_sources(zr_base PRIVATE src/zrstudio/base/ffmpeg.cpp)

# Video joining: the join jobs.
add_library(zr_merger STATIC
  src/zrstudio/merger.cpp
)
target_link_libraries(zr_merger PUBLIC zr_base zr_deps)

zr_add_test(NAME test_merger LABEL unit SOURCES tests/unit/test_merger.cpp LIBS zr_merger)
zr_add_test(NAME test_merger_e2e LABEL e2e SOURCES tests/e2e/test_merger_e2e.cpp LIBS zr_merger)

zr_add_bench(NAME bench_merge SOURCES bench/bench_merge.cpp LIBS zr_merger)
