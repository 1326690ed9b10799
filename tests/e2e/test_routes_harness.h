// Shared set-up of the route tests: a fresh data folder and database, an application carrying
// only the route groups under test, served on 127.0.0.1 by the real server, and a small libcurl
// client for calling it.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zrstudio/api/app.h"
#include "zrstudio/api/server.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/platform/secret_store.h"

namespace routes_test {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// One application folder per test process (paths are fixed once per process).
inline const fs::path& app_base() {
  // The static runs the lambda once per process. The paths have to be set here before they are
  // used, so code that needs them calls this function first.
  static const fs::path base = [] {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() / ("zr_routes_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(p);
    zrstudio::paths::init_for_tests(p);
    return p;
  }();
  return base;
}

inline void fresh_db() {
  // Called for its effect: the paths must point to the test folder before DATA() is used for
  // deleting.
  app_base();
  std::error_code ec;
  // The -wal and -shm files go too, since SQLite would otherwise meet a write-ahead log that
  // belongs to the removed database. A missing file is no error here.
  for (const char* n : {"studio.db", "studio.db-wal", "studio.db-shm"}) fs::remove(zrstudio::paths::DATA() / n, ec);
  zrstudio::platform::provide_store_secrets();
  zrstudio::db::init(zrstudio::paths::DB_FILE());
}

struct Res {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  // The name must be given in lower case, as on_header stores it. Of a repeated header the first
  // value is returned.
  std::optional<std::string> header(const std::string& lower) const {
    for (auto& [k, v] : headers)
      if (k == lower) return v;
    return std::nullopt;
  }
  ojson json() const { return ojson::parse(body); }
};

// libcurl may call this several times for one body, so it appends. Returning another number than
// it was given would abort the transfer.
inline size_t on_body(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

inline size_t on_header(char* p, size_t s, size_t n, void* u) {
  std::string line(p, s * n);
  // The status line and the closing empty line have no colon and are skipped. Splitting at the
  // first colon keeps later ones, as in a URL, in the value.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string k = line.substr(0, colon), v = line.substr(colon + 1);
    for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    static_cast<Res*>(u)->headers.emplace_back(k, v);
  }
  return s * n;
}

inline Res call(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt,
                const std::vector<std::string>& extra_headers = {}) {
  Res r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CUSTOMREQUEST changes the method word alone; without NOBODY libcurl would wait for a body that
  // a HEAD reply does not have.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_slist* hs = nullptr;
  for (auto& h : extra_headers) hs = curl_slist_append(hs, h.c_str());
  if (body) {
    hs = curl_slist_append(hs, "Content-Type: application/json");
    // libcurl keeps the pointer and makes no copy; body is a parameter of this function and so
    // outlives the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  if (hs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  // Does not stop the test: after a failed transfer the caller still gets a Res, whose status is 0
  // if no reply arrived.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (hs) curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

// The application with the given registrations, served on a free loopback port.
class Server {
 public:
  explicit Server(const std::function<void(zrstudio::api::App&)>& reg) {
    app_base();
    // Routes are registered before the thread starts, so the server does not see a half-filled
    // application.
    reg(app_);
    std::promise<uint16_t> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, p = std::move(ready)]() mutable {
      zrstudio::api::ServeOptions o;
      o.port = 0;
      bool told = false;
      o.on_listening = [&](uint16_t port) {
        told = true;
        p.set_value(port);
      };
      try {
        zrstudio::api::serve(app_, o, stop_);
      } catch (...) {
        // A promise can be fulfilled once. After the port was told, a second call would throw out
        // of the thread and end the process.
        if (!told) p.set_exception(std::current_exception());
      }
    });
    // Blocks until the listener reports its port, so requests can be sent as soon as the
    // constructor returns.
    port_ = fut.get();
  }
  ~Server() {
    stop_.request();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  Res get(const std::string& path, const std::vector<std::string>& h = {}) const {
    return call("GET", url(path), std::nullopt, h);
  }
  Res post(const std::string& path, const std::string& body) const { return call("POST", url(path), body); }
  Res del(const std::string& path) const { return call("DELETE", url(path)); }

 private:
  zrstudio::api::App app_;
  zrstudio::api::StopSignal stop_;
  std::thread thread_;
  uint16_t port_ = 0;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary);
  o << s;
}

// Texts of the activity log, oldest first.
inline std::vector<std::string> log_texts() {
  std::vector<std::string> out;
  for (auto& r : zrstudio::db::logs_since(0, 100000)) out.push_back(r["text"].get<std::string>());
  return out;
}

// Inserts one row whose columns are the members of `row`, in their order; returns its "id".
inline std::string insert_row(const std::string& table, const nlohmann::ordered_json& row) {
  std::string names, marks;
  zrstudio::db::Args args;
  // A row {"id":"a","seq":1} builds the columns id,seq and the marks ?,? with the values bound in
  // the same order. Names enter the statement as plain text, so they must be valid column names.
  for (auto& [k, v] : row.items()) {
    names += (names.empty() ? "" : ",") + k;
    marks += marks.empty() ? "?" : ",?";
    args.push_back(v);
  }
  zrstudio::db::x("INSERT INTO " + table + "(" + names + ") VALUES(" + marks + ")", args);
  // A given id must be a string, since get<std::string> throws on other types.
  return row.contains("id") ? row["id"].get<std::string>() : std::string();
}

}  // namespace routes_test
