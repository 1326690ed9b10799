// Entry point of Tarvo Video Forvex.
#include <cstdlib>
#include <string>

#include "zrstudio/app_main.h"
#include "zrstudio/base/memory.h"
#include "zrstudio/features.h"
#include "zrstudio/update/install.h"

// The maker's update-signing public key (44 base64 characters), given by the build; without one
// every update manifest is refused.
#ifndef ZR_UPDATE_PUBKEY
#define ZR_UPDATE_PUBKEY ""
#endif

#ifdef ZR_SCRIPTED_BUILD
#include "zrstudio/platform/scripted_dialogs.h"
#endif

int main(int argc, char** argv) {
  zrstudio::memory::configure_allocator();
  zrstudio::update::Build build;
#if defined(ZR_FROZEN) || defined(ZR_PACKAGED_TEST_BUILD)
  build.packaged = true;
#endif
  build.pubkey = ZR_UPDATE_PUBKEY;
  zrstudio::update::install(build);
  zrstudio::features::wire();

  zrstudio::app_main::Seams seams;
#ifdef ZR_SCRIPTED_BUILD
  // The test build only: dialogs answered from a script file, and the browser-window run looking
  // for browsers only where the test says (so a test can leave it none).
  if (const char* script = std::getenv("ZR_TEST_DIALOG_SCRIPT")) {
    const char* journal = std::getenv("ZR_TEST_DIALOG_JOURNAL");
    seams.dialogs = zrstudio::platform::ScriptedDialogs::from_file(
        script, journal ? std::string(journal) : std::string(script) + ".journal");
  }
  if (const char* dirs = std::getenv("ZR_TEST_BROWSER_PATH")) {
    auto lookup = zrstudio::platform::default_browser_lookup();
    lookup.search_path = dirs;
    lookup.install_paths.clear();
    seams.browsers = lookup;
  }
#endif
  return zrstudio::app_main::run(argc, argv, seams);
}
