// The built program against the loopback Muse stand-in, run as a user runs it: started with
// --server and the settings it ships with, from a folder of its own, with a HOME whose NSS
// database trusts the stand-in's test CA, the test "chrome" shim on PATH and every outside address
// on loopback; one account whose browser profile this test process signs in to the stand-in, as a
// user would in that browser. Account browsers outlive the program, as they do for a user:
// whatever still runs from the program's folder is killed when the test is done with it.
//
//   zrtest::MuseProgram world;
//   ASSERT_NO_FATAL_FAILURE(world.start_signed_in(120s));   // the account is "ok" now
//   ... world.app.port(), world.standin.journal("message"), world.aid ...
//   world.finish(20s);   // stops the program; a sanitizer report in its output fails the test
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app_harness.h"
#include "muse_standin.h"

namespace zrtest {

// A reply's body as JSON (a discarded value when it is not JSON).
nlohmann::ordered_json json_of(const HttpReply& r);

// Milliseconds since the epoch: the clock of the stand-in's journal.
double epoch_ms();

class MuseProgram {
 public:
  // The stand-in, the program's folder and its HOME; nothing runs yet.
  MuseProgram();
  // Kills whatever still runs from the program's folder; this process's PATH as it was.
  ~MuseProgram();
  MuseProgram(const MuseProgram&) = delete;
  MuseProgram& operator=(const MuseProgram&) = delete;

  MuseStandin standin;
  AppHarness app;
  std::string aid;  // the account, once added

  const std::filesystem::path& home() const { return home_; }

  // Starts the program with --server and waits for its port; `first_on_path` comes before the
  // test "chrome" shim on its PATH.
  void start(const std::string& first_on_path = "");
  // No VPN towards a loopback Muse; everything else keeps the settings the program ships with.
  void turn_vpn_off();
  // Adds an account through the program (its id in `aid`).
  void add_account();
  // Signs the account's profile in the way a user would in its browser: this test process opens
  // the profile's browser, visits the stand-in's sign-in address and leaves the browser running;
  // the program finds it and uses it as the account's own.
  void sign_in();
  // Asks the program to check the account and waits, at most `limit` (scaled), until it reads
  // "ok"; with `until_verdict` the wait also ends at "logged_out" or "error". Fails unless "ok".
  void check_account(std::chrono::seconds limit, bool until_verdict = false);
  // All of the above in that order: the program running with one signed-in account, "ok".
  void start_signed_in(std::chrono::seconds account_limit);

  // Stops the program (SIGTERM, SIGKILL after `limit`), fails the test on a sanitizer report in
  // its error output and kills what still runs from its folder.
  void finish(std::chrono::milliseconds limit);

  // GET of the program's API as JSON.
  nlohmann::ordered_json get(const std::string& target);
  // The folder results are saved under ("" while the program does not answer).
  std::filesystem::path output_root();
  // The activity log's lines, one per line.
  std::string activity();

 private:
  std::filesystem::path home_;
  std::string saved_path_;  // this process's PATH before any sign-in changed it
};

}  // namespace zrtest
