# The Muse engine: the client of the Muse page in each account's browser, message text and
# reference packing. The page-helper script is handed in by whoever makes a client (the task
# runner reads the program's bundled copy), so the engine links nothing above itself.
add_library(zr_muse STATIC
  src/zrstudio/engine/muse.cpp
  src/zrstudio/engine/muse_generation.cpp
  src/zrstudio/engine/muse_download.cpp
  src/zrstudio/engine/muse_pack.cpp
)
# zr_db brings the shared paths (the video cache under the data folder).
target_link_libraries(zr_muse PUBLIC zr_engine zr_images zr_db zr_base zr_deps)

zr_add_test(NAME test_muse_client LABEL unit SOURCES tests/unit/test_muse_client.cpp LIBS zr_muse)
zr_add_test(NAME test_muse_client_results LABEL unit SOURCES tests/unit/test_muse_client_results.cpp LIBS zr_muse)
zr_add_test(NAME test_muse_pack LABEL unit SOURCES tests/unit/test_muse_pack.cpp LIBS zr_muse)
target_link_libraries(test_muse_pack PRIVATE PkgConfig::VIPS)  # draws its fixtures
# These two read the page-helper script from the bundle and hand it to their clients.
zr_add_test(NAME test_muse_e2e LABEL e2e SOURCES tests/e2e/test_muse_e2e.cpp LIBS zr_muse zr_bundle zr_muse_standin)
zr_add_test(NAME test_muse_pack_ffmpeg LABEL e2e SOURCES tests/e2e/test_muse_pack_ffmpeg.cpp LIBS zr_muse)

zr_add_bench(NAME bench_muse_download SOURCES bench/bench_muse_download.cpp LIBS zr_muse zr_bundle zr_muse_standin)
