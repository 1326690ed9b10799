/*
 * Runs a node server as a child process and drives it over loopback HTTP. The constructor blocks
 * until the child prints a JSON line with its port, and the URLs and control calls are built on
 * that number. Settings and queries alike pass through control(), which throws unless the answer
 * is status 200 with a JSON body.
 */
#include "update_standin.h"

#include <stdexcept>

#include "app_harness.h"
#include "zrstudio/base/process.h"

namespace zrtest {

UpdateStandin::UpdateStandin(const std::filesystem::path& key_file) {
  std::vector<std::string> argv = {"node", std::string(ZR_UPDATE_STANDIN_DIR) + "/server.js",
                                   "--port", "0", "--key", key_file.string()};
  zrstudio::process::Options po;
  // Standard output is captured because the port line arrives there, while errors go straight to
  // the test's own stderr.
  po.out = zrstudio::process::Output::capture;
  po.err = zrstudio::process::Output::inherit;
  child_ = std::make_unique<zrstudio::process::Child>(argv, po);
  const auto line = child_->read_line(std::chrono::milliseconds(15000));
  // With exceptions off, bad JSON gives a discarded value that is not an object, so silence,
  // garbage and a missing port all reach the same throw.
  const auto info = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  if (!info.is_object() || !info.contains("port"))
    throw std::runtime_error("update stand-in did not start: " + line.value_or("(no output)"));
  port_ = info["port"].get<int>();
}

UpdateStandin::~UpdateStandin() {
  if (child_) child_->kill();
}

std::string UpdateStandin::update_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/updates/";
}
std::string UpdateStandin::report_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/report";
}

nlohmann::json UpdateStandin::control(const std::string& method, const std::string& path,
                                      const std::string& body) {
  auto r = http(port_, method, path, body);
  if (r.status != 200) throw std::runtime_error("update stand-in " + path + ": " + r.body);
  return nlohmann::json::parse(r.body);
}

nlohmann::json UpdateStandin::store(const std::filesystem::path& folder, const std::string& version,
                                    const std::string& notes, const nlohmann::json& extra) {
  nlohmann::json want = {{"folder", folder.string()}, {"version", version}, {"notes", notes}, {"extra", extra}};
  return control("POST", "/__control/store", want.dump());
}

nlohmann::json UpdateStandin::manifest(const nlohmann::json& m, bool sign) {
  return control("POST", "/__control/manifest", nlohmann::json{{"manifest", m}, {"sign", sign}}.dump());
}

void UpdateStandin::raw_manifest(const std::string& text) {
  // Wrapping the text as a JSON string lets even a malformed manifest travel inside a valid
  // request.
  control("POST", "/__control/manifest", nlohmann::json{{"raw", text}}.dump());
}

void UpdateStandin::mode(const nlohmann::json& modes) { control("POST", "/__control/mode", modes.dump()); }

// An answer object without "requests" yields null, over which requests_to() loops zero times.
nlohmann::json UpdateStandin::requests() { return control("GET", "/__control/log", "")["requests"]; }

nlohmann::json UpdateStandin::requests_to(const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : requests()) {
    std::string u = r["url"].get<std::string>();
    // Without a '?', find() gives npos and substr() keeps the whole URL; "/report?a=1" is compared
    // as "/report".
    if (u.substr(0, u.find('?')) == path) out.push_back(r);
  }
  return out;
}

}  // namespace zrtest
