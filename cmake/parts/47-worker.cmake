# The task runner: scheduler, executions, result files and account operations. Its core
# (worker.cpp) is part of zr_api; the rest joins it here, with the Muse engine it drives.
target_sources(zr_api PRIVATE
  src/zrstudio/runner/worker_naming.cpp
  src/zrstudio/runner/worker_muse.cpp
)
# The runner drives the Muse engine; the engine libraries follow it on the link line so that a
# program linking zr_api alone resolves them in one pass.
target_link_libraries(zr_api PUBLIC zr_muse zr_engine zr_merger zr_bundle zr_db zr_base zr_images)
# What the engine calls into, so that the link line puts it after the engine (none of these
# links back to zr_muse or zr_api).
target_link_libraries(zr_muse INTERFACE zr_engine zr_merger zr_bundle zr_db zr_base)

zr_add_test(NAME test_worker_naming LABEL unit SOURCES tests/unit/test_worker_naming.cpp LIBS zr_api)
target_link_libraries(test_worker_naming PRIVATE PkgConfig::VIPS)  # draws its fixtures
zr_add_test(NAME test_runner_scheduler LABEL unit SOURCES tests/unit/test_runner_scheduler.cpp LIBS zr_api)
zr_add_test(NAME test_runner_exec LABEL unit SOURCES tests/unit/test_runner_exec.cpp LIBS zr_api)
zr_add_test(NAME test_runner_ops LABEL unit SOURCES tests/unit/test_runner_ops.cpp LIBS zr_api)

zr_add_bench(NAME bench_scheduler SOURCES bench/bench_scheduler.cpp LIBS zr_api)
zr_add_test(NAME test_runner_e2e LABEL e2e SOURCES tests/e2e/test_runner_e2e.cpp LIBS zr_api zr_muse_standin)
