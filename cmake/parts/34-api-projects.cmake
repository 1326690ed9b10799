# Projects and tasks: project routes, task planning, creation, editing and actions, run
# control, conversation continuation and links; the saved-character lookup they use.
target_sources(zr_api PRIVATE
  src/zrstudio/characters.cpp
  src/zrstudio/api/planning.cpp
  src/zrstudio/api/project_routes.cpp
  src/zrstudio/api/task_routes.cpp
  src/zrstudio/api/run_routes.cpp
  src/zrstudio/api/continue_routes.cpp
)

zr_add_test(NAME test_planning LABEL unit SOURCES tests/unit/test_planning.cpp LIBS zr_api zr_muse zr_merger)
zr_add_test(NAME test_projects LABEL e2e SOURCES tests/e2e/test_projects.cpp LIBS zr_api zr_muse zr_merger CURL::libcurl)
zr_add_test(NAME test_tasks LABEL e2e SOURCES tests/e2e/test_tasks.cpp LIBS zr_api zr_muse zr_merger CURL::libcurl)
zr_add_test(NAME test_run_routes LABEL e2e SOURCES tests/e2e/test_run_routes.cpp LIBS zr_api zr_muse zr_merger CURL::libcurl)
zr_add_test(NAME test_continue LABEL e2e SOURCES tests/e2e/test_continue.cpp LIBS zr_api zr_muse zr_merger CURL::libcurl)
