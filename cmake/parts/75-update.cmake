# Usage counts and the self-update: the counts and their sender, the signed manifest and the
# version check, the update routes. The entry point brings them in (update/install.h).
add_library(zr_update STATIC
  src/zrstudio/update/stats.cpp
  src/zrstudio/update/updater.cpp
  src/zrstudio/update/routes.cpp
  src/zrstudio/update/install.cpp
  src/zrstudio/update/download.cpp
  src/zrstudio/update/apply.cpp
)
target_link_libraries(zr_update PUBLIC zr_api zr_deps)

# The maker's update-signing public key, 44 base64 characters (empty: every manifest refused).
set(ZR_UPDATE_PUBKEY "" CACHE STRING "Ed25519 public key (base64) that update manifests must be signed with")
if(NOT ZR_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "ZR_UPDATE_PUBKEY must be base64 text")
endif()

zr_add_test(NAME test_update_manifest LABEL unit SOURCES tests/unit/test_update_manifest.cpp LIBS zr_update zr_testsupport)

# Text nested a million levels deep against every reader of outside JSON.
zr_add_test(NAME test_deep_json LABEL e2e SOURCES tests/e2e/test_deep_json.cpp
  LIBS zr_update zr_writer zr_testsupport CURL::libcurl)
