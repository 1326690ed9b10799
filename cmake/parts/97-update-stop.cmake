# The update download stopped and joined by the shut-down (the update store stand-in needs node).
if(TARGET zr_update_standin)
  zr_add_test(NAME test_update_stop LABEL e2e SOURCES tests/e2e/test_update_stop.cpp LIBS zr_update_standin zr_update)
  target_compile_definitions(test_update_stop PRIVATE ZR_UPDATE_TEST_KEY="${ZR_UPDATE_TEST_KEY}")
endif()
