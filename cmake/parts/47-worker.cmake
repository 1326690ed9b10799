# The task runner: scheduler, executions, result files and account operations. Its core
# (worker.cpp) is part of zr_api; the rest joins it here, with the Muse engine it drives.
target_sources(zr_api PRIVATE
  src/zrstudio/worker_naming.cpp
  src/zrstudio/worker_muse.cpp
)
target_link_libraries(zr_api PUBLIC zr_muse PkgConfig::VIPS)

zr_add_test(NAME test_worker_naming LABEL unit SOURCES tests/unit/test_worker_naming.cpp LIBS zr_api)
zr_add_test(NAME test_runner_scheduler LABEL unit SOURCES tests/unit/test_runner_scheduler.cpp LIBS zr_api)
zr_add_test(NAME test_runner_exec LABEL unit SOURCES tests/unit/test_runner_exec.cpp LIBS zr_api)
zr_add_test(NAME test_runner_ops LABEL unit SOURCES tests/unit/test_runner_ops.cpp LIBS zr_api)
