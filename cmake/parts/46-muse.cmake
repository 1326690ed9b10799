# The Muse engine: the client of the Muse page in each account's browser, message text and
# reference packing.
add_library(zr_muse STATIC
  src/zrstudio/engine/muse.cpp
  src/zrstudio/engine/muse_pack.cpp
)
target_link_libraries(zr_muse PUBLIC zr_engine zr_merger zr_db zr_bundle zr_base zr_deps PkgConfig::VIPS)

zr_add_test(NAME test_muse_client LABEL unit SOURCES tests/unit/test_muse_client.cpp LIBS zr_muse)
