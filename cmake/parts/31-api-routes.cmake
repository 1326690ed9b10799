# Core, settings, page and guides routes; the front-end bundler and the compiled file tables.

# Build-time program that turns files into a C++ table of zlib streams.
add_executable(zr_bundler tools/bundler.cpp)
target_link_libraries(zr_bundler PRIVATE ZLIB::ZLIB OpenSSL::Crypto)

set(ZR_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(ZR_FRONTEND_FILES app.js favicon.png i18n.js icon.png index.html logo.png style.css)
set(ZR_ENGINE_FILES page_helper.js)

# zr_bundle_table(OUT f.cpp TABLE NAME PREFIX p DIR folder [STAMP] NAMES a b ...)
# Files of NAMES missing from DIR are left out; adding one later re-runs the configure step
# (the folder is globbed with CONFIGURE_DEPENDS), and editing one rebuilds the table.
function(zr_bundle_table)
  cmake_parse_arguments(B "STAMP" "OUT;TABLE;PREFIX;DIR" "NAMES" ${ARGN})
  file(GLOB present CONFIGURE_DEPENDS ${B_DIR}/*)
  set(files "")
  foreach(n ${B_NAMES})
    if(EXISTS ${B_DIR}/${n})
      list(APPEND files ${B_DIR}/${n})
    endif()
  endforeach()
  set(stamp "")
  if(B_STAMP)
    set(stamp --stamp)
  endif()
  add_custom_command(
    OUTPUT ${B_OUT}
    COMMAND zr_bundler --out ${B_OUT} --table ${B_TABLE} --prefix ${B_PREFIX} ${stamp} --disk ${B_DIR} ${files}
    DEPENDS zr_bundler ${files}
    COMMENT "Bundling ${B_TABLE}"
    VERBATIM)
endfunction()

zr_bundle_table(OUT ${ZR_GEN_DIR}/bundle_static.cpp TABLE STATIC_TABLE PREFIX static/ STAMP
  DIR ${CMAKE_SOURCE_DIR}/src/zrstudio/static NAMES ${ZR_FRONTEND_FILES})
zr_bundle_table(OUT ${ZR_GEN_DIR}/bundle_engine.cpp TABLE ENGINE_TABLE PREFIX engine/
  DIR ${CMAKE_SOURCE_DIR}/src/zrstudio/engine NAMES ${ZR_ENGINE_FILES})

add_library(zr_bundle STATIC src/zrstudio/bundle.cpp ${ZR_GEN_DIR}/bundle_static.cpp ${ZR_GEN_DIR}/bundle_engine.cpp)
target_link_libraries(zr_bundle PUBLIC zr_deps)

# Test-only copies of the bundle over the fixture site: one with the compiled map, one reading the folder.
set(ZR_FIX_SITE ${CMAKE_SOURCE_DIR}/tests/fixtures/static_site)
zr_bundle_table(OUT ${ZR_GEN_DIR}/fixture_static_map.cpp TABLE STATIC_TABLE PREFIX static/ STAMP
  DIR ${ZR_FIX_SITE} NAMES ${ZR_FRONTEND_FILES})
zr_bundle_table(OUT ${ZR_GEN_DIR}/fixture_engine_map.cpp TABLE ENGINE_TABLE PREFIX engine/
  DIR ${ZR_FIX_SITE}/engine NAMES ${ZR_ENGINE_FILES})
zr_bundle_table(OUT ${ZR_GEN_DIR}/fixture_static_disk.cpp TABLE STATIC_TABLE PREFIX static/
  DIR ${ZR_FIX_SITE} NAMES)
zr_bundle_table(OUT ${ZR_GEN_DIR}/fixture_engine_disk.cpp TABLE ENGINE_TABLE PREFIX engine/
  DIR ${ZR_FIX_SITE}/engine NAMES)
add_library(zr_bundle_fixture_map OBJECT src/zrstudio/bundle.cpp
  ${ZR_GEN_DIR}/fixture_static_map.cpp ${ZR_GEN_DIR}/fixture_engine_map.cpp)
target_link_libraries(zr_bundle_fixture_map PUBLIC zr_deps)
add_library(zr_bundle_fixture_disk OBJECT src/zrstudio/bundle.cpp
  ${ZR_GEN_DIR}/fixture_static_disk.cpp ${ZR_GEN_DIR}/fixture_engine_disk.cpp)
target_link_libraries(zr_bundle_fixture_disk PUBLIC zr_deps)

zr_add_test(NAME test_bundle_map LABEL unit SOURCES tests/unit/test_bundle_map.cpp LIBS zr_bundle_fixture_map)
zr_add_test(NAME test_bundle_disk LABEL unit SOURCES tests/unit/test_bundle_disk.cpp LIBS zr_bundle_fixture_disk)
zr_add_test(NAME test_bundle_tool LABEL unit SOURCES tests/unit/test_bundle_tool.cpp LIBS OpenSSL::Crypto ZLIB::ZLIB)
add_dependencies(test_bundle_tool zr_bundler)

# Route groups of the HTTP core.
target_sources(zr_api PRIVATE
  src/zrstudio/api/core_routes.cpp
  src/zrstudio/api/settings_routes.cpp
  src/zrstudio/api/page_routes.cpp
  src/zrstudio/api/guides.cpp
)
# The guides route opens links through the platform's URL opener.
target_link_libraries(zr_api PUBLIC zr_bundle zr_platform)

zr_add_test(NAME test_routes_core LABEL e2e SOURCES tests/e2e/test_routes_core.cpp LIBS zr_api CURL::libcurl)
zr_add_test(NAME test_routes_settings LABEL e2e SOURCES tests/e2e/test_routes_settings.cpp LIBS zr_api CURL::libcurl)
# The page over a compiled map of the fixture site, and over the fixture folder itself.
zr_add_test(NAME test_routes_page_map LABEL e2e SOURCES tests/e2e/test_routes_page_map.cpp
  LIBS zr_bundle_fixture_map zr_api CURL::libcurl OpenSSL::Crypto)
zr_add_test(NAME test_routes_page_disk LABEL e2e SOURCES tests/e2e/test_routes_page_disk.cpp
  LIBS zr_bundle_fixture_disk zr_api CURL::libcurl)
zr_add_test(NAME test_routes_guides LABEL e2e SOURCES tests/e2e/test_routes_guides.cpp
  LIBS zr_api zr_testsupport CURL::libcurl)
zr_add_test(NAME test_bundle_product LABEL unit SOURCES tests/unit/test_bundle_product.cpp LIBS zr_bundle)
