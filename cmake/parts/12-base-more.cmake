# The rest of the shared base: text, numbers, files and the HTTP client.
target_sources(zr_base PRIVATE
  src/zrstudio/base/text.cpp
  src/zrstudio/base/numbers.cpp
  src/zrstudio/base/files.cpp
  src/zrstudio/base/http_client.cpp
  src/zrstudio/base/memory.cpp
)

# Helpers that tests of every area may link: a throw-away test CA and the scriptable loopback
# HTTP/HTTPS stand-in (tests/standins/simple_http.js, run by node).
add_library(zr_testsupport STATIC
  tests/support/testca.cpp
  tests/support/simple_http.cpp
)
target_include_directories(zr_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(zr_testsupport PRIVATE ZR_STANDIN_DIR="${CMAKE_SOURCE_DIR}/tests/standins")
target_link_libraries(zr_testsupport PUBLIC zr_deps)

zr_add_test(NAME test_text LABEL unit SOURCES tests/unit/test_text.cpp LIBS zr_base)
zr_add_test(NAME test_numbers LABEL unit SOURCES tests/unit/test_numbers.cpp LIBS zr_base)
zr_add_test(NAME test_files LABEL unit SOURCES tests/unit/test_files.cpp LIBS zr_base zr_testsupport)
zr_add_test(NAME test_http_client LABEL e2e SOURCES tests/e2e/test_http_client.cpp LIBS zr_base zr_testsupport)

zr_add_bench(NAME bench_base_text SOURCES bench/bench_base_text.cpp LIBS zr_base)
