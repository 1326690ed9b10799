# The loop, offload, cancellable tasks, async mutex/event and time limits.
target_sources(zr_base PRIVATE src/zrstudio/base/async.cpp)

zr_add_test(NAME test_async LABEL unit SOURCES tests/unit/test_async.cpp LIBS zr_base)
