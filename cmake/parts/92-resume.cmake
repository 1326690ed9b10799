# The real program killed mid-task and started again, against the Muse stand-in: the task goes
# on where it was (its time limit, the result files it had already saved).
zr_add_test(NAME test_resume_program LABEL e2e SOURCES tests/e2e/test_resume_program.cpp
            LIBS zr_runner zr_muse_program_harness)
add_dependencies(test_resume_program tarvo-video-forvex)
