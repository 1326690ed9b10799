// The browser application window's own small DevTools needs: the port file, the version record
// and one close command. Kept apart from the account browsers on purpose.
#include "zrstudio/platform/browser_window.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"

namespace zrstudio::platform {

namespace {

// Directories usually carry the execute bit too, so the regular-file test is needed beside
// access(); it follows symbolic links. The error_code overload turns an unreachable path into a
// plain false instead of an exception, so the search moves on to its next candidate.
bool is_program(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

BrowserLookup default_browser_lookup() {
  BrowserLookup lk;
  lk.names = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome",
              "microsoft-edge", "microsoft-edge-stable"};
  // getenv gives null when the variable is unset, and a std::string must not be built from null.
  // An empty search path leaves just the install locations to try.
  const char* path = std::getenv("PATH");
  lk.search_path = path ? path : "";
  lk.install_paths = {
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/usr/lib/chromium/chromium",
      "/snap/bin/chromium",
      "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable",
      "/opt/google/chrome/google-chrome",
      "/opt/google/chrome/chrome",
      "/usr/bin/microsoft-edge",
      "/opt/microsoft/msedge/msedge",
  };
  return lk;
}

std::optional<fs::path> find_app_browser(const BrowserLookup& lookup) {
  std::vector<fs::path> dirs;
  std::string_view sp = lookup.search_path;
  // Splits at each ':' with the last piece included: "/a::/b" gives "/a", an empty piece and "/b".
  // With no colon left, substr takes the whole rest and the loop ends after it.
  while (true) {
    auto colon = sp.find(':');
    std::string_view dir = sp.substr(0, colon);
    // An empty entry means the current folder for a shell; a program found there by accident
    // is not a browser we want to start, so empty entries are skipped.
    if (!dir.empty()) dirs.emplace_back(std::string(dir));
    if (colon == std::string_view::npos) break;
    sp.remove_prefix(colon + 1);
  }
  // The search path's order wins over the names' order: whoever put a folder first on PATH
  // wants its browser used.
  for (const auto& d : dirs) {
    for (const auto& name : lookup.names) {
      fs::path p = d / name;
      // A relative folder on the search path gives a relative hit; made absolute, it still names
      // the same program after a change of working directory.
      if (is_program(p)) return fs::absolute(p);
    }
  }
  for (const auto& p : lookup.install_paths) {
    if (is_program(p)) return p;
  }
  return std::nullopt;
}

// Debugging port 0 lets the browser pick a free port, which it writes to DevToolsActivePort in the
// profile folder, the format cdp_port parses. The separate profile keeps the launch from being
// handed to a browser already running on the user's usual one. Each entry is one whole argument,
// so a folder name with spaces needs no quoting here.
std::vector<std::string> app_window_args(int port, const fs::path& profile_dir) {
  return {
      "--app=http://127.0.0.1:" + std::to_string(port) + "/",
      "--user-data-dir=" + profile_dir.string(),
      "--remote-debugging-port=0",
      "--remote-debugging-address=127.0.0.1",
      "--no-first-run",
      "--no-default-browser-check",
      "--start-maximized",
  };
}

std::optional<int> cdp_port(const fs::path& port_file) {
  try {
    std::ifstream in(port_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string tok;
    if (!(in >> tok)) return std::nullopt;
    // Five digits reach at most 99999, so the sum below cannot overflow an int, and the range
    // check then drops 65536 and above. "9222" builds up as 9, 92, 922, 9222.
    if (tok.empty() || tok.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : tok) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<nlohmann::ordered_json> alive(int port) {
  try {
    http_client::Limits lim;
    lim.connect = ALIVE_TIMEOUT;
    lim.idle = ALIVE_TIMEOUT;
    lim.total = ALIVE_TIMEOUT;
    auto r = http_client::get("http://127.0.0.1:" + std::to_string(port) + "/json/version", {}, lim);
    if (!r.ok()) return std::nullopt;
    auto v = json_text::try_parse(r.body);
    // A body holding the JSON literal null is not discarded: it comes back as a present but null
    // record, which answered() then turns down.
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

bool answered(const std::optional<nlohmann::ordered_json>& record) {
  if (!record) return false;
  const auto& v = *record;
  if (v.is_null()) return false;
  if (v.is_object() || v.is_array() || v.is_string()) return !v.empty() && v != "";
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  return true;
}

std::string browser_close_command() {
  // ordered_json keeps the members in the order written, so "id" stays ahead of "method" in the
  // text sent.
  nlohmann::ordered_json cmd = {{"id", 1}, {"method", "Browser.close"}};
  return json_text::spaced(cmd);
}

void close_browser_window(const fs::path& port_file) {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = net::ip::tcp;
  try {
    auto p = cdp_port(port_file);
    if (!p) return;
    auto rec = alive(*p);
    // answered() also accepts non-empty texts, lists and non-zero numbers, but the lookup by key
    // below needs an object.
    if (!answered(rec) || !rec->is_object()) return;
    auto it = rec->find("webSocketDebuggerUrl");
    if (it == rec->end() || !it->is_string()) return;
    std::string url = it->get<std::string>();
    constexpr std::string_view scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) return;
    std::string rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last colon is the one before the port: "[::1]:9222" gives host "[::1]" and port "9222".
    auto colon = hostport.rfind(':');
    if (colon == std::string::npos) return;
    std::string host = hostport.substr(0, colon);
    std::string port = hostport.substr(colon + 1);
    // The resolver takes an IPv6 address without brackets, while the handshake still sends
    // `hostport` with them.
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    net::io_context ioc;
    websocket::stream<beast::tcp_stream> ws(ioc);
    const std::string cmd = browser_close_command();
    // Nothing runs until run_for below turns the loop on this thread, so capturing the locals by
    // reference works. A failed step ends the coroutine, and the empty completion handler drops
    // its exception.
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
          tcp::resolver res(ioc);
          auto eps = co_await res.async_resolve(host, port, net::use_awaitable);
          auto& sock = beast::get_lowest_layer(ws);
          sock.expires_after(WS_OPEN_TIMEOUT);
          co_await sock.async_connect(eps, net::use_awaitable);
          // No Origin header: the browser refuses a DevTools handshake that carries one.
          co_await ws.async_handshake(hostport, target, net::use_awaitable);
          sock.expires_never();
          ws.text(true);
          co_await ws.async_write(net::buffer(cmd), net::use_awaitable);
          co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
        },
        [](std::exception_ptr) {});
    // The browser may drop the connection without a closing handshake; bound the whole talk.
    ioc.run_for(WS_OPEN_TIMEOUT * 2);
  } catch (...) {
  }
}

}  // namespace zrstudio::platform
