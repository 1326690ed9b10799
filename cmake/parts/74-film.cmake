# The automatic film: its generation tasks in the film's own project.
target_sources(zr_api PRIVATE
  src/zrstudio/film/autofilm_tasks.cpp
  src/zrstudio/film/autofilm.cpp
  src/zrstudio/film/autofilm_routes.cpp
)

zr_add_test(NAME test_autofilm_tasks LABEL unit SOURCES tests/unit/test_autofilm_tasks.cpp LIBS zr_api)
# The film routes and the whole job over the real server, the runner played by the test.
zr_add_test(NAME test_autofilm_routes LABEL e2e SOURCES tests/e2e/test_autofilm_routes.cpp LIBS zr_api CURL::libcurl)
# The film from outside: the program with --server, a signed-in account, the Muse stand-in.
zr_add_test(NAME test_autofilm_e2e LABEL e2e SOURCES tests/e2e/test_autofilm_e2e.cpp
            LIBS zr_api zr_app_harness zr_muse_standin)
add_dependencies(test_autofilm_e2e tarvo-video-forvex)
