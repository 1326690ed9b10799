# Every test runs under zr-test-guard (tests/support/test_guard.cpp): whatever a test program
# started, directly or through the program under test, ends when the test program ends, so that
# a test that aborts never leaves processes holding ctest's output pipe.
add_executable(zr-test-guard tests/support/test_guard.cpp)
set(ZR_TEST_GUARD $<TARGET_FILE:zr-test-guard>)

zr_add_test(NAME test_test_guard LABEL unit SOURCES tests/unit/test_test_guard.cpp LIBS zr_base)
