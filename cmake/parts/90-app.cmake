# The program: the start road (zr_app) and the executable that carries everything, front-end
# files included (compiled into zr_api's bundle). A copy of the executable in an empty folder
# starts and keeps `data` and `outputs` beside itself.
add_library(zr_app STATIC src/zrstudio/app_main.cpp)

# The program's libraries, each linking the ones below it (see cmake/parts/98-layers.cmake), top
# first: the features and the self-update, the HTTP application, the runner and what it stands on.
# No link group: a library that reaches one above it fails the link.
target_link_libraries(zr_app PUBLIC zr_features zr_update zr_api zr_platform zr_bundle zr_db zr_base
  PkgConfig::ARCHIVE zr_deps)

add_executable(tarvo-video-forvex src/main.cpp)
target_link_libraries(tarvo-video-forvex PRIVATE zr_app zr_deps)
# Only the libraries the program calls straight away are loaded at its start: the ones it opens
# on first use (libcurl, see src/zrstudio/base/curl_lazy.cpp) must not stay named as needed.
if(NOT ZR_SANITIZE)  # see cmake/parts/15-images.cmake
  target_link_options(tarvo-video-forvex PRIVATE -Wl,--as-needed)
endif()

# Test build of the same program: dialogs answered from a script and the browser lookup pointed
# where the test says (see src/main.cpp). Never shipped.
add_executable(tarvo-video-forvex-scripted src/main.cpp)
target_compile_definitions(tarvo-video-forvex-scripted PRIVATE ZR_SCRIPTED_BUILD=1)
target_link_libraries(tarvo-video-forvex-scripted PRIVATE zr_app zr_deps)
if(NOT ZR_SANITIZE)  # see cmake/parts/15-images.cmake
  target_link_options(tarvo-video-forvex-scripted PRIVATE -Wl,--as-needed)
endif()

# Tests that start the program need both builds of it.
add_library(zr_app_harness STATIC tests/support/app_harness.cpp tests/support/held_display.cpp)
target_include_directories(zr_app_harness PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_compile_definitions(zr_app_harness PRIVATE
  ZR_TEST_BIN_DIR="${CMAKE_BINARY_DIR}" ZR_TEST_SRC_DIR="${CMAKE_SOURCE_DIR}")
pkg_check_modules(ZR_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(zr_app_harness PUBLIC zr_deps PkgConfig::ZR_X11)
add_dependencies(zr_app_harness zr_window_module zr_images_module)
# The program against the Muse stand-in with one signed-in account, for end-to-end tests of sends.
add_library(zr_muse_program_harness STATIC tests/support/muse_program.cpp)
target_compile_definitions(zr_muse_program_harness PRIVATE ZR_TEST_SRC_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(zr_muse_program_harness PUBLIC zr_app_harness zr_muse_standin zr_runner zr_deps GTest::gtest)

foreach(t test_start_sequence test_start_single test_shell_window test_shell_browser)
  zr_add_test(NAME ${t} LABEL e2e SOURCES tests/e2e/${t}.cpp LIBS zr_app_harness zr_platform)
  add_dependencies(${t} tarvo-video-forvex tarvo-video-forvex-scripted)
endforeach()

zr_add_test(NAME test_platform_app_main LABEL unit SOURCES tests/unit/test_platform_app_main.cpp LIBS zr_app)


# The running program under hostile load (connections, descriptors, bodies, headers).
zr_add_test(NAME test_limits LABEL e2e SOURCES tests/e2e/test_limits.cpp LIBS zr_app_harness)
add_dependencies(test_limits tarvo-video-forvex)
