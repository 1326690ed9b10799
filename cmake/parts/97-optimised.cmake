# Tests that the sanitizer build cannot run, run from a small optimised build of just them and the
# programs they start (build-opt/ beside this tree, made by scripts/test.sh with
# ZR_TARGETS="test_limits test_hostile_input test_update_packaged"):
# - running out of descriptors: the sanitizers' own checks need descriptors too, and with none
#   left they end the program at its next virtual call, whatever the program does;
# - the window run's install and restart of the program: it runs in the sanitizer build too, and
#   here as the program users run, where the whole update can be over before the window is made.
# Without that build these fail, naming the missing program.
if(ZR_SANITIZE)
  set(ZR_OPT_BUILD_DIR ${CMAKE_SOURCE_DIR}/build-opt CACHE PATH "The optimised build of the tests the sanitizer build cannot run")
  add_test(NAME optimised_limits
           COMMAND ${ZR_TEST_GUARD} ${ZR_OPT_BUILD_DIR}/test_limits
                   --gtest_filter=Limits.RunningOutOfDescriptorsPausesAcceptingAndSaysSoOnce)
  # A test that skipped itself there (no display, say) fails here: nothing is skipped unseen.
  set_tests_properties(optimised_limits PROPERTIES LABELS e2e TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]|Running 0 tests")
  add_test(NAME optimised_idle_make_room
           COMMAND ${ZR_TEST_GUARD} ${ZR_OPT_BUILD_DIR}/test_hostile_input
                   --gtest_filter=HostileInput.OutOfDescriptorsIdleConnectionsMakeRoomForTheNextRequest)
  set_tests_properties(optimised_idle_make_room PROPERTIES LABELS e2e TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]|Running 0 tests")
  add_test(NAME optimised_update_packaged
           COMMAND ${ZR_TEST_GUARD} ${ZR_OPT_BUILD_DIR}/test_update_packaged
                   --gtest_filter=UpdatePackaged.WindowRunInstallsClosesAndStartsTheNewCopy:UpdatePackaged.AnInstallWhileTheWindowIsStillBeingMadeClosesItOnceItIsThere)
  # As test_update_packaged: a window run beside other window and browser tests.
  set_tests_properties(optimised_update_packaged PROPERTIES LABELS e2e TIMEOUT 600 RUN_SERIAL TRUE
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]|Running 0 tests")
endif()
