# Child programs (shared base).
target_sources(zr_base PRIVATE src/zrstudio/base/process.cpp)

zr_add_test(NAME test_process LABEL unit SOURCES tests/unit/test_process.cpp LIBS zr_base)
