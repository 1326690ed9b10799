# Reference files, local media and thumbnails; joining routes; the output library.
target_sources(zr_api PRIVATE
  src/zrstudio/api/media_routes.cpp
  src/zrstudio/api/merge_routes.cpp
  src/zrstudio/api/library_routes.cpp
)
# zr_merger is defined by a later fragment; CMake resolves the name at generation time.
target_link_libraries(zr_api PUBLIC zr_images zr_merger)

# What a program linking zr_api needs besides it (the engine libraries come with the group).
set(ZR_FILES_TEST_LIBS zr_api zr_muse zr_engine zr_merger zr_bundle zr_platform zr_db zr_base)
zr_add_test(NAME test_worker_output LABEL unit SOURCES tests/unit/test_worker_output.cpp LIBS ${ZR_FILES_TEST_LIBS})
zr_add_test(NAME test_media_routes LABEL e2e SOURCES tests/e2e/test_media_routes.cpp LIBS ${ZR_FILES_TEST_LIBS} CURL::libcurl)
# Its fixtures are drawn with libvips itself; the program opens it only through the image module.
target_link_libraries(test_media_routes PRIVATE PkgConfig::VIPS)
zr_add_test(NAME test_merge_routes LABEL e2e SOURCES tests/e2e/test_merge_routes.cpp LIBS ${ZR_FILES_TEST_LIBS} CURL::libcurl)
zr_add_test(NAME test_library_routes LABEL e2e SOURCES tests/e2e/test_library_routes.cpp LIBS ${ZR_FILES_TEST_LIBS} CURL::libcurl)

zr_add_bench(NAME bench_thumbs SOURCES bench/bench_thumbs.cpp LIBS ${ZR_FILES_TEST_LIBS} zr_http_test_client)
if(ZR_BENCH)
  target_link_libraries(bench_thumbs PRIVATE PkgConfig::VIPS)
endif()
