# The automatic film: its script from the writer, its generation tasks in the film's own project
# and the join of its scenes.
add_library(zr_film STATIC
  src/zrstudio/film/autofilm_tasks.cpp
  src/zrstudio/film/autofilm.cpp
  src/zrstudio/film/autofilm_routes.cpp
)
target_link_libraries(zr_film PUBLIC zr_writer zr_api zr_deps)

zr_add_test(NAME test_autofilm_tasks LABEL unit SOURCES tests/unit/test_autofilm_tasks.cpp LIBS zr_film)
# The film routes and the whole job over the real server, the runner played by the test.
zr_add_test(NAME test_autofilm_routes LABEL e2e SOURCES tests/e2e/test_autofilm_routes.cpp LIBS zr_film CURL::libcurl)
# The film from outside: the program with --server, a signed-in account, the Muse stand-in.
zr_add_test(NAME test_autofilm_e2e LABEL e2e SOURCES tests/e2e/test_autofilm_e2e.cpp
            LIBS zr_film zr_muse_program_harness)
add_dependencies(test_autofilm_e2e tarvo-video-forvex)

# The features on the program's HTTP application: the entry adds their route groups.
add_library(zr_features STATIC src/zrstudio/features.cpp)
target_link_libraries(zr_features PUBLIC zr_film zr_writer zr_allmedia zr_api zr_deps)
