# Resident memory of the program (--server, shipped settings) through a batch of image prompts
# sharing heavy references, against the Muse stand-in with one account and with four.
zr_add_bench(NAME bench_ref_memory SOURCES bench/bench_ref_memory.cpp
             LIBS zr_muse zr_bundle zr_muse_standin zr_app_harness)
if(ZR_BENCH)
  add_dependencies(bench_ref_memory tarvo-video-forvex)
endif()
