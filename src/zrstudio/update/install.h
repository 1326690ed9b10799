// Brings the usage counts and the self-update into the program: the runner's count hook, the
// start-up parts (clean-up, counts, sender, delayed update check) and the update routes. Called
// once by the entry point, before the application is built, with what the build says about
// itself. Nothing else in the program includes this subsystem.
#pragma once

#include <string>

namespace zrstudio::update {

struct Build {
  // The installed program (as opposed to a run from sources, tests and CI).
  bool packaged = false;
  // The maker's Ed25519 public key as 44 base64 characters; empty or malformed refuses every
  // manifest.
  std::string pubkey;
};

// Records the build and registers every hook. Call once, before api::build_app().
void install(const Build& build);

// What install() was given (defaults before it).
const Build& build();

// "TarvoVideoForvex/" and the running version: every request to the maker's server carries it.
std::string user_agent();

// The environment variable's value when it is present (even empty), else `fallback`.
std::string from_env(const char* name, const char* fallback);

}  // namespace zrstudio::update
