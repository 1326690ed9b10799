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
# The check itself, on a table of snippets written in each form.
add_test(NAME coroutine_forms_cases
         COMMAND ${ZR_TEST_GUARD} node --test ${CMAKE_SOURCE_DIR}/tests/unit/coroutine_forms.test.mjs)
set_tests_properties(coroutine_forms_cases PROPERTIES LABELS unit TIMEOUT 60)
# A configure naming no compiler takes clang 16; g++ older than 13 is refused.
add_test(NAME compiler_choice
         COMMAND ${ZR_TEST_GUARD} bash ${CMAKE_SOURCE_DIR}/tests/unit/compiler_choice.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(compiler_choice PROPERTIES LABELS unit TIMEOUT 300)
