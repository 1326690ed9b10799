# The update-signing key of the shipped program, and a packaged test build of the program: the
# same libraries, only the entry point compiled again as the installed program with a key pair
# made for this build tree (tests sign manifests with its private half; the program gets only
# the public one). Costs one compile of src/main.cpp and one link.
target_compile_definitions(tarvo-video-forvex PRIVATE ZR_UPDATE_PUBKEY="${ZR_UPDATE_PUBKEY}")
target_compile_definitions(tarvo-video-forvex-scripted PRIVATE ZR_UPDATE_PUBKEY="${ZR_UPDATE_PUBKEY}")

set(ZR_UPDATE_TEST_KEY ${CMAKE_BINARY_DIR}/update-test-key.json)
if(NOT EXISTS ${ZR_UPDATE_TEST_KEY})
  execute_process(COMMAND node ${CMAKE_SOURCE_DIR}/tests/standins/update/keygen.js ${ZR_UPDATE_TEST_KEY}
                  RESULT_VARIABLE keygen_rc OUTPUT_QUIET ERROR_QUIET)
endif()
if(EXISTS ${ZR_UPDATE_TEST_KEY})
  file(READ ${ZR_UPDATE_TEST_KEY} key_json)
  string(JSON ZR_UPDATE_TEST_PUB GET "${key_json}" pub)
  add_executable(tarvo-video-forvex-packaged src/main.cpp)
  target_compile_definitions(tarvo-video-forvex-packaged PRIVATE
    ZR_PACKAGED_TEST_BUILD=1 ZR_UPDATE_PUBKEY="${ZR_UPDATE_TEST_PUB}")
  target_link_libraries(tarvo-video-forvex-packaged PRIVATE zr_app zr_deps)
  if(NOT ZR_SANITIZE)  # see cmake/parts/15-images.cmake
    target_link_options(tarvo-video-forvex-packaged PRIVATE -Wl,--as-needed)
  endif()

  # The same program built empty of a key: it must refuse every manifest.
  add_executable(tarvo-video-forvex-packaged-nokey src/main.cpp)
  target_compile_definitions(tarvo-video-forvex-packaged-nokey PRIVATE ZR_PACKAGED_TEST_BUILD=1)
  target_link_libraries(tarvo-video-forvex-packaged-nokey PRIVATE zr_app zr_deps)
  if(NOT ZR_SANITIZE)  # see cmake/parts/15-images.cmake
    target_link_options(tarvo-video-forvex-packaged-nokey PRIVATE -Wl,--as-needed)
  endif()

  add_library(zr_update_standin STATIC tests/support/update_standin.cpp)
  target_compile_definitions(zr_update_standin PRIVATE
    ZR_UPDATE_STANDIN_DIR="${CMAKE_SOURCE_DIR}/tests/standins/update")
  target_link_libraries(zr_update_standin PUBLIC zr_app_harness zr_testsupport zr_base zr_deps)

  foreach(t test_update_stats test_update_packaged test_update_install test_update_routes)
    zr_add_test(NAME ${t} LABEL e2e SOURCES tests/e2e/${t}.cpp LIBS zr_update_standin zr_update)
    target_compile_definitions(${t} PRIVATE ZR_UPDATE_TEST_KEY="${ZR_UPDATE_TEST_KEY}")
  endforeach()
  target_link_libraries(test_update_routes PRIVATE CURL::libcurl)
  add_dependencies(test_update_packaged tarvo-video-forvex tarvo-video-forvex-packaged
                   tarvo-video-forvex-packaged-nokey)
  # Its window runs install, close and relaunch the program, and each waits for windows on the
  # shared virtual display: it runs alone, so that the other window and browser tests' load does
  # not stretch those waits.
  set_tests_properties(test_update_packaged PROPERTIES RUN_SERIAL TRUE)
else()
  message(WARNING "node is missing: the packaged update tests are not built")
endif()
