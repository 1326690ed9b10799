// The proxy pool: the line format users paste, its parser, the pool routes (list, import,
// delete one, delete dead), the check of one proxy through the IP-geolocation service, the pool
// check and the round-robin assignment to accounts.
//
// A proxy's password never leaves the data store in a reply, a log line, an error message or a
// URL text: the check hands it to libcurl through its own proxy user/password options.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zrstudio::api {
class App;

// One accepted proxy line.
struct ParsedProxy {
  std::string label;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
};

// Parses one pasted line ("host:port", "host:port:user:pass", "user:pass@host:port",
// "Label | ...", optionally behind "scheme://"). Nothing for a refused line (blank, comment,
// no port, a port that is not all digits). No side effects; never throws.
std::optional<ParsedProxy> parse_proxy(std::string_view line);

// Outcome of one proxy check.
struct ProxyCheckResult {
  std::string status;              // "alive" or "dead"
  std::optional<int64_t> ping_ms;  // whole milliseconds of the round trip; none when dead
  std::string ip;                  // the service's `query`
  std::string country;             // the service's `country`
};

// The path and query asked of the IP-geolocation service.
inline constexpr std::string_view IPGEO_PATH = "/json/?fields=status,query,country,countryCode";
// Default address (scheme and host) of the service; TARVO_IPGEO_URL overrides it.
inline constexpr std::string_view IPGEO_DEFAULT = "http://ip-api.com";
// Limit on connecting and on each wait for reply data of one check (scaled by async's factor).
inline constexpr std::chrono::seconds PROXY_CHECK_LIMIT{12};
// Limit on the whole of one check, however the service spreads its answer (scaled likewise).
inline constexpr std::chrono::seconds PROXY_CHECK_TOTAL{20};
// Largest answer read from the service: its object of four short texts is under 200 bytes.
inline constexpr std::size_t MAX_IPGEO_BYTES = 16 * 1024;
// Longest address and country name kept from an answer (in characters): an IPv6 address is at
// most 45, the longest country name about 60.
inline constexpr std::size_t MAX_IP_CHARS = 64;
inline constexpr std::size_t MAX_COUNTRY_CHARS = 100;
// Threads of the pool that runs proxy checks (kept apart from the default pool).
inline constexpr unsigned PROXY_CHECK_THREADS = 16;

// Scheme and host of the service: TARVO_IPGEO_URL when set and not empty, else IPGEO_DEFAULT
// (trailing "/" removed).
std::string ipgeo_base();

// The bounded pool that runs every proxy check (process-wide, never destroyed).
boost::asio::thread_pool& proxy_check_pool();

// Checks one proxy (a proxies row: host, port, username and the REVEALED password are read).
// Blocks for the whole exchange; never throws for a network or reply failure ("dead").
// Call it on proxy_check_pool(), never on the loop.
ProxyCheckResult _check_proxy(const nlohmann::ordered_json& proxy);

// Stores a check's outcome on the proxy row (status, ping_ms, ip, country, checked_at = now).
// A row deleted meanwhile is not recreated.
void store_check(const std::string& proxy_id, const ProxyCheckResult& r);

// GET /api/proxies, POST /api/proxies, DELETE /api/proxies/{pid}, POST /api/proxies/delete-dead,
// POST /api/proxies/check, POST /api/proxies/assign, registered in that order.
void register_proxy_routes(App& app);

}  // namespace zrstudio::api
