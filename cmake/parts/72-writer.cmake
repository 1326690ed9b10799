# The writing assistant: writing messages for Muse's chat, reading its answers, asking the chat,
# film scripts and the /api/writer routes. The program's entry gives it its way to Muse.
add_library(zr_writer STATIC
  src/zrstudio/writer/records.cpp
  src/zrstudio/writer/messages.cpp
  src/zrstudio/writer/parse.cpp
  src/zrstudio/writer/ask.cpp
  src/zrstudio/writer/film.cpp
  src/zrstudio/writer/routes.cpp
)
target_link_libraries(zr_writer PUBLIC zr_api zr_deps)

zr_add_test(NAME test_writer_messages LABEL unit SOURCES tests/unit/test_writer_messages.cpp LIBS zr_writer)
zr_add_test(NAME test_writer_parse LABEL unit SOURCES tests/unit/test_writer_parse.cpp LIBS zr_writer)

zr_add_bench(NAME bench_writer_parse SOURCES bench/bench_writer_parse.cpp LIBS zr_writer)
# The routes over the real server, Muse's chat played by a scripted bridge on a virtual clock.
zr_add_test(NAME test_writer_routes LABEL e2e SOURCES tests/e2e/test_writer_routes.cpp LIBS zr_writer CURL::libcurl)
# End to end with the default waits: real Chromium signed in to the Muse stand-in.
zr_add_test(NAME test_writer_e2e LABEL e2e SOURCES tests/e2e/test_writer_e2e.cpp
  LIBS zr_features zr_writer zr_muse_standin CURL::libcurl)
