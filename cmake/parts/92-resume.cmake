# The real program killed mid-task and started again, against the Muse stand-in: the task goes
# on where it was (its time limit, the result files it had already saved).
zr_add_test(NAME test_resume_program LABEL e2e SOURCES tests/e2e/test_resume_program.cpp
            LIBS zr_runner zr_app_harness zr_muse_standin)
add_dependencies(test_resume_program tarvo-video-forvex)
