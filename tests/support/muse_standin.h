// The Muse stand-in for C++ tests: a real HTTPS web application on loopback
// (tests/standins/muse/server.js run by node) that serves the Muse page, its same-origin
// JSON interface and a test control under /__control/. See tests/standins/muse/README.md
// for every control request and the outcome records.
//
// Usage (link zr_muse_standin):
//   zrtest::MuseStandin muse;                      // makes a test CA, starts the server
//   muse.host()            → "muse.localhost:<port>"   (put it in TARVO_MUSE_HOST)
//   muse.url("/thread/new")→ "https://muse.localhost:<port>/thread/new"
//   muse.ca().add_to_nssdb(home);                  // Chromium under HOME=home trusts the server
//   muse.signin_url("acc1")                        // open it in a profile's tab: signs that
//                                                  // profile in as account "acc1", then /thread/new
//   muse.set_account("acc1", {{"sleep", 5}});      // machine asleep 5 s; also "expired", "barred",
//                                                  // "plan", "breakLink", "refuseNext", "wholeFiles"
//   muse.queue("acc1", {{"delayMs", 500}, {"files", {{{"kind", "image"}, {"bytes", 1 << 20}}}}});
//                                                  // one outcome (or a list) for the next message
//   muse.journal()         → [{"type":"message","account","thread","text","attachments":[...]}, ...]
//   muse.set_account("acc1", {{"answerDelayMs", 5000}});
//                                                  // sends are accepted at once, answered 5 s later
//   muse.duplicate_sends() → [{"text","count","accounts","threads"}] for texts accepted twice or more
//
// The server process is killed when the object is destroyed (or by stop()).
#pragma once

#include <nlohmann/json.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testca.h"

namespace zrstudio::process {
class Child;
}

namespace zrtest {

class MuseStandin {
 public:
  struct Options {
    // Host name the tests use for Muse; it is added to the server certificate.
    std::string host_name = "muse.localhost";
    // More subjectAltName entries for the server certificate ("DNS:other.localhost").
    std::vector<std::string> extra_alt_names;
    // Interval of the page's own machine poll (Muse asks every second).
    int machine_poll_ms = 1000;
    // Delay of the default outcome of a message when no outcome is queued.
    int default_delay_ms = 300;
    // How long the answer to an accepted send is held for accounts without an "answerDelayMs"
    // of their own: the message is taken (thread made, recorded) at once, the answer comes later.
    int answer_delay_ms = 0;
    // A ready-made MP4 for generated videos (made with ffmpeg on demand when empty).
    std::filesystem::path video_fixture;
    // Listen on this port (0: any free port).
    int port = 0;
    // Start at construction (otherwise call start()).
    bool autostart = true;
  };

  MuseStandin();
  explicit MuseStandin(const Options& opts);
  ~MuseStandin();
  MuseStandin(const MuseStandin&) = delete;
  MuseStandin& operator=(const MuseStandin&) = delete;

  void start();  // throws std::runtime_error when the server does not come up
  void stop();   // idempotent
  bool running() const;

  int port() const { return port_; }
  // "<host_name>:<port>", the value for TARVO_MUSE_HOST.
  std::string host() const;
  // "https://<host_name>:<port>" + path.
  std::string url(std::string_view path = "/") const;
  // The test CA that signed the server certificate.
  const TestCa& ca() const { return *ca_; }

  // Address that signs the browser profile which visits it in as `account`, then sends the
  // tab to `then` (default /thread/new).
  std::string signin_url(std::string_view account, std::string_view then = {}) const;
  // Address that drops the profile's sign-in cookie.
  std::string signout_url() const;
  // A fresh sign-in of `account` for clients without a browser: "muse_sid=<token>", the value
  // of a Cookie header.
  std::string session_cookie(std::string_view account) const;

  // Any control request: method, path under /__control/ (e.g. "/__control/state"), JSON body.
  // Throws std::runtime_error on a status other than 2xx; returns the JSON reply.
  nlohmann::json control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;

  // Merges fields into an account's state: "expired", "barred" (bool), "sleep" (seconds from
  // now), "plan" (object or null), "breakLink" (true: the account's current page loads lose
  // their link), "refuseNext" (list of send replies the next sends get), "answerDelayMs" (ms the
  // answer to an accepted send is held; null: back to Options::answer_delay_ms).
  nlohmann::json set_account(std::string_view account, const nlohmann::json& fields) const;
  // Appends outcomes for the account's next messages: one outcome object or a list of them.
  void queue(std::string_view account, const nlohmann::json& outcomes) const;
  // Makes a finished thread of `account` directly: {"text", "title", "files", "reply"}.
  // Returns its id.
  std::string make_thread(std::string_view account, const nlohmann::json& opts = nlohmann::json::object()) const;
  // Lets `account` see the thread too.
  void share_thread(std::string_view thread_id, std::string_view account) const;
  // Raises an approval prompt on a thread: {"label", "options", "at"}; returns the prompt.
  nlohmann::json raise_approval(std::string_view thread_id, const nlohmann::json& opts = nlohmann::json::object()) const;
  // Makes a pending stage of the thread happen now instead of after its delay.
  void advance(std::string_view thread_id) const;
  // The thread as the stand-in holds it (owners, status, events, media, approvals).
  nlohmann::json thread(std::string_view thread_id) const;

  // Everything received so far, oldest first; entries carry "seq", "type" and "at" (ms).
  nlohmann::json journal() const;
  // Only entries of one type ("message", "pageLoad", "cancel", "decision", "planRead",
  // "navigate", "fileRead", "threadOp", "deleteTurn").
  nlohmann::json journal(std::string_view type) const;
  void clear_journal() const;
  // Every message accepted since the start or the last reset (clear_journal keeps them), oldest
  // first: [{"seq","at","account","thread","text"}].
  nlohmann::json accepted() const;
  // Each text accepted more than once: [{"text","count","accounts","threads"}]; empty when no
  // prompt reached Muse twice.
  nlohmann::json duplicate_sends() const;
  // Forgets accounts, threads, queued outcomes, approvals and the journal.
  void reset() const;

 private:
  Options opts_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<zrstudio::process::Child> child_;
  int port_ = 0;
};

}  // namespace zrtest
