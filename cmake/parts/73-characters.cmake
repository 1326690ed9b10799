# Saved characters (the module itself is part of zr_api, beside the task planning that uses it)
# and their routes.
target_sources(zr_api PRIVATE src/zrstudio/api/character_routes.cpp)

zr_add_test(NAME test_characters LABEL unit SOURCES tests/unit/test_characters.cpp LIBS zr_api)
zr_add_test(NAME test_character_routes LABEL e2e SOURCES tests/e2e/test_character_routes.cpp LIBS zr_api CURL::libcurl)
