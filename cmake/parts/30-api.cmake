# The HTTP application core: the route table, request records, replies, the server and the
# life-cycle hooks (the task runner is zr_runner, cmake/parts/47-worker.cmake).
add_library(zr_api STATIC
  src/zrstudio/api/app.cpp
  src/zrstudio/api/records.cpp
  src/zrstudio/api/server.cpp
  src/zrstudio/api/hooks.cpp
)
target_link_libraries(zr_api PUBLIC zr_db zr_base zr_deps)

# A small HTTP client over loopback, shared by tests that talk to the server.
add_library(zr_http_test_client STATIC tests/support/http_test_client.cpp)
target_link_libraries(zr_http_test_client PUBLIC zr_deps)
target_include_directories(zr_http_test_client PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)

zr_add_test(NAME test_api_server LABEL unit SOURCES tests/unit/test_api_server.cpp
  LIBS zr_api zr_http_test_client)
zr_add_test(NAME test_api_records LABEL unit SOURCES tests/unit/test_api_records.cpp LIBS zr_api)
zr_add_test(NAME test_api_hooks LABEL e2e SOURCES tests/e2e/test_api_hooks.cpp
  LIBS zr_features zr_api zr_http_test_client)

zr_add_bench(NAME bench_http SOURCES bench/bench_http.cpp LIBS zr_api zr_http_test_client)
