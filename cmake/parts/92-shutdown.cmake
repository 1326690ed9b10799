# The orderly end of the real program while background work runs (a long join with real ffmpeg).
zr_add_test(NAME test_shutdown LABEL e2e SOURCES tests/e2e/test_shutdown.cpp LIBS zr_app_harness zr_base)
add_dependencies(test_shutdown tarvo-video-forvex)
# A quit while prompts are being sent to Muse (the program with --server, a signed-in account, the
# Muse stand-in answering sends seconds after it took them).
zr_add_test(NAME test_quit_sends LABEL e2e SOURCES tests/e2e/test_quit_sends.cpp
            LIBS zr_runner zr_muse_program_harness)
add_dependencies(test_quit_sends tarvo-video-forvex)
