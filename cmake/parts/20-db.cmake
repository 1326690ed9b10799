# Paths, technical log file, data store and the secret store of proxy passwords.
add_library(zr_db STATIC
  src/zrstudio/paths.cpp
  src/zrstudio/logfile.cpp
  src/zrstudio/db.cpp
  src/zrstudio/platform/secret_store.cpp
  src/zrstudio/platform/secret_store_linux.cpp
)
target_link_libraries(zr_db PUBLIC zr_base zr_deps)

zr_add_test(NAME test_paths LABEL unit SOURCES tests/unit/test_paths.cpp LIBS zr_db)
zr_add_test(NAME test_db LABEL e2e SOURCES tests/unit/test_db.cpp LIBS zr_db)
zr_add_test(NAME test_logfile LABEL unit SOURCES tests/unit/test_logfile.cpp LIBS zr_db)
zr_add_test(NAME test_secret_store LABEL unit SOURCES tests/unit/test_secret_store.cpp LIBS zr_db)

zr_add_bench(NAME bench_db SOURCES bench/bench_db.cpp LIBS zr_db)
