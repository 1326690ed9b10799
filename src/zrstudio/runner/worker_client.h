// What the task runner needs of an account's Muse client.
//
// The runner never talks to engine::muse::MuseClient directly: it holds every account's client
// through this interface, so the real client (worker_muse.cpp) and a scripted stand-in used by
// the runner's own tests are interchangeable. Every operation runs on the event loop.
//
// Failures are the engine's exceptions: engine::muse::NotLoggedIn, engine::muse::GenerationError
// (and its NoMediaReply with `hopeless`), engine::cdp::CDPError, async::TimeoutError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zrstudio/engine/chrome.h"  // ProxyRecord

namespace zrstudio::engine::muse {
class MuseClient;
struct TaskRef;
}  // namespace zrstudio::engine::muse

namespace zrstudio::worker {

using Json = nlohmann::ordered_json;
using engine::ProxyRecord;
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// One reference file of a task as the engine packs it (path, role, label).
struct Ref {
  std::string path;
  std::string role = "ref";
  std::string label;
};

class Client {
 public:
  using ProgressFn = std::function<void(int)>;

  virtual ~Client() = default;

  // Set by Runner::client at every call, read when the client opens the browser.
  virtual void set_vpn(bool on, const std::string& location) = 0;
  // Forgets the VPN port so the next opening switches the extension on again.
  virtual void clear_vpn_port() = 0;

  // ---- page and readiness
  virtual awaitable<Json> ensure_ready(std::optional<ProxyRecord> proxy) = 0;
  virtual awaitable<void> open(std::optional<ProxyRecord> proxy, bool visible) = 0;
  // PageState, or {"error": text} when the browser cannot be reached.
  virtual awaitable<Json> state() = 0;
  virtual awaitable<Json> quota() = 0;
  virtual awaitable<void> refresh_session() = 0;
  // The page helper's conversation list (window.__zr.sessions()).
  virtual awaitable<Json> sessions() = 0;
  // The last `count` events of a conversation (window.__zr.history()). Clients that cannot read
  // histories fail, which callers take as a page that could not be read.
  virtual awaitable<Json> history(std::string session_id, int count) {
    (void)session_id;
    (void)count;
    throw std::runtime_error("Không đọc được lịch sử hội thoại");
  }

  // ---- generation
  virtual awaitable<std::string> submit(std::string kind, std::string prompt, std::string ratio,
                                        std::vector<Ref> refs,
                                        std::optional<std::string> session_id) = 0;
  virtual awaitable<void> say(std::string session_id, std::string text) = 0;
  virtual awaitable<std::vector<std::string>> media_paths(std::string session_id) = 0;
  // New MediaItem records ({path, bytes, kind, mime}). `elapsed`: seconds of `timeout` spent
  // before this call (a task followed again after a restart counts from its send).
  virtual awaitable<std::vector<Json>> wait_result(std::string session_id, std::string kind,
                                                   double timeout, ProgressFn on_progress,
                                                   std::vector<std::string> skip_paths,
                                                   bool continuing, long long since_ms,
                                                   double elapsed) = 0;
  virtual awaitable<std::string> download(std::string path) = 0;
  virtual awaitable<Json> cancel(std::string session_id) = 0;

  // ---- connection
  virtual awaitable<void> close() = 0;     // page connection only
  virtual awaitable<void> shutdown() = 0;  // page connection, then the browser

  // ---- the work window and the browser
  virtual bool has_session() const = 0;
  // Moves the work window on or off screen; never fails.
  virtual awaitable<void> set_visible(bool visible) = 0;
  // The DevTools port the client's browser is known to run on, if any.
  virtual std::optional<int> browser_port() const = 0;
  virtual bool browser_reachable(std::optional<int> port) const = 0;
  // A saved port of this launch version on which this account's own browser answers.
  virtual std::optional<int> adoptable_port() = 0;
  // Takes a running browser on `port` as the account's; sets its proxy when none is known.
  virtual void adopt(int port, std::optional<ProxyRecord> proxy_if_unknown) = 0;
  virtual awaitable<void> browser_start(std::optional<ProxyRecord> proxy, bool visible) = 0;
  virtual awaitable<void> open_view(std::string url) = 0;

  // The real engine client behind this one (nullptr for stand-ins); for the All Media studio.
  virtual engine::muse::MuseClient* muse() { return nullptr; }
};

using ClientPtr = std::shared_ptr<Client>;
// Makes the client of one account; `log` writes one activity-log line.
using ClientFactory =
    std::function<ClientPtr(const std::string& account_id, std::function<void(const std::string&)> log)>;

// The factory over the real Muse engine (worker_muse.cpp).
ClientPtr make_muse_client(const std::string& account_id, std::function<void(const std::string&)> log);

}  // namespace zrstudio::worker
