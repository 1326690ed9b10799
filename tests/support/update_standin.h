// The update and report server stand-in (tests/standins/update/server.js, run by node) for C++
// tests. It signs manifests with the test key pair in `key_file` (see keygen.js).
//
//   zrtest::UpdateStandin srv(key_file);
//   srv.update_url()  → "http://127.0.0.1:<port>/updates/"   (TARVO_UPDATE_URL)
//   srv.report_url()  → "http://127.0.0.1:<port>/report"     (TARVO_STATS_URL)
//   srv.store(folder, "0.3.23", "notes");                      a signed store of that folder
//   srv.manifest(obj, sign) / srv.raw_manifest(text)           serve exactly this
//   srv.mode({{"report", "html"}});                            fail on purpose
//   srv.requests()                                             every request received
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace zrstudio::process {
class Child;
}

namespace zrtest {

class UpdateStandin {
 public:
  explicit UpdateStandin(const std::filesystem::path& key_file);
  ~UpdateStandin();
  UpdateStandin(const UpdateStandin&) = delete;
  UpdateStandin& operator=(const UpdateStandin&) = delete;

  int port() const { return port_; }
  std::string update_url() const;
  std::string report_url() const;

  nlohmann::json store(const std::filesystem::path& folder, const std::string& version,
                       const std::string& notes, const nlohmann::json& extra = nlohmann::json::object());
  nlohmann::json manifest(const nlohmann::json& m, bool sign);
  void raw_manifest(const std::string& text);
  void mode(const nlohmann::json& modes);
  nlohmann::json requests();
  // Requests received for this path (without the query).
  nlohmann::json requests_to(const std::string& path);

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body);
  std::unique_ptr<zrstudio::process::Child> child_;
  int port_ = 0;
};

}  // namespace zrtest
