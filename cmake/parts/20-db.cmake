# Paths, technical log file and the data store.
add_library(zr_db STATIC
  src/zrstudio/paths.cpp
  src/zrstudio/logfile.cpp
  src/zrstudio/db.cpp
  src/zrstudio/db_statements.cpp
  src/zrstudio/db_read.cpp
  src/zrstudio/db_settings.cpp
  src/zrstudio/db_log.cpp
  src/zrstudio/db_tasks.cpp
  src/zrstudio/db_secrets.cpp
)
target_link_libraries(zr_db PUBLIC zr_base zr_deps)

# The platform's secret store, the keeper of the store's proxy passwords once handed to it
# (platform::provide_store_secrets). The store declares what it needs (db_secrets.h) and does not
# link this library; whoever owns the accounts does.
add_library(zr_secrets STATIC
  src/zrstudio/platform/secret_store.cpp
  src/zrstudio/platform/secret_store_linux.cpp
)
target_link_libraries(zr_secrets PUBLIC zr_db zr_base zr_deps)

zr_add_test(NAME test_paths LABEL unit SOURCES tests/unit/test_paths.cpp LIBS zr_db)
zr_add_test(NAME test_db LABEL e2e SOURCES tests/unit/test_db.cpp LIBS zr_db zr_secrets)
zr_add_test(NAME test_logfile LABEL unit SOURCES tests/unit/test_logfile.cpp LIBS zr_db)
zr_add_test(NAME test_secret_store LABEL unit SOURCES tests/unit/test_secret_store.cpp LIBS zr_secrets)

zr_add_bench(NAME bench_db SOURCES bench/bench_db.cpp LIBS zr_db)
