# The running program at its default settings under hostile requests (files, links, bodies,
# framing, unknown accounts, leftovers of a killed start, descriptors).
zr_add_test(NAME test_hostile_input LABEL e2e SOURCES tests/e2e/test_hostile_input.cpp LIBS zr_app_harness)
add_dependencies(test_hostile_input tarvo-video-forvex)
