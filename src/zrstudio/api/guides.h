// Guides list from the maker's server (with a local cache) and opening links in the system browser.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace zrstudio::api {
class App;

// Default address of the guides list; TARVO_GUIDES_URL (read once, also when empty) overrides it.
inline constexpr const char* DEFAULT_GUIDES_URL = "https://guides.tarvo.example/api/tarvo_guides.php";

// The address in use and the cache file ("guides.json" in the data folder).
const std::string& GUIDES_URL();
std::string GUIDES_CACHE();

// Time limit of the fetch, for connecting and for each wait on the answer, and of the whole fetch.
inline std::chrono::milliseconds FETCH_TIMEOUT{10000};
inline std::chrono::milliseconds FETCH_TOTAL{20000};
// Threads that fetch the guides list: the page asks once when it opens, so more calls at once
// than this wait for each other.
inline constexpr unsigned GUIDES_THREADS = 2;
// Largest guides document read: a list of links and titles is a few kilobytes.
inline std::size_t MAX_GUIDES_BYTES = 2u << 20;

// Blocking: fetches and parses the guides document (from GUIDES_URL() or `url`), writes it to the
// cache (whole, atomically) and returns it. Throws on every failure.
nlohmann::ordered_json fetch_guides();
nlohmann::ordered_json fetch_guides(const std::string& url);

// {"guides": [...], "offline": bool}: fetched (offline false) or from the cache (offline true).
// Blocking; the route runs it off the loop.
nlohmann::ordered_json guides_reply();

// True when `url` begins with "http://" or "https://" in any letter case.
bool url_allowed(const std::string& url);

// GET /api/guides (coroutine), POST /api/open-url (plain), in that order.
void register_guides(App& app);

}  // namespace zrstudio::api
