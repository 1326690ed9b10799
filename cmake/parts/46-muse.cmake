# The Muse engine: the client of the Muse page in each account's browser, message text and
# reference packing.
#
# zr_muse names only what it compiles against; the libraries it calls into (zr_engine,
# zr_merger, zr_db, zr_bundle, zr_base) come with whoever links it — the program links them
# all as one group, and zr_muse sits under zr_api, which is a member of that group, so
# naming them here would make the group depend on itself.
add_library(zr_muse STATIC
  src/zrstudio/engine/muse.cpp
  src/zrstudio/engine/muse_pack.cpp
)
target_link_libraries(zr_muse PUBLIC zr_deps zr_images)
set(ZR_MUSE_LIBS zr_muse zr_engine zr_merger zr_bundle zr_db zr_base)
# zr_api (the task runner) links zr_muse; it gets zr_muse's own needs beside it, as group members.
target_link_libraries(zr_api PUBLIC zr_engine zr_merger)

zr_add_test(NAME test_muse_client LABEL unit SOURCES tests/unit/test_muse_client.cpp LIBS ${ZR_MUSE_LIBS})
zr_add_test(NAME test_muse_pack LABEL unit SOURCES tests/unit/test_muse_pack.cpp LIBS ${ZR_MUSE_LIBS})
target_link_libraries(test_muse_pack PRIVATE PkgConfig::VIPS)  # draws its fixtures
zr_add_test(NAME test_muse_e2e LABEL e2e SOURCES tests/e2e/test_muse_e2e.cpp LIBS ${ZR_MUSE_LIBS} zr_muse_standin)
zr_add_test(NAME test_muse_pack_ffmpeg LABEL e2e SOURCES tests/e2e/test_muse_pack_ffmpeg.cpp LIBS ${ZR_MUSE_LIBS})

zr_add_bench(NAME bench_muse_download SOURCES bench/bench_muse_download.cpp LIBS ${ZR_MUSE_LIBS} zr_muse_standin)
