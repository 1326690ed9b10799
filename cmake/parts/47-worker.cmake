# The task runner: scheduler, executions, result files and account operations, with the Muse
# engine it drives; the task numbers, the task actions and the start of a join that the routes
# and the features share. A library of its own under the HTTP core (zr_api links it).
add_library(zr_runner STATIC
  src/zrstudio/runner/worker.cpp
  src/zrstudio/runner/worker_dealing.cpp
  src/zrstudio/runner/worker_exec.cpp
  src/zrstudio/runner/worker_accounts.cpp
  src/zrstudio/runner/worker_naming.cpp
  src/zrstudio/runner/worker_muse.cpp
  src/zrstudio/runner/task_seq.cpp
  src/zrstudio/runner/actions.cpp
)
# zr_bundle: the page-helper script that the runner hands to every Muse client it makes.
target_link_libraries(zr_runner PUBLIC zr_muse zr_engine zr_merger zr_images zr_bundle zr_db zr_base zr_deps)
target_link_libraries(zr_api PUBLIC zr_runner)

zr_add_test(NAME test_worker_naming LABEL unit SOURCES tests/unit/test_worker_naming.cpp LIBS zr_runner zr_secrets)
target_link_libraries(test_worker_naming PRIVATE PkgConfig::VIPS)  # draws its fixtures
zr_add_test(NAME test_runner_scheduler LABEL unit SOURCES tests/unit/test_runner_scheduler.cpp LIBS zr_runner zr_secrets)
zr_add_test(NAME test_runner_exec LABEL unit SOURCES tests/unit/test_runner_exec.cpp LIBS zr_runner zr_secrets)
zr_add_test(NAME test_runner_ops LABEL unit SOURCES tests/unit/test_runner_ops.cpp LIBS zr_runner zr_secrets)

zr_add_bench(NAME bench_scheduler SOURCES bench/bench_scheduler.cpp LIBS zr_runner)
zr_add_test(NAME test_runner_e2e LABEL e2e SOURCES tests/e2e/test_runner_e2e.cpp LIBS zr_runner zr_muse_standin)
