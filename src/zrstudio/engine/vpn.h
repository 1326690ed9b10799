// The Touch VPN browser extension: its locations, the unpacked copy kept in the data folder
// (downloaded from the browser vendor's extension update service, signature-checked, refreshed
// every 7 days), and switching it on at a location inside one account's running browser.
//
// The extension is outside code that runs in every account's browser, so a downloaded package is
// only accepted as a CRX3 whose signature verifies under a key whose derived id is the expected
// extension id; its archive is unpacked without any path that could leave the folder, and the new
// copy replaces the old one in a single rename.
#pragma once

#include "zrstudio/base/async.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zrstudio::engine::vpn {

namespace fs = std::filesystem;

// The extension's public id in the vendor's store.
inline constexpr const char* EXT_ID = "bihmplhobchoageeokmgbdihknkjbknd";
// Age (seconds) after which the copy is downloaded again.
inline constexpr double REFRESH = 604800.0;
// Location value: the extension keeps its own choice.
inline constexpr const char* BEST = "Best Choice";
// Setting values: a stable location per account among all rows / among the United States rows.
inline constexpr const char* RANDOM = "random";
inline constexpr const char* RANDOM_US = "random-us";

// The locations offered to the user, in this fixed order (pick_location indexes it); each is the
// exact text of a row in the extension's location list.
inline constexpr std::array<std::string_view, 28> LOCATIONS = {
    "Australia - Sydney",          "Canada - Toronto",
    "Czechia - Prague",            "Denmark - Copenhagen",
    "France - Paris",              "Germany - Frankfurt am Main",
    "Hong Kong - Hong Kong",       "Ireland - Dublin",
    "Italy - Milan",               "Japan - Tokyo",
    "Mexico - Mexico City",        "Netherlands - Amsterdam",
    "Norway - Oslo",               "Romania - Bucharest",
    "Russia - Moscow",             "Singapore - Singapore",
    "Spain - Madrid",              "Sweden - Stockholm",
    "Switzerland - Zurich",        "Turkey - Istanbul",
    "Ukraine - Kyiv",              "United Kingdom - London",
    "United Kingdom - Manchester", "United States - Los Angeles",
    "United States - Miami",       "United States - New York",
    "United States - Newark",      "United States - San Jose",
};

// Host of the extension update service; the environment variable overrides the default.
inline constexpr const char* EXT_HOST_ENV = "TARVO_EXT_HOST";
inline constexpr const char* DEFAULT_EXT_HOST = "clients2.google.com";

// Limits on what a download may be. Not const so tests can shrink them.
inline std::size_t MAX_PACKAGE_BYTES = 64u << 20;      // the downloaded package
inline std::uint64_t MAX_UNPACKED_BYTES = 256u << 20;  // all archive members together
inline std::size_t MAX_ENTRIES = 20000;                // archive members

// Fixed waits, in seconds (sleeps and time comparisons go through async::scaled, so tests
// shorten them all with async::set_time_scale). Not const so tests can change single ones.
inline double DOWNLOAD_TIMEOUT = 60.0;  // the package download
inline double VERSION_TIMEOUT = 3.0;    // GET /json/version
inline double LOAD_TIMEOUT = 30.0;      // Extensions.loadUnpacked
inline int PANEL_TRIES = 20;            // waits for the panel tab's endpoint ...
inline int BUTTON_TRIES = 20;           // ... for the connect button ...
inline int LIST_TRIES = 40;             // ... and for the location list,
inline double TRY_SLEEP = 0.5;          // each this far apart
inline double SWITCH_PAUSE = 3.0;       // after a location row was clicked
inline double CONNECTED_GRACE = 2.0;    // after a switch, "connected" counts only after this
inline double RECLICK_GAP = 10.0;       // at least this long between two connect clicks
inline double POLL_SLEEP = 1.5;         // between two state readings

