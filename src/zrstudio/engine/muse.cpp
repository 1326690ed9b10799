// The Muse client of one account: page connection, readiness, quota and page reload — all
// through the page helper (window.__zr). Sending and result polling are in muse_generation.cpp,
// downloads in muse_download.cpp.
//
// What the page answers is never trusted: fields are read by type, handles must be integers,
// values that go back into an expression are re-encoded as JSON literals, and page paths are
// only ever handed back to the page.
#include "zrstudio/engine/muse.h"
#include "zrstudio/engine/muse_internal.h"

#include "zrstudio/base/text.h"
#include "zrstudio/engine/vpn.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace zrstudio::engine::muse {

namespace {

// Held only while g_provider is copied or replaced, never while the provider runs.
std::mutex g_provider_mu;
HelperProvider g_provider;

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors, host, helper

const std::vector<std::string> NoMediaReply::HOPELESS = {
    "giới hạn", "hạn mức", "limit", "quota", "budget", "region", "khu vực",
    "not_available", "unavailable", "not available", "không khả dụng", "chưa được hỗ trợ"};

// Only the reply text decides whether the failure is hopeless; msg goes to the base class
// untouched. The reply is lower-cased first, so "Quota exceeded" matches "quota", and entries of
// HOPELESS must themselves be lower case to match.
NoMediaReply::NoMediaReply(const std::string& msg, const std::string& last_reply)
    : GenerationError(msg) {
  const std::string low = text::lower(last_reply);
  for (const auto& h : HOPELESS)
    if (low.find(h) != std::string::npos) {
      hopeless = true;
      break;
    }
}

// Reads the environment on each call and treats a variable set to an empty string as unset. The
// value is joined straight after "://" by MUSE_URL and chat_view, so it must be a bare host with
// no scheme or trailing slash.
std::string muse_host() {
  const char* v = std::getenv(HOST_ENV);
  if (v && *v) return v;
  return DEFAULT_HOST;
}

std::string MUSE_URL() { return "https://" + muse_host() + "/thread/new"; }

// An empty provider removes the shared one, so later _helper calls fall back to the client's own.
// A call that has already taken its copy finishes with the old provider.
void set_helper_provider(HelperProvider p) {
  std::lock_guard<std::mutex> g(g_provider_mu);
  g_provider = std::move(p);
}

// The shared provider wins over the client's own. It is copied in an inner scope so the mutex is
// released before the co_await; a thread mutex must not stay locked across a suspension.
awaitable<std::string> _helper(HelperProvider own) {
  HelperProvider p;
  {
    std::lock_guard<std::mutex> g(g_provider_mu);
    p = g_provider;
  }
  if (!p) p = std::move(own);
  if (!p) throw std::runtime_error("Không tìm thấy page_helper.js");
  auto op = async::offload(std::move(p));
  co_return co_await std::move(op);
}

std::string media_key(const Json& item) {
  const Json& path = field(item, "path");
  const Json& bytes = field(item, "bytes");
  std::string b;
  // Integers are printed in plain decimal, so a size of 120 ends the key with "|120". Floats and
  // values that are not numbers go through show instead.
  if (auto n = as_int(bytes); n && !bytes.is_number_float()) b = std::to_string(*n);
  else b = show(bytes);
  return show(path) + "|" + b;
}

// ---------------------------------------------------------------------------------------
// Client: construction and seams

MuseClient::MuseClient(std::string id, LogFn l)
    : account_id(std::move(id)),
      chrome(std::make_unique<chrome::ChromeInstance>(account_id)),
      log(l ? std::move(l) : LogFn([](const std::string& line) { std::cout << line << std::endl; })),
      saves_(std::make_shared<Saves>()) {
  // Starts set because no refresh is running; refresh_session clears it for the length of its
  // work.
  not_refreshing.set();
}

MuseClient::~MuseClient() = default;

awaitable<void> MuseClient::_browser_start(std::optional<ProxyRecord> p, bool visible) {
  co_await chrome->start(std::move(p), visible);
}

std::optional<int> MuseClient::_browser_port() const { return chrome->port; }

bool MuseClient::_browser_reachable() const { return chrome->reachable(); }

// page_session hands over ownership, so this client must close the session itself. If the attach
// throws, session keeps its earlier value.
awaitable<void> MuseClient::_attach() { session = co_await chrome->page_session(muse_host()); }

bool MuseClient::_session_alive() const { return session && session->alive(); }

// A missing session is reported as CDPError, the same type as a lost connection, so callers such
// as _js and state handle both in one way.
awaitable<Json> MuseClient::_session_send(std::string method, Json params) {
  if (!session) throw CDPError(cdp::NOT_CONNECTED);
  co_return co_await session->send(std::move(method), std::move(params));
}

awaitable<Json> MuseClient::_session_eval(std::string expr, double timeout) {
  if (!session) throw CDPError(cdp::NOT_CONNECTED);
  co_return co_await session->evaluate(std::move(expr), timeout);
}

awaitable<void> MuseClient::_session_close() {
  if (session) co_await session->close();
}

awaitable<void> MuseClient::_set_visible(bool visible) {
  co_await chrome::ChromeInstance::set_visible(session, visible);
}

// An empty vpn_location is passed on as no setting, leaving pick_location to choose from the
// account id. The pair holds the state first and the location second, as open unpacks it.
awaitable<std::pair<std::string, std::string>> MuseClient::_vpn_ensure(int port) {
  std::optional<std::string> setting;
  if (!vpn_location.empty()) setting = vpn_location;
  std::string location = vpn::pick_location(setting, account_id);
  auto op = vpn::ensure(port, log, location);
  co_return co_await std::move(op);
}

MuseClient::PackFn MuseClient::_packer() const { return pack_shared; }

awaitable<void> MuseClient::_browser_stop() { co_await chrome->stop(); }

awaitable<void> MuseClient::_sleep(double seconds) {
  auto d = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  co_await async::sleep_for(d);
}

double MuseClient::_now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------
// Connection and readiness

namespace {

// Whether a Muse address shows a conversation (the views with a message box): "/", "/thread/new"
// or "/thread/<id>".
bool chat_view(const std::string& addr) {
  // Anchoring the host behind "://" keeps a host name inside a path or query from matching by
  // itself. With "/thread/12?x=1" after the host, the path is cut to "/thread/12" and accepted;
  // "/subscriptions" is refused. A longer host leaves a rest such as ".org/thread/1", which is
  // refused too.
  const std::string origin = "://" + muse_host();
  const auto at = addr.find(origin);
  if (at == std::string::npos) return false;
  std::string path = addr.substr(at + origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() || path == "/" || path.rfind("/thread/", 0) == 0;
}

}  // namespace

awaitable<void> MuseClient::_reconnect() {
  if (session) {
    try {
      co_await _session_close();
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
    }
    // Cleared before the checks below, so a failed reconnect leaves no stale session and the next
    // _js call tries again.
    session = nullptr;
  }
  if (!_browser_reachable()) throw CDPError("Chrome của tài khoản đã đóng");
  try {
    co_await _attach();
  } catch (const std::exception& e) {
    // The browser can end between the check above and the attach (its target list then cannot
    // be read at all): that is the closed browser, which a task follows again once the browser is
    // reopened, not a failure of the generation that would send its prompt a second time.
    if (cancelled(e) || dynamic_cast<const CDPError*>(&e) || _browser_reachable()) throw;
    throw CDPError("Chrome của tài khoản đã đóng");
  }
  // Domains are enabled per DevTools session, so each new session needs this again.
  co_await _session_send("Page.enable", Json::object());
}

// Injects the helper before each expression, since a navigation or reload discards window.__zr.
// Only the injection is retried, once and on a new session; expr itself is sent a single time, so
// a call with side effects such as goto is not repeated here.
awaitable<Json> MuseClient::_js(std::string expr, double timeout) {
  if (!_session_alive()) co_await _reconnect();
  bool again = false;
  {
    std::string script = co_await _helper(page_helper);
    try {
      co_await _session_eval(std::move(script), INJECT_TIMEOUT);
    } catch (const CDPError&) {
      // The retry waits until after the handler because co_await is not allowed inside a catch
      // block.
      again = true;
    }
  }
  if (again) {
    co_await _reconnect();
    std::string script = co_await _helper(page_helper);
    co_await _session_eval(std::move(script), INJECT_TIMEOUT);
  }
  co_return co_await _session_eval(std::move(expr), timeout);
}

awaitable<MuseClient*> MuseClient::open(std::optional<ProxyRecord> p, bool visible) {
  // The browser is relaunched for a different proxy, which would leave this session attached to
  // the old one.
  if (p != proxy && session) co_await close();
  proxy = p;
  co_await _browser_start(p, visible);

  std::string vpn_state;
  const auto port = _browser_port();
  // The VPN is used only without a proxy, and once per browser port: vpn_port records the port
  // last handled.
  if (vpn && (!p || p->empty()) && vpn_port != port) {
    std::string fail;
    bool failed = false;
    try {
      auto [st, loc] = co_await _vpn_ensure(port.value_or(0));
      vpn_state = st;
      log("[VPN] Touch VPN đang bật trong Chrome tài khoản (" + loc + ")");
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      failed = true;
      fail = e.what();
    }
    if (failed) log("[VPN] ⚠ Không bật được Touch VPN, chạy tiếp không VPN: " + fail);
    // Recorded after a failure as well, so the VPN is not tried again until the browser's port
    // changes.
    vpn_port = port;
  }

  bool attached = false;
  if (!_session_alive()) {
    co_await _attach();
    co_await _session_send("Page.enable", Json::object());
    attached = true;
  }
  Json href = co_await _session_eval("location.href", -1);
  // A reply that is not a string becomes an empty address, which lacks the host and so leads to a
  // navigation.
  const std::string addr = href.is_string() ? href.get<std::string>() : std::string();
  // A tab found again (after the program or the browser restarted) may have been left on a Muse
  // page without a message box, such as the plan page of a quota reading that was cut short: it
  // would never turn ready there.
  if (addr.find(muse_host()) == std::string::npos || (attached && !chat_view(addr))) {
    Json params = Json::object();
    params["url"] = MUSE_URL();
    co_await _session_send("Page.navigate", std::move(params));
    co_await _sleep(OPEN_SETTLE);
  } else if (vpn_state == "turned_on") {
    // A page that stays in place was loaded before the VPN came on, so it is reloaded to use the
    // new route.
    co_await _session_send("Page.reload", Json::object());
    co_await _sleep(OPEN_SETTLE);
  }
  co_await _set_visible(visible);
  co_return this;
}

// A CDPError becomes an object holding only "error". It has no "connected" field, so wait_ready
// keeps polling through a lost connection instead of failing.
awaitable<Json> MuseClient::state() {
  Json out;
  try {
    out = co_await _js("window.__zr.state()", JS_STATE);
  } catch (const CDPError& e) {
    out = Json::object();
    out["error"] = e.what();
  }
  co_return out;
}

awaitable<Json> MuseClient::wait_ready(double timeout) {
  // Any negative timeout selects the default, which is what callers passing -1 rely on.
  if (timeout < 0) timeout = READY_TIMEOUT;
  const double t0 = _now();
  Json last_probe;  // null: no probe reply yet
  // Since _now counts from the epoch, zero lies far in the past and the first probe is held back
  // only by PROBE_AFTER.
  double last_probe_at = 0;
  while (_now() - t0 < timeout) {
    Json st = co_await state();
    if (field_true(st, "connected") && field_true(st, "hasChat")) co_return st;
    if (field_true(st, "loginPage")) throw NotLoggedIn("Tài khoản chưa đăng nhập Muse");
    const double now = _now();
    if (now - last_probe_at > PROBE_EVERY && now - t0 > PROBE_AFTER) {
      last_probe_at = now;
      last_probe = co_await _js("window.__zr.auth()", JS_AUTH);
      auto http = as_int(field(last_probe, "http"));
      if (http && (*http == 401 || *http == 403)) throw NotLoggedIn("Phiên đăng nhập Muse đã hết");
    }
    co_await _sleep(READY_POLL);
  }
  // On timeout the last probe picks the error: 200 means the account is signed in but Muse is not
  // up, so trying later can help. Any other status, or no probe at all, counts as not signed in.
  auto http = as_int(field(last_probe, "http"));
  if (!last_probe.is_null() && http && *http == 200)
    throw GenerationError("Máy ảo Muse chưa dậy sau " + int_text(timeout) + " giây (trạng thái " +
                          show(field(last_probe, "vm")) + "), thử lại sau");
  throw NotLoggedIn("Tài khoản chưa đăng nhập Muse");
}

awaitable<Json> MuseClient::ensure_ready(std::optional<ProxyRecord> p) {
  // Held until the coroutine ends, so concurrent callers open the browser and wait for readiness
  // one after another.
  auto guard = co_await ready_lock.lock();
  co_await open(std::move(p), false);
  co_return co_await wait_ready(-1);
}

// Drops only the DevTools connection; the browser keeps running until shutdown stops it.
awaitable<void> MuseClient::close() {
  if (session) {
    try {
      co_await _session_close();
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
    }
  }
  session = nullptr;
}

awaitable<void> MuseClient::shutdown() {
  co_await close();
  co_await _browser_stop();
}

// ---------------------------------------------------------------------------------------
// Quota and reload

awaitable<Json> MuseClient::quota() {
  // Shared with refresh_session, so neither moves the page while the other is using it.
  auto guard = co_await send_lock.lock();
  Json q = co_await _js("window.__zr.quota()", JS_QUOTA);
  if (!field_true(q, "needNav")) co_return q;

  // The current path must be read before goto, as it is where the page returns afterwards.
  Json here = co_await _js("window.__zr.path()", JS_DEFAULT);
  std::string back = here.is_string() ? here.get<std::string>() : std::string();
  if (back.empty()) back = "/thread/new";

  Json went = co_await _js("window.__zr.goto('/subscriptions')", JS_DEFAULT);
  if (!(went.is_boolean() && went.get<bool>()))
    throw GenerationError("Không chuyển được sang trang Cài đặt của Muse");

  std::exception_ptr failure;
  Json result;
  try {
    bool found = false;
    for (int i = 0; i < QUOTA_TRIES && !found; ++i) {
      co_await _sleep(QUOTA_PAUSE);
      Json r = co_await _js("window.__zr.quota()", JS_QUOTA);
      if (!field_true(r, "needNav")) {
        result = std::move(r);
        found = true;
      }
    }
    if (!found) throw GenerationError("Trang Cài đặt của Muse không trả về hạn mức");
  } catch (...) {
    // Kept rather than handled here, because the way back has to co_await and a catch block
    // cannot.
    failure = std::current_exception();
  }
  // Cancellation leaves at once, with the tab still on the plan page; open moves such a tab back
  // when it attaches anew.
  if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);

