# Benchmarks of the task listing and the status counts (route code against its former form).
zr_add_bench(NAME bench_tasks_route SOURCES bench/bench_tasks_route.cpp LIBS zr_api zr_http_test_client)
