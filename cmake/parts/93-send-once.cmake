# A prompt reaches Muse once across kills of the program and of the account's browser: the
# program with --server, a signed-in account, the Muse stand-in.
zr_add_test(NAME test_send_once_e2e LABEL e2e SOURCES tests/e2e/test_send_once_e2e.cpp TIMEOUT 1500
            LIBS zr_runner zr_muse_program_harness SQLite::SQLite3)
add_dependencies(test_send_once_e2e tarvo-video-forvex)
