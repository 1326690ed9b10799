# The orderly end of the real program while background work runs (a long join with real ffmpeg).
zr_add_test(NAME test_shutdown LABEL e2e SOURCES tests/e2e/test_shutdown.cpp LIBS zr_app_harness zr_base)
add_dependencies(test_shutdown tarvo-video-forvex)
