# The program's modules opened on first need, seen from outside: what a --server run maps, and a
# program copied without its modules.
zr_add_test(NAME test_app_modules LABEL e2e SOURCES tests/e2e/test_app_modules.cpp LIBS zr_app_harness)
add_dependencies(test_app_modules tarvo-video-forvex tarvo-video-forvex-scripted)
# Sanitizer builds load the modules' libraries at start (see cmake/parts/15-images.cmake).
target_compile_definitions(test_app_modules PRIVATE $<$<BOOL:${ZR_SANITIZE}>:ZR_LIBS_AT_START=1>)

# exec -> first answer and resident memory of --server over 10,000 tasks, beside a baseline build.
zr_add_bench(NAME bench_startup SOURCES bench/bench_startup.cpp LIBS zr_db zr_app_harness)
if(ZR_BENCH)
  target_compile_definitions(bench_startup PRIVATE ZR_BIN_DIR="${CMAKE_BINARY_DIR}")
  add_dependencies(bench_startup tarvo-video-forvex)
endif()
