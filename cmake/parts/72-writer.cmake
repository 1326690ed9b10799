# The writing assistant: writing messages for Muse's chat, reading its answers, asking the chat,
# film scripts and the /api/writer routes. Part of zr_api, beside the other route groups.
target_sources(zr_api PRIVATE
  src/zrstudio/writer/messages.cpp
  src/zrstudio/writer/parse.cpp
  src/zrstudio/writer/ask.cpp
  src/zrstudio/writer/muse_bridge.cpp
  src/zrstudio/writer/film.cpp
  src/zrstudio/writer/routes.cpp
)

zr_add_test(NAME test_writer_messages LABEL unit SOURCES tests/unit/test_writer_messages.cpp LIBS zr_api)
zr_add_test(NAME test_writer_parse LABEL unit SOURCES tests/unit/test_writer_parse.cpp LIBS zr_api)

zr_add_bench(NAME bench_writer_parse SOURCES bench/bench_writer_parse.cpp LIBS zr_api)
# The routes over the real server, Muse's chat played by a scripted bridge on a virtual clock.
zr_add_test(NAME test_writer_routes LABEL e2e SOURCES tests/e2e/test_writer_routes.cpp LIBS zr_api CURL::libcurl)
# End to end with the default waits: real Chromium signed in to the Muse stand-in.
zr_add_test(NAME test_writer_e2e LABEL e2e SOURCES tests/e2e/test_writer_e2e.cpp
  LIBS zr_api zr_muse_standin CURL::libcurl)
