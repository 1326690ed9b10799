/*
 * Runs a node HTTPS server as a child process and drives it with JSON requests under /__control/.
 * start() prepares a temporary folder and a test CA, launches the server and learns its port from
 * the JSON line the child prints; host(), url() and control() then build their addresses from that
 * port. The account, thread and journal helpers shape a path and body and hand them to control(),
 * which makes one blocking curl request and turns failures into exceptions. start() has to come
 * before control(), because control() reads the CA created there.
 */
#include "muse_standin.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "zrstudio/base/process.h"

#ifndef ZR_MUSE_STANDIN_DIR
#error "ZR_MUSE_STANDIN_DIR must name tests/standins/muse"
#endif

namespace zrtest {

namespace {

// How long the stand-in may take to make its first clip folder and start listening.
constexpr auto kStartWait = std::chrono::seconds(30);

// curl may deliver a reply in several pieces, so they are appended. Returning a count other than
// size * n would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Percent-encodes byte by byte, so "a b&c" becomes "a%20b%26c": '&' is 0x26, whose high four bits
// pick '2' and low four '6'. The loop variable is unsigned because std::isalnum and the table
// index both need a non-negative value for bytes above 127.
std::string escape_query(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

MuseStandin::MuseStandin() : MuseStandin(Options{}) {}

MuseStandin::MuseStandin(const Options& opts) : opts_(opts) {
  if (opts_.autostart) start();
}

// Ends the server while its certificate files and work folder still exist; the members that own
// them are destroyed after this body.
MuseStandin::~MuseStandin() { stop(); }

bool MuseStandin::running() const { return child_ && child_->running(); }

void MuseStandin::start() {
  if (running()) return;
  // The folder and CA are made on the first start and kept by stop(), so a restarted server uses
  // the same certificate and clients that already trust the CA need no new setup.
  if (!dir_) {
    dir_ = std::make_unique<TempDir>();
    std::vector<std::string> names = {"DNS:" + opts_.host_name};
    names.insert(names.end(), opts_.extra_alt_names.begin(), opts_.extra_alt_names.end());
    ca_ = std::make_unique<TestCa>(dir_->path() / "ca", names);
  }
  std::vector<std::string> argv = {
      "node", std::string(ZR_MUSE_STANDIN_DIR) + "/server.js",
      "--port", std::to_string(opts_.port),
      "--cert", ca_->server_cert().string(), "--key", ca_->server_key().string(),
      "--workdir", (dir_->path() / "work").string(),
      "--poll-ms", std::to_string(opts_.machine_poll_ms),
      "--default-delay-ms", std::to_string(opts_.default_delay_ms),
      "--answer-delay-ms", std::to_string(opts_.answer_delay_ms)};
  if (!opts_.video_fixture.empty()) {
    argv.push_back("--video-fixture");
    argv.push_back(opts_.video_fixture.string());
  }
  zrstudio::process::Options po;
  // The port line arrives on stdout, so that is captured; stderr is inherited so the server's own
  // errors show up in the test output.
  po.out = zrstudio::process::Output::capture;
  po.err = zrstudio::process::Output::inherit;
  child_ = std::make_unique<zrstudio::process::Child>(argv, po);
  const auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(kStartWait));
  // With exceptions turned off, bad JSON yields a discarded value, which is_object() rejects just
  // like the null used when no line came. A time-out, garbage and a missing port therefore all
  // reach the same throw.
  const auto info = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  if (!info.is_object() || !info.contains("port") || !info["port"].is_number_integer()) {
    // Dropping the child before throwing leaves running() false, so a later start() makes a fresh
    // attempt.
    child_.reset();
    throw std::runtime_error("Muse stand-in did not start: " + line.value_or("(no output)"));
  }
  port_ = info["port"].get<int>();
  // Later starts (after stop()) keep the same port, so addresses handed out stay valid.
  opts_.port = port_;
}

void MuseStandin::stop() {
  // The null check lets stop() run repeatedly or before any start. port_ is left alone, so url()
  // still gives the same address while the server is down.
  if (child_) child_->kill();
  child_.reset();
}

std::string MuseStandin::host() const { return opts_.host_name + ":" + std::to_string(port_); }

std::string MuseStandin::url(std::string_view path) const {
  return "https://" + host() + std::string(path);
}

std::string MuseStandin::signin_url(std::string_view account, std::string_view then) const {
  std::string u = url("/__control/signin?account=" + escape_query(account));
  // Escaping keeps a target with its own query inside one parameter: "/a?b=1&c=2" is sent as
  // "/a%3Fb%3D1%26c%3D2".
  if (!then.empty()) u += "&then=" + escape_query(then);
  return u;
}

std::string MuseStandin::signout_url() const { return url("/__control/signout"); }

std::string MuseStandin::session_cookie(std::string_view account) const {
  return control("POST", "/__control/session", {{"account", std::string(account)}}).at("cookie").get<std::string>();
}

nlohmann::json MuseStandin::control(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) const {
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  const std::string u = "https://127.0.0.1:" + std::to_string(port_) + path;
  // CURLOPT_POSTFIELDS keeps a pointer and does not copy, so this string must live until the
  // transfer is over. A null body becomes no bytes, not the text "null".
  const std::string data = body.is_null() ? std::string() : body.dump();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string ca = ca_->ca_pem().string();
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  // A body passed with another method, such as GET or DELETE, is not sent. POSTFIELDS makes curl
  // prepare a POST; CUSTOMREQUEST above still puts the given method name on the request line.
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The header list had to last through the transfer. Both it and the handle are released before
  // the checks below, which may throw; rc, status and reply no longer depend on them.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    throw std::runtime_error("Muse stand-in control " + method + " " + path + ": " + curl_easy_strerror(rc));
  }
  if (status < 200 || status >= 300) {
    throw std::runtime_error("Muse stand-in control " + method + " " + path + ": HTTP " +
                             std::to_string(status) + " " + reply);
  }
  // An empty 2xx reply becomes a null value; a non-empty reply that is not JSON throws a parse
  // error.
  return reply.empty() ? nlohmann::json() : nlohmann::json::parse(reply);
}

nlohmann::json MuseStandin::set_account(std::string_view account, const nlohmann::json& fields) const {
  // Anything but an object is replaced by an empty one. The account is written last, so it
  // overrides an "account" key in fields.
  nlohmann::json body = fields.is_object() ? fields : nlohmann::json::object();
  body["account"] = std::string(account);
  return control("POST", "/__control/account", body);
}

// A lone outcome is wrapped in a one-element list and a list is passed through unchanged, so
// "outcomes" is an array in either case.
void MuseStandin::queue(std::string_view account, const nlohmann::json& outcomes) const {
  control("POST", "/__control/outcomes",
          {{"account", std::string(account)},
           {"outcomes", outcomes.is_array() ? outcomes : nlohmann::json::array({outcomes})}});
}

std::string MuseStandin::make_thread(std::string_view account, const nlohmann::json& opts) const {
  nlohmann::json body = opts.is_object() ? opts : nlohmann::json::object();
  body["account"] = std::string(account);
  return control("POST", "/__control/threads", body).at("id").get<std::string>();
}

void MuseStandin::share_thread(std::string_view thread_id, std::string_view account) const {
  control("POST", "/__control/threads/" + std::string(thread_id) + "/share",
          {{"account", std::string(account)}});
}

nlohmann::json MuseStandin::raise_approval(std::string_view thread_id, const nlohmann::json& opts) const {
  return control("POST", "/__control/threads/" + std::string(thread_id) + "/approval",
                 opts.is_object() ? opts : nlohmann::json::object());
}

void MuseStandin::advance(std::string_view thread_id) const {
  control("POST", "/__control/threads/" + std::string(thread_id) + "/advance", nlohmann::json::object());
}

nlohmann::json MuseStandin::thread(std::string_view thread_id) const {
  return control("GET", "/__control/threads/" + std::string(thread_id));
}

nlohmann::json MuseStandin::journal() const { return control("GET", "/__control/journal"); }

nlohmann::json MuseStandin::journal(std::string_view type) const {
  return control("GET", "/__control/journal?type=" + escape_query(type));
}

void MuseStandin::clear_journal() const { control("DELETE", "/__control/journal"); }

// This and duplicate_sends() read two members of the same reply, but each call makes its own
// request, so messages accepted in between can make the two results differ.
nlohmann::json MuseStandin::accepted() const { return control("GET", "/__control/accepted").at("messages"); }

nlohmann::json MuseStandin::duplicate_sends() const {
  return control("GET", "/__control/accepted").at("duplicates");
}

void MuseStandin::reset() const { control("POST", "/__control/reset", nlohmann::json::object()); }

}  // namespace zrtest