// Failure texts.
inline constexpr const char* NOT_CRX = "File tải về không phải tiện ích Chrome";
inline constexpr const char* NO_MANIFEST = "Tiện ích tải về thiếu manifest.json";
inline constexpr const char* BAD_SIGNATURE = "tiện ích tải về không có chữ ký hợp lệ";
inline constexpr const char* WRONG_ID = "tiện ích tải về không đúng mã tiện ích";
inline constexpr const char* BAD_PATH = "tiện ích tải về có đường dẫn lạ";
inline constexpr const char* TOO_LARGE = "tiện ích tải về quá lớn";
inline constexpr const char* FETCH_FAILED = "Không tải được Touch VPN: ";
inline constexpr const char* KEEP_OLD = "[VPN] Không tải được bản mới, dùng bản đã có: ";

// A failure of the file step whose text is meant for the user.
class VpnError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using LogFn = std::function<void(const std::string&)>;

// The folder that holds the unpacked copy: DATA/"extensions"/"touchvpn".
fs::path EXT_DIR();

// Serialises the file step for the whole process (a lock of the event loop).
async::AsyncMutex& _lock();

// The concrete location for one account: "random"/"random-us" pick a stable row by the MD5 of the
// account id; any other non-empty text is returned unchanged; empty or none gives "Best Choice".
std::string pick_location(const std::optional<std::string>& setting, const std::string& account_id);

// The download address for a browser version ("140.0"), on the update service host.
std::string _crx_url(const std::string& chrome_ver);

// Which extension the file step and the connection work with. The product always uses the
// defaults; tests use their own small extension and folder.
struct Options {
    std::string ext_id = EXT_ID;  // the id the package's key must derive
    fs::path ext_dir;             // empty: EXT_DIR()
};

// What a verified package holds.
struct Package {
    std::string public_key;  // DER SubjectPublicKeyInfo of the key whose id is the expected one
    std::string_view zip;    // the archive (a view into the package bytes)
};

// The extension id of a DER public key: first 16 bytes of its SHA-256, each nibble as 'a'..'p'.
std::string id_of_key(std::string_view public_key_der);

// Checks a CRX3 package: magic, version 3, its header's signed data and signatures. Throws
// VpnError(NOT_CRX / BAD_SIGNATURE / WRONG_ID).
Package verify_crx(std::string_view crx, const std::string& expected_id);

// Verifies `crx` for `expected_id`, extracts its archive into `dest`+".tmp" (refusing absolute
// paths, "..", links and oversized archives), writes the verified key into its manifest.json, and
// swaps it in place of `dest` in one rename. Blocking. Throws VpnError or the archive reader's error.
void _unpack(std::string_view crx, const fs::path& dest, const std::string& expected_id = EXT_ID);

// Keeps the unpacked copy: fresh copies are used as they are; otherwise downloads and unpacks
// (logging "[VPN] Đã tải Touch VPN ..."). Without a copy a failure throws VpnError
// ("Không tải được Touch VPN: " + reason); with one it is logged and the old copy kept.
// Blocking (network and disk); call it on the pool with _lock() held. Returns the folder.
fs::path _ensure_files(const std::string& chrome_ver, const LogFn& log, const Options& opt = {});

// ("turned_on" | "on", location in use).
using EnsureResult = std::pair<std::string, std::string>;

// Makes the extension run connected at `location` inside the browser with DevTools port `port`:
// file step under _lock(), Extensions.loadUnpacked, the panel page in a background tab (kept in
// chrome::USER_TABS while it is open, closed at the end whatever happens), location switch and
// connect clicks. Throws with a text meant for the activity log.
boost::asio::awaitable<EnsureResult> ensure(int port, LogFn log, std::string location, double connect_timeout,
                                            Options opt);
// The same with the product's extension. A plain function, not a coroutine: it names the default
// options itself, so no caller's co_await ever builds them as a braced temporary (see the
// coroutine rule in base/async.h).
boost::asio::awaitable<EnsureResult> ensure(int port, LogFn log, std::string location = BEST,
                                            double connect_timeout = 60.0);

// The browser version digits from a /json/version "Browser" text ("Chrome/140.0.1.2" gives
// "140.0.1.2"); "140.0" when there are none.
std::string chrome_version(std::string_view browser);

}  // namespace zrstudio::engine::vpn
