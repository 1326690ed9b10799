# The shared base: every other library links zr_base.
add_library(zr_base STATIC
  src/zrstudio/base/json_text.cpp
  src/zrstudio/base/hash.cpp
)
target_link_libraries(zr_base PUBLIC zr_deps)

zr_add_test(NAME test_json_text LABEL unit SOURCES tests/unit/test_json_text.cpp LIBS zr_base)
zr_add_test(NAME test_hash LABEL unit SOURCES tests/unit/test_hash.cpp LIBS zr_base)