  // The way back runs after every outcome; its own failure replaces the outcome.
  const std::string target = back.rfind("/thread", 0) == 0 ? back : std::string("/thread/new");
  // The path came from the page, so lit encodes it as a literal and a quote in it cannot end the
  // argument early.
  co_await _js("window.__zr.goto(" + lit(Json(target)) + ")", JS_DEFAULT);
  co_await _sleep(BACK_SETTLE);
  co_await _js("window.__zr.resetChat()", JS_DEFAULT);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Reloads Muse on a new session under send_lock. Failure is stored so that the counter and the
// event are updated on every outcome, cancellation included, before it is thrown again.
awaitable<Json> MuseClient::refresh_session() {
  auto guard = co_await send_lock.lock();
  not_refreshing.clear();
  std::exception_ptr failure;
  Json result;
  try {
    if (!_session_alive()) co_await _reconnect();
    Json params = Json::object();
    params["url"] = MUSE_URL();
    co_await _session_send("Page.navigate", std::move(params));
    co_await _sleep(OPEN_SETTLE);
    co_await _reconnect();
    result = co_await wait_ready(-1);
  } catch (...) {
    failure = std::current_exception();
  }
  // Raised before the event is set, so whoever wakes on not_refreshing already sees the new
  // number.
  ++refresh_gen;
  not_refreshing.set();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace zrstudio::engine::muse
