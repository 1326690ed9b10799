# The whole program from outside: a fresh data folder with the shipped settings, started with
# --server against loopback stand-ins.
zr_add_test(NAME test_first_run LABEL e2e SOURCES tests/e2e/test_first_run.cpp
            LIBS zr_app_harness zr_muse_standin)
add_dependencies(test_first_run tarvo-video-forvex)

# Coroutine code in the forms g++ 12 compiles wrongly (see src/zrstudio/base/async.h), caught
# whichever compiler builds the suite.
add_test(NAME coroutine_forms
         COMMAND ${ZR_TEST_GUARD} node ${CMAKE_SOURCE_DIR}/scripts/check_coroutine_forms.mjs ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(coroutine_forms PROPERTIES LABELS unit TIMEOUT 60)
