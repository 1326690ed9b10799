// The runner's client interface over the real Muse engine client of one account.
#include "zrstudio/base/json_text.h"
#include "zrstudio/bundle.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker_client.h"

#include <stdexcept>

namespace zrstudio::worker {

namespace {

namespace muse = engine::muse;

// Seconds one history read may take (as All Media's).
constexpr double HISTORY_LIMIT = 60;

// The page-helper script: the copy compiled into the program (or the source tree's file in a
// development build).
std::string bundled_page_helper() {
  // The lookup returns an optional-like value, so a missing script is detected here and not passed
  // on as empty text.
  auto t = bundle::engine_file("page_helper.js");
  // This is a std::runtime_error, so plain_failure() accepts it as an ordinary failed attempt and
  // type_name() calls it "RuntimeError".
  if (!t) throw std::runtime_error("Không tìm thấy page_helper.js");
  return *t;
}

// Holds the engine client by value and forwards to it. Most methods are not coroutines: they hand
// back the client's own awaitable, which works on c_, so the caller must keep its ClientPtr until
// the await has finished.
class MuseAdapter final : public Client {
 public:
  MuseAdapter(const std::string& account_id, std::function<void(const std::string&)> log)
      : c_(account_id, std::move(log)) {
    // Stores the function without calling it, so a missing script does not fail construction; the
    // exception comes only when the client asks for the helper.
    c_.page_helper = bundled_page_helper;
  }

  void set_vpn(bool on, const std::string& location) override {
    c_.vpn = on;
    c_.vpn_location = location;
  }
  // set_vpn() changes the switch and the location but leaves vpn_port as it was, so dropping a
  // remembered port takes this separate call.
  void clear_vpn_port() override { c_.vpn_port.reset(); }

  awaitable<Json> ensure_ready(std::optional<ProxyRecord> proxy) override { return c_.ensure_ready(std::move(proxy)); }
  awaitable<void> open(std::optional<ProxyRecord> proxy, bool visible) override {
    co_await c_.open(std::move(proxy), visible);
  }
  awaitable<Json> state() override { return c_.state(); }
  awaitable<Json> quota() override { return c_.quota(); }
  awaitable<void> refresh_session() override { co_await c_.refresh_session(); }
  awaitable<Json> sessions() override { return c_._js("window.__zr.sessions()", muse::JS_SESSIONS); }
  // Builds a script call in the page. The id is quoted to become a string literal while the count
  // goes in as a bare number: id abc with count 20 gives window.__zr.history("abc", 20).
  awaitable<Json> history(std::string session_id, int count) override {
    return c_._js("window.__zr.history(" + json_text::quote(session_id) + ", " + std::to_string(count) + ")",
                  HISTORY_LIMIT);
  }

  awaitable<std::string> submit(std::string kind, std::string prompt, std::string ratio, std::vector<Ref> refs,
                                std::optional<std::string> session_id) override {
    // The engine has its own reference type, so each Ref is rebuilt field by field in the same
    // order; no refs gives an empty list.
    std::vector<muse::TaskRef> rs;
    for (auto& r : refs) rs.push_back(muse::TaskRef{r.path, r.role, r.label});
    return c_.submit(std::move(kind), std::move(prompt), std::move(ratio), std::move(rs), std::move(session_id));
  }
  awaitable<void> say(std::string session_id, std::string text) override {
    return c_.say(std::move(session_id), std::move(text));
  }
  awaitable<std::vector<std::string>> media_paths(std::string session_id) override {
    return c_.media_paths(std::move(session_id));
  }
  awaitable<std::vector<Json>> wait_result(std::string session_id, std::string kind, double timeout,
                                           ProgressFn on_progress, std::vector<std::string> skip_paths,
                                           bool continuing, long long since_ms, double elapsed) override {
    return c_.wait_result(std::move(session_id), std::move(kind), timeout, std::move(on_progress),
                          std::move(skip_paths), continuing, since_ms, elapsed);
  }
  awaitable<std::string> download(std::string path) override { return c_.download(std::move(path)); }
  awaitable<Json> cancel(std::string session_id) override { return c_.cancel(std::move(session_id)); }

  awaitable<void> close() override { return c_.close(); }
  awaitable<void> shutdown() override { return c_.shutdown(); }

  bool has_session() const override { return c_.session != nullptr; }
  awaitable<void> set_visible(bool visible) override {
    // Without a session there is no window to change, so the call completes and does nothing.
    if (c_.session) co_await engine::chrome::ChromeInstance::set_visible(c_.session, visible);
  }
  std::optional<int> browser_port() const override { return c_.chrome->port; }
  bool browser_reachable(std::optional<int> port) const override { return c_.chrome->reachable(port); }
  std::optional<int> adoptable_port() override { return c_.chrome->adoptable_port(); }
  // Takes over a browser on the given port without starting one. The identity is replaced by the
  // saved one, but a proxy already set on chrome wins: proxy_if_unknown is used only when none is
  // set.
  void adopt(int port, std::optional<ProxyRecord> proxy_if_unknown) override {
    c_.chrome->port = port;
    c_.chrome->identity = c_.chrome->_saved_identity();
    if (!c_.chrome->proxy && proxy_if_unknown) c_.chrome->proxy = std::move(proxy_if_unknown);
  }
  awaitable<void> browser_start(std::optional<ProxyRecord> proxy, bool visible) override {
    return c_.chrome->start(std::move(proxy), visible);
  }
  awaitable<void> open_view(std::string url) override { return c_.chrome->open_view(std::move(url)); }

  // Points into this adapter, which keeps ownership: callers must not delete it or use it after
  // the last ClientPtr is gone.
  muse::MuseClient* muse() override { return &c_; }

 private:
  muse::MuseClient c_;
};

}  // namespace

// MuseAdapter is local to this source, so other code obtains one here and sees only the Client
// interface.
ClientPtr make_muse_client(const std::string& account_id, std::function<void(const std::string&)> log) {
  return std::make_shared<MuseAdapter>(account_id, std::move(log));
}

}  // namespace zrstudio::worker
