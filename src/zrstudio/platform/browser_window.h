// The browser application window used when the native window cannot be shown: finding Chrome or
// Chromium, launching it on the local page with a profile of its own, and watching or closing it
// over its DevTools endpoint. Nothing here is shared with the per-account browsers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zrstudio::platform {

namespace fs = std::filesystem;

// Where the browser lookup searches: the folders of the search path in order, each for the
// program names in order; then the full paths of the usual install locations.
struct BrowserLookup {
  std::vector<std::string> names;  // tried in each folder of `search_path`, in order
  std::string search_path;         // ":"-separated folders (normally $PATH)
  std::vector<fs::path> install_paths;  // full paths of programs, in order
};

// The lookup of this platform: chromium, chromium-browser, google-chrome, google-chrome-stable
// and chrome on $PATH, then their usual install locations.
BrowserLookup default_browser_lookup();

// The first program the lookup names that exists as an executable regular file.
std::optional<fs::path> find_app_browser(const BrowserLookup& lookup);

// The launch arguments of the application window (without the program itself).
std::vector<std::string> app_window_args(int port, const fs::path& profile_dir);

// Time limits of the DevTools queries (tests shorten them).
inline std::chrono::milliseconds ALIVE_TIMEOUT{2000};
inline std::chrono::milliseconds WS_OPEN_TIMEOUT{3000};

// The DevTools port the browser wrote into its "DevToolsActivePort" file: the first
// blank-separated token read as a decimal number in 1..65535; nothing on any error.
std::optional<int> cdp_port(const fs::path& port_file);

// The browser's version record (GET /json/version on 127.0.0.1:port, ALIVE_TIMEOUT); nothing on
// any error, a body that is not JSON included.
std::optional<nlohmann::ordered_json> alive(int port);

// True when a version record counts as an answer: present and not empty (null, {}, [], "", 0, false).
bool answered(const std::optional<nlohmann::ordered_json>& record);

// Asks the browser behind `port_file` to close ("Browser.close" over its browser-level
// WebSocket). Does nothing when no endpoint answers. Never throws.
void close_browser_window(const fs::path& port_file);

// The close command as sent on the WebSocket.
std::string browser_close_command();

}  // namespace zrstudio::platform
