# A long run of the program (--server, shipped settings) against the Muse stand-in, killed and
# quit at random moments while it sends: duplicate sends, lost tasks, orphan result files and
# leftovers counted at the end. Run by hand (about 15 minutes), not by ctest.
zr_add_bench(NAME soak_send_once SOURCES bench/soak_send_once.cpp
             LIBS zr_muse zr_bundle zr_muse_standin zr_app_harness)
if(ZR_BENCH)
  add_dependencies(soak_send_once tarvo-video-forvex)
endif()
