// The Muse client of one account: page connection, readiness, sending, result polling,
// downloads, cancel, quota and page reload — all through the page helper (window.__zr).
//
// What the page answers is never trusted: fields are read by type, handles must be integers,
// values that go back into an expression are re-encoded as JSON literals, and page paths are
// only ever handed back to the page.
#include "zrstudio/engine/muse.h"

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/bundle.h"
#include "zrstudio/engine/vpn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <set>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

namespace zrstudio::engine::muse {

namespace {

using cdp::CDPError;

std::mutex g_provider_mu;
HelperProvider g_provider;

std::string default_provider() {
  auto t = bundle::engine_file("page_helper.js");
  if (!t) throw std::runtime_error("Không tìm thấy page_helper.js");
  return *t;
}

// JSON literal for a value put into a page-helper expression: pure ASCII, so whatever the
// value holds it stays one literal.
std::string lit(const Json& v) { return json_text::spaced(v, true); }

// Truth as the page means it: false, null, 0, "" and empty containers are false.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

const Json& field(const Json& obj, const char* key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

bool field_true(const Json& obj, const char* key) { return truthy(field(obj, key)); }

std::string field_str(const Json& obj, const char* key) {
  const Json& v = field(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A value as text the way a log line shows it: strings as they are, null as "None".
std::string show(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json_text::spaced(v, false);
}

std::optional<long long> as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(LLONG_MAX)) return static_cast<long long>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

double as_number(const Json& v, double dflt) {
  if (v.is_number()) return v.get<double>();
  return dflt;
}

bool cancelled(const std::exception& e) { return async::is_cancellation(e); }

// `size` zero bytes to read a whole file into. Fresh memory is mapped in as it is first
// written, a fault per 4 KiB page, and on a virtual machine those faults cost several times the
// copy itself (about 200 ms for 50 MiB, against 15 ms for the read): the buffer asks for huge
// pages first.
std::string whole_buffer(std::size_t size) {
  std::string s;
  s.reserve(size);
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(s.data());
  const auto b = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto e = (at + size) & ~(HUGE_PAGE - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
  s.resize(size);
  return s;
}

std::string int_text(double v) { return std::to_string(static_cast<long long>(std::trunc(v))); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors, host, helper

const std::vector<std::string> NoMediaReply::HOPELESS = {
    "giới hạn", "hạn mức", "limit", "quota", "budget", "region", "khu vực",
    "not_available", "unavailable", "not available", "không khả dụng", "chưa được hỗ trợ"};

NoMediaReply::NoMediaReply(const std::string& msg, const std::string& last_reply)
    : GenerationError(msg) {
  const std::string low = text::lower(last_reply);
  for (const auto& h : HOPELESS)
    if (low.find(h) != std::string::npos) {
      hopeless = true;
      break;
    }
}

std::string muse_host() {
  const char* v = std::getenv(HOST_ENV);
  if (v && *v) return v;
  return DEFAULT_HOST;
}

std::string MUSE_URL() { return "https://" + muse_host() + "/thread/new"; }

void set_helper_provider(HelperProvider p) {
  std::lock_guard<std::mutex> g(g_provider_mu);
  g_provider = std::move(p);
}

awaitable<std::string> _helper() {
  HelperProvider p;
  {
    std::lock_guard<std::mutex> g(g_provider_mu);
    p = g_provider;
  }
  if (!p) p = default_provider;
  auto op = async::offload(std::move(p));
  co_return co_await std::move(op);
}

std::string media_key(const Json& item) {
  const Json& path = field(item, "path");
  const Json& bytes = field(item, "bytes");
  std::string b;
  if (auto n = as_int(bytes); n && !bytes.is_number_float()) b = std::to_string(*n);
  else b = show(bytes);
  return show(path) + "|" + b;
}

// ---------------------------------------------------------------------------------------
// Client: construction and seams

// Whole-file saves by the browser: the session set up for them and the saves in flight, by the
// name the page gives each one and by the browser's id of its download. Event handlers hold it
// weakly, so a session that outlives its client reaches nothing.
struct SaveEntry {
  explicit SaveEntry(const boost::asio::any_io_executor& ex) : wake(ex) {}
  boost::asio::steady_timer wake;  // cancelled by every event of this save
  std::string guid;
  std::string state;  // "inProgress", "completed", "canceled"
  long long received = 0;
};

struct MuseClient::Saves {
  std::weak_ptr<cdp::CDPSession> session;  // the session whose events are watched
  std::filesystem::path dir;               // where the browser saves while a save is in flight
  bool swept = false;
  long long gen = 0;  // counts sessions: a save counts itself in flight in its session only
  int in_flight = 0;
  long long seq = 0;
  std::map<std::string, std::shared_ptr<SaveEntry>> by_name;
  std::map<std::string, std::string> name_of;  // download id -> name
  // Downloads of someone else (a person using the account's window) that began while a save
  // was in flight and so went into the folder too: id -> the name the browser gave them.
  std::map<std::string, std::string> foreign;

  // A foreign download that completed goes where the browser would have put it.
  void hand_over(const std::string& guid, const std::string& suggested) const {
    namespace fs = std::filesystem;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    const fs::path to_dir = fs::path(home) / "Downloads";
    std::string base = fs::path(suggested).filename().string();
    if (base.empty() || base == "." || base == "..") base = "download";
    std::error_code ec;
    fs::create_directories(to_dir, ec);
    fs::path to = to_dir / base;
    for (int n = 1; fs::exists(to, ec) && n < 1000; ++n)
      to = to_dir / (fs::path(base).stem().string() + " (" + std::to_string(n) + ")" + fs::path(base).extension().string());
    fs::rename(dir / guid, to, ec);
    if (ec && fs::copy_file(dir / guid, to, ec)) fs::remove(dir / guid, ec);
  }
};

MuseClient::MuseClient(std::string id, LogFn l)
    : account_id(std::move(id)),
      chrome(std::make_unique<chrome::ChromeInstance>(account_id)),
      log(l ? std::move(l) : LogFn([](const std::string& line) { std::cout << line << std::endl; })),
      saves_(std::make_shared<Saves>()) {
  not_refreshing.set();
}

MuseClient::~MuseClient() = default;

awaitable<void> MuseClient::_browser_start(std::optional<ProxyRecord> p, bool visible) {
  co_await chrome->start(std::move(p), visible);
}

std::optional<int> MuseClient::_browser_port() const { return chrome->port; }

bool MuseClient::_browser_reachable() const { return chrome->reachable(); }

awaitable<void> MuseClient::_attach() { session = co_await chrome->page_session(muse_host()); }

bool MuseClient::_session_alive() const { return session && session->alive(); }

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

awaitable<std::pair<std::string, std::string>> MuseClient::_vpn_ensure(int port) {
  std::optional<std::string> setting;
  if (!vpn_location.empty()) setting = vpn_location;
  std::string location = vpn::pick_location(setting, account_id);
  auto op = vpn::ensure(port, log, location);
  co_return co_await std::move(op);
}

MuseClient::PackFn MuseClient::_packer() const { return pack_refs; }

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

awaitable<void> MuseClient::_reconnect() {
  if (session) {
    try {
      co_await _session_close();
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
    }
    session = nullptr;
  }
  if (!_browser_reachable()) throw CDPError("Chrome của tài khoản đã đóng");
  co_await _attach();
  co_await _session_send("Page.enable", Json::object());
}

awaitable<Json> MuseClient::_js(std::string expr, double timeout) {
  if (!_session_alive()) co_await _reconnect();
  bool again = false;
  {
    std::string script = co_await _helper();
    try {
      co_await _session_eval(std::move(script), INJECT_TIMEOUT);
    } catch (const CDPError&) {
      again = true;
    }
  }
  if (again) {
    co_await _reconnect();
    std::string script = co_await _helper();
    co_await _session_eval(std::move(script), INJECT_TIMEOUT);
  }
  co_return co_await _session_eval(std::move(expr), timeout);
}

awaitable<MuseClient*> MuseClient::open(std::optional<ProxyRecord> p, bool visible) {
  if (p != proxy && session) co_await close();
  proxy = p;
  co_await _browser_start(p, visible);

  std::string vpn_state;
  const auto port = _browser_port();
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
    vpn_port = port;
  }

  if (!_session_alive()) {
    co_await _attach();
    co_await _session_send("Page.enable", Json::object());
  }
  Json href = co_await _session_eval("location.href", -1);
  const std::string addr = href.is_string() ? href.get<std::string>() : std::string();
  if (addr.find(muse_host()) == std::string::npos) {
    Json params = Json::object();
    params["url"] = MUSE_URL();
    co_await _session_send("Page.navigate", std::move(params));
    co_await _sleep(OPEN_SETTLE);
  } else if (vpn_state == "turned_on") {
    co_await _session_send("Page.reload", Json::object());
    co_await _sleep(OPEN_SETTLE);
  }
  co_await _set_visible(visible);
  co_return this;
}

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
  if (timeout < 0) timeout = READY_TIMEOUT;
  const double t0 = _now();
  Json last_probe;  // null: no probe reply yet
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
  auto http = as_int(field(last_probe, "http"));
  if (!last_probe.is_null() && http && *http == 200)
    throw GenerationError("Máy ảo Muse chưa dậy sau " + int_text(timeout) + " giây (trạng thái " +
                          show(field(last_probe, "vm")) + "), thử lại sau");
  throw NotLoggedIn("Tài khoản chưa đăng nhập Muse");
}

awaitable<Json> MuseClient::ensure_ready(std::optional<ProxyRecord> p) {
  auto guard = co_await ready_lock.lock();
  co_await open(std::move(p), false);
  co_return co_await wait_ready(-1);
}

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
  auto guard = co_await send_lock.lock();
  Json q = co_await _js("window.__zr.quota()", JS_QUOTA);
  if (!field_true(q, "needNav")) co_return q;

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
    failure = std::current_exception();
  }
  if (failure && async::is_cancellation(failure)) std::rethrow_exception(failure);

  // The way back runs after every outcome; its own failure replaces the outcome.
  const std::string target = back.rfind("/thread", 0) == 0 ? back : std::string("/thread/new");
  co_await _js("window.__zr.goto(" + lit(Json(target)) + ")", JS_DEFAULT);
  co_await _sleep(BACK_SETTLE);
  co_await _js("window.__zr.resetChat()", JS_DEFAULT);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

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
  ++refresh_gen;
  not_refreshing.set();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// ---------------------------------------------------------------------------------------
// Sending

bool MuseClient::_transport_failed(const Json& reply) {
  if (!reply.is_object() || reply.empty()) return false;
  if (field_true(reply, "ok")) return false;
  const Json& reason = field(reply, "reason");
  if (!(reason.is_string() && reason.get<std::string>() == "send_failed")) return false;
  const Json& err = field(reply, "error");
  if (!truthy(err)) return true;
  return field_str(err, "kind") == "transport";
}

GenerationError MuseClient::_send_error(const Json& reply, const std::string& what) const {
  if (vpn && reply.is_object() && !reply.empty() && field_str(reply, "reason") == "send_failed") {
    const std::string loc = vpn_location.empty() ? std::string("Best Choice") : vpn_location;
    return GenerationError("Muse không nhận " + what + " khi đang bật Touch VPN (" + loc +
                           ") — tắt VPN hoặc đổi vị trí khác trong Cài đặt rồi chạy lại");
  }
  return GenerationError("Muse không nhận " + what + ": " + json_text::spaced(reply, false));
}

awaitable<Json> MuseClient::_send(std::string text, std::vector<Json> atts,
                                  std::optional<std::string> session_id) {
  Json list = Json::array();
  for (auto& a : atts) list.push_back(std::move(a));
  const std::string expr = "window.__zr.send(" + lit(Json(text)) + ", " + lit(list) + ", " +
                           (session_id ? lit(Json(*session_id)) : std::string("null")) + ")";
  list = Json();
  Json reply;
  {
    auto guard = co_await send_lock.lock();
    reply = co_await _js(expr, JS_SEND);
  }
  if (_transport_failed(reply)) {
    log(std::string("[Muse] Muse không nhận tin (send_failed") + (vpn ? ", đang bật Touch VPN" : "") +
        ") → làm mới phiên rồi gửi lại");
    co_await refresh_session();
    auto guard = co_await send_lock.lock();
    reply = co_await _js(expr, JS_SEND);
  }
  co_return reply;
}

awaitable<std::string> MuseClient::submit(std::string kind, std::string prompt, std::string ratio,
                                          std::vector<TaskRef> refs,
                                          std::optional<std::string> session_id) {
  std::vector<TaskRef> kept;
  for (auto& r : refs) {
    struct stat st {};
    if (::stat(r.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) kept.push_back(std::move(r));
  }
  const std::string msg = build_message(kind, prompt, ratio, kept);
  std::vector<Json> atts;
  std::vector<std::string> notes;
  if (!kept.empty()) {
    // The packing may outlive this coroutine, and the client, when the task is cancelled
    // meanwhile: it owns its own copy of the references and of the packing function.
    auto refs_copy = std::make_shared<const std::vector<TaskRef>>(kept);
    auto pack = _packer();
    auto op = async::offload([pack, refs_copy] { return pack(*refs_copy); });
    auto packed = co_await std::move(op);
    atts = std::move(packed.first);
    notes = std::move(packed.second);
  }
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
    log("[Muse] Tham chiếu quá nặng → đã tự thu nhỏ: " + joined);
  }
  Json reply = co_await _send(msg, std::move(atts), session_id);
  const std::string sid = field_str(reply, "sessionId");
  const bool accepted = reply.is_object() && !reply.empty() && field(reply, "ok").is_boolean() &&
                        field(reply, "ok").get<bool>() && (!sid.empty() || session_id.has_value());
  if (!accepted) throw _send_error(reply);
  co_return sid.empty() ? *session_id : sid;
}

awaitable<void> MuseClient::say(std::string session_id, std::string text) {
  std::vector<Json> no_attachments;
  Json reply = co_await _send(std::move(text), std::move(no_attachments), session_id);
  const bool ok = reply.is_object() && !reply.empty() && field(reply, "ok").is_boolean() &&
                  field(reply, "ok").get<bool>();
  if (!ok) throw _send_error(reply, "câu trả lời");
}

// ---------------------------------------------------------------------------------------
// Results

namespace {

const Json& media_list(const Json& result) {
  const Json& m = field(result, "media");
  if (!m.is_array()) throw GenerationError("Muse trả về kết quả không hợp lệ");
  return m;
}

}  // namespace

awaitable<std::vector<std::string>> MuseClient::media_paths(std::string session_id) {
  Json r = co_await _js("window.__zr.result(" + lit(Json(session_id)) + ")", JS_RESULT);
  std::vector<std::string> keys;
  for (const auto& item : media_list(r)) keys.push_back(media_key(item));
  co_return keys;
}

awaitable<int> MuseClient::deny_approvals(long long since_ms) {
  Json list;
  try {
    list = co_await _js("window.__zr.approvals()", JS_APPROVALS);
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    co_return 0;
  }
  if (!list.is_array()) co_return 0;
  int count = 0;
  for (const auto& p : list) {
    if (!p.is_object()) continue;
    const double at = as_number(field(p, "at"), 0);
    if (at < static_cast<double>(since_ms)) continue;
    const Json& options = field(p, "options");
    if (options.is_array() && !options.empty()) {
      bool has_deny = false;
      for (const auto& o : options)
        if (o.is_string() && o.get<std::string>() == "deny") has_deny = true;
      if (!has_deny) continue;
    }
    const Json& id = field(p, "id");
    if (id.is_null()) continue;
    std::string label = field_str(p, "label");
    if (label.empty()) label = show(id);
    const std::string expr =
        "window.__zr.decide(" + lit(id) + ", 'deny', " + lit(field(p, "rev")) + ")";
    std::string fail;
    bool ok = true;
    try {
      co_await _js(expr, JS_DECIDE);
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      ok = false;
      fail = e.what();
    }
    if (ok) {
      ++count;
      log("[Muse] Tự từ chối yêu cầu \"" + label + "\" (không cần cho việc tạo ảnh/video)");
    } else {
      log("[Muse] ⚠ Không từ chối được yêu cầu phê duyệt \"" + label + "\": " + fail);
    }
  }
  co_return count;
}

awaitable<std::vector<Json>> MuseClient::wait_result(std::string session_id, std::string kind,
                                                     double timeout, ProgressFn on_progress,
                                                     std::optional<std::vector<std::string>> skip_paths,
                                                     bool continuing, std::optional<long long> since_ms) {
  std::set<std::string> skip;
  if (skip_paths) skip.insert(skip_paths->begin(), skip_paths->end());
  bool seen_running = !continuing;
  const double t0 = _now();
  double last_appr = 0;
  std::optional<double> idle_since;
  const std::string sid_lit = lit(Json(session_id));

  for (;;) {
    const double elapsed = _now() - t0;
    if (elapsed > timeout) {
      co_await cancel(session_id);
      throw GenerationError("Quá " + int_text(timeout) + " giây chưa có kết quả");
    }
    co_await not_refreshing.wait();
    const long long gen = refresh_gen;

    Json list, result;
    bool retry = false;
    try {
      list = co_await _js("window.__zr.sessions()", JS_SESSIONS);
      result = co_await _js("window.__zr.result(" + sid_lit + ")", JS_RESULT);
    } catch (const std::exception& e) {
      if (cancelled(e)) throw;
      if (refresh_gen != gen || !not_refreshing.is_set()) retry = true;
      else throw;
    }
    if (retry) {
      co_await _sleep(RELOAD_PAUSE);
      continue;
    }

    if (!list.is_array()) throw GenerationError("Muse trả về danh sách hội thoại không hợp lệ");
    const Json* st = nullptr;
    for (const auto& s : list)
      if (s.is_object() && field(s, "id").is_string() && field_str(s, "id") == session_id) {
        st = &s;
        break;
      }
    const bool running = st && field_str(*st, "status") == "running";

    // One entry per path: the last one carrying it, at the place the path first occurs.
    std::vector<std::string> order;
    std::map<std::string, const Json*> by_path;
    for (const auto& item : media_list(result)) {
      if (!field(item, "path").is_string() || !field(item, "kind").is_string())
        throw GenerationError("Muse trả về kết quả không hợp lệ");
      const std::string p = field_str(item, "path");
      if (!by_path.count(p)) order.push_back(p);
      by_path[p] = &item;
    }
    std::vector<Json> fresh;
    for (const auto& p : order) {
      const Json& item = *by_path[p];
      if (skip.count(media_key(item)) || skip.count(p)) continue;
      fresh.push_back(item);
    }
    std::vector<Json> wanted;
    for (const auto& f : fresh)
      if (field_str(f, "kind") == kind) wanted.push_back(f);
    if (kind != "video" && wanted.empty()) wanted = fresh;

    if (running) {
      seen_running = true;
      if (since_ms && *since_ms != 0 && _now() - last_appr >= APPROVAL_SPACING) {
        last_appr = _now();
        co_await deny_approvals(*since_ms);
      }
    }
    const bool done = st && !running && (seen_running || !wanted.empty() || elapsed > CONTINUE_GRACE);
    if (done && !wanted.empty()) co_return wanted;
    if (done) {
      if (!idle_since) idle_since = _now();
    } else {
      idle_since.reset();
    }
    if (done && _now() - *idle_since >= IDLE_OK) {
      const Json& texts = field(result, "texts");
      std::string joined, last;
      if (texts.is_array()) {
        for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? " | " : "") + show(texts[i]);
        if (!texts.empty()) last = show(texts.back());
      }
      std::string reply = text::last_chars(joined, 300);
      if (reply.empty()) reply = "không có nội dung";
      throw NoMediaReply("Muse trả lời nhưng không có file: " + reply, last);
    }
    if (on_progress) {
      const double expect = kind == "image" ? 25.0 : 70.0;
      const int pct = std::min(90, 20 + static_cast<int>(std::trunc(70.0 * elapsed / expect)));
      on_progress(pct);
    }
    co_await _sleep(POLL_PAUSE);
  }
}

std::filesystem::path MuseClient::save_dir() const {
  std::error_code ec;
  auto dir = std::filesystem::absolute(chrome->dir, ec);
  return (ec ? chrome->dir : dir) / "zr-saves";
}

awaitable<void> MuseClient::_save_setup() {
  namespace fs = std::filesystem;
  auto S = saves_;
  S->dir = save_dir();
  if (S->session.lock() != session) {
    S->session = session;
    ++S->gen;
    // Saves of a former session get no more events: they end at their time limits. Its folder
    // setting went with it.
    S->in_flight = 0;
    S->name_of.clear();
    S->foreign.clear();
    std::weak_ptr<Saves> weak = S;
    session->on("Browser.downloadWillBegin", [weak](const Json& p) {
      auto S = weak.lock();
      const std::string guid = field_str(p, "guid");
      if (!S || guid.empty()) return;
      auto it = S->by_name.find(field_str(p, "suggestedFilename"));
      if (it == S->by_name.end() || !it->second->guid.empty()) {
        S->foreign[guid] = field_str(p, "suggestedFilename");
        return;
      }
      it->second->guid = guid;
      it->second->state = "inProgress";
      S->name_of[guid] = it->first;
      it->second->wake.cancel();
    });
    session->on("Browser.downloadProgress", [weak](const Json& p) {
      auto S = weak.lock();
      if (!S) return;
      const std::string guid = field_str(p, "guid");
      const std::string state = field_str(p, "state");
      if (auto f = S->foreign.find(guid); f != S->foreign.end()) {
        if (state == "completed") S->hand_over(guid, f->second);
        if (state != "inProgress") S->foreign.erase(f);
        return;
      }
      auto n = S->name_of.find(guid);
      if (n == S->name_of.end()) return;
      auto it = S->by_name.find(n->second);
      if (it == S->by_name.end()) return;
      it->second->state = state;
      if (auto r = as_int(field(p, "receivedBytes"))) it->second->received = *r;
      it->second->wake.cancel();
    });
  }
  std::error_code ec;
  fs::create_directories(S->dir, ec);
  if (ec) throw std::runtime_error("cannot make " + S->dir.string() + ": " + ec.message());
  if (!S->swept) {
    // Left by a run that ended mid-save: old enough that no save of now can own it.
    S->swept = true;
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::directory_iterator(S->dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && it->last_write_time(e2) < old) fs::remove(it->path(), e2);
    }
  }
  // The browser saves every download into the folder only while saves are in flight; the
  // last one to end gives the browser its own way back.
  if (S->in_flight++ > 0) co_return;
  Json params = Json::object();
  params["behavior"] = "allowAndName";
  params["downloadPath"] = S->dir.string();
  params["eventsEnabled"] = true;
  std::exception_ptr failure;
  try {
    auto op = session->send("Browser.setDownloadBehavior", std::move(params), JS_RAW_CLOSE);
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    --S->in_flight;
    std::rethrow_exception(failure);
  }
}

namespace {

// A closing word to the browser after a save: awaited with its failure ignored, or left to run on
// its own when the save was cancelled, so a cancelled caller does not wait for the browser.
awaitable<void> tell_browser(const boost::asio::any_io_executor& ex, awaitable<Json> op, bool cancelled) {
  if (cancelled) {
    async::spawn_detached(ex, std::move(op), "a closing word to the browser");
    co_return;
  }
  try {
    co_await std::move(op);
  } catch (const std::exception&) {
  }
}

}  // namespace

awaitable<std::optional<std::string>> MuseClient::_save_whole(std::string handle, long long size) {
  namespace fs = std::filesystem;
  auto S = saves_;
  auto ses = session;
  auto ex = co_await boost::asio::this_coro::executor;
  const fs::path dir = save_dir();
  const std::string name = "zr-" + std::to_string(++S->seq) + ".bin";
  auto e = std::make_shared<SaveEntry>(ex);
  std::optional<std::string> out;
  std::exception_ptr failure;
  long long counted_in = 0;  // the session generation the save was counted in flight in
  try {
    co_await _save_setup();
    counted_in = S->gen;
    S->by_name[name] = e;
    Json params = Json::object();
    params["expression"] = "window.__zr.rawSave(" + handle + ", " + lit(Json(name)) + ")";
    params["returnByValue"] = true;
    params["userGesture"] = true;
    auto op = ses->send("Runtime.evaluate", std::move(params), JS_RAW_CLOSE);
    Json r = co_await std::move(op);
    if (field(r, "exceptionDetails").is_object()) throw std::runtime_error("the page refused the save");
    // Waits for the next event of this save, a second at most, until `limit`; false when the
    // limit passed. A lost connection brings no more events: it ends the save at once.
    auto wait_event = [&](std::chrono::steady_clock::time_point limit) -> awaitable<bool> {
      e->wake.expires_at(std::min(limit, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
      boost::system::error_code ec;
      co_await e->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) async::throw_cancelled();
      if (!ses->alive()) throw std::runtime_error("the browser connection was lost");
      co_return std::chrono::steady_clock::now() < limit;
    };
    auto secs = [](double s) {
      return std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
    };
    auto limit = secs(SAVE_BEGIN_TIMEOUT);
    while (e->guid.empty()) {
      auto w = wait_event(limit);
      if (!co_await std::move(w)) throw std::runtime_error("the browser did not begin the save");
    }
    long long seen = e->received;
    limit = secs(SAVE_IDLE_TIMEOUT);
    while (e->state == "inProgress") {
      auto w = wait_event(limit);
      const bool in_time = co_await std::move(w);
      if (e->received != seen) {
        seen = e->received;
        limit = secs(SAVE_IDLE_TIMEOUT);
      } else if (!in_time) {
        throw std::runtime_error("the save stalled");
      }
    }
    if (e->state != "completed") throw std::runtime_error("the save ended " + e->state);
    const fs::path file = dir / e->guid;
    auto read = async::offload([file, size]() -> std::string {
      std::error_code ec;
      const auto n = fs::file_size(file, ec);
      if (ec || static_cast<long long>(n) != size)
        throw std::runtime_error("the saved file has " + (ec ? ec.message() : std::to_string(n) + " bytes"));
      std::string data = whole_buffer(static_cast<std::size_t>(size));
      std::FILE* f = std::fopen(file.c_str(), "rb");
      if (!f) throw std::runtime_error("cannot read the saved file");
      const std::size_t got = std::fread(data.data(), 1, data.size(), f);
      const bool more = std::fgetc(f) != EOF;
      std::fclose(f);
      if (got != data.size() || more) throw std::runtime_error("the saved file changed while read");
      return data;
    });
    out = co_await std::move(read);
  } catch (...) {
    failure = std::current_exception();
  }
  S->by_name.erase(name);
  if (!e->guid.empty()) S->name_of.erase(e->guid);
  // A save that did not complete is cancelled for good: an interrupted one would otherwise be
  // resumed by the browser and written into the folder again. The browser stops writing before
  // the file is removed below; a cancelled caller does not wait for that.
  const bool cancelled = failure && async::is_cancellation(failure);
  const bool unfinished = !e->guid.empty() && e->state != "completed";
  if (unfinished && ses && ses->alive()) {
    Json p = Json::object();
    p["guid"] = e->guid;
    co_await tell_browser(ex, ses->send("Browser.cancelDownload", std::move(p), JS_RAW_CLOSE), cancelled);
  }
  if (!e->guid.empty()) {
    std::error_code ec;
    fs::remove(dir / e->guid, ec);
    fs::remove(dir / (e->guid + ".crdownload"), ec);
  }
  if (counted_in && counted_in == S->gen && --S->in_flight == 0 && ses && ses->alive()) {
    Json p = Json::object();
    p["behavior"] = "default";
    co_await tell_browser(ex, ses->send("Browser.setDownloadBehavior", std::move(p), JS_RAW_CLOSE), cancelled);
  }
  if (failure) {
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    std::string why = "?";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& x) {
      why = x.what();
    } catch (...) {
    }
    log("[Muse] Trình duyệt không lưu được file (" + why + ") → tải từng phần");
    co_return std::nullopt;
  }
  co_return out;
}

awaitable<std::string> MuseClient::download(std::string path) {
  Json h = co_await _js("window.__zr.rawOpen(" + lit(Json(path)) + ")", JS_RAW_OPEN);
  // The handle goes back into expressions as a bare number: nothing else is accepted.
  const Json& hid = field(h, "id");
  if (!(hid.is_number_integer() || hid.is_number_unsigned()))
    throw GenerationError("Muse trả về mã file không hợp lệ");
  const auto hnum = as_int(hid);
  if (!hnum) throw GenerationError("Muse trả về mã file không hợp lệ");
  const std::string handle = std::to_string(*hnum);
  const auto size_v = as_int(field(h, "size"));

  std::string buf;
  std::exception_ptr failure;
  try {
    if (!size_v || *size_v < 0) throw GenerationError("Muse trả về kích thước file không hợp lệ");
    const long long size = *size_v;
    // The browser's own save first: the slices below carry every byte through DevTools as
    // Base64 text, which the browser hands over at a few megabytes a second. Only a connected
    // session brings the save's events.
    if (SAVE_WHOLE && size > 0 && session && session->alive()) {
      auto save = _save_whole(handle, size);
      if (auto whole = co_await std::move(save)) buf = std::move(*whole);
    }
    for (long long off = static_cast<long long>(buf.size()); off < size; off += SLICE) {
      std::string expr =
          "window.__zr.rawSlice(" + handle + ", " + std::to_string(off) + ", " + std::to_string(SLICE) + ")";
      // The helper holding the handle was installed by rawOpen in this page: while the session
      // lasts a slice is asked for straight away, without evaluating the whole script again
      // (a page that lost the helper has lost the handle too, and the slice fails either way).
      // A session that has gone takes the full path, which reconnects and installs the helper.
      Json part;
      if (_session_alive()) {
        auto op = _session_eval(std::move(expr), JS_RAW_SLICE);
        part = co_await std::move(op);
      } else {
        auto op = _js(std::move(expr), JS_RAW_SLICE);
        part = co_await std::move(op);
      }
      if (!part.is_string()) throw GenerationError("Tải file bị thiếu dữ liệu");
      const std::string& b64 = part.get_ref<const std::string&>();
      // The size is only the page's word: a page that has nothing more to give before reaching
      // it ends the download now instead of being asked size/slice more times.
      if (b64.empty()) throw GenerationError("Tải file bị thiếu dữ liệu");
      const std::size_t at = buf.size();
      const std::size_t need = at + b64.size() / 4 * 3;
      if (need > buf.capacity()) {
        // Memory follows the bytes received: the buffer grows by doubling, never past the size
        // announced (plus the last slice's decoding slack), so a true size costs no extra copy
        // at the end and a false one reserves nothing it did not receive.
        const std::size_t cap = static_cast<std::size_t>(size) + 4;
        buf.reserve(std::max(need, std::min(cap, buf.capacity() * 2)));
      }
      buf.resize(need);
      std::size_t n = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data() + at), buf.size() - at,
                            b64.data(), b64.size(), nullptr, &n, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) != 0) {
        buf.resize(at);
        throw GenerationError("Tải file bị thiếu dữ liệu");
      }
      buf.resize(at + n);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The handle is closed however the read ended, a cancellation included.
  if (failure && async::is_cancellation(failure)) co_await async::shield();
  co_await _js("window.__zr.rawClose(" + handle + ")", JS_RAW_CLOSE);
  if (failure) std::rethrow_exception(failure);
  if (static_cast<long long>(buf.size()) != *size_v) throw GenerationError("Tải file bị thiếu dữ liệu");
  co_return std::move(buf);
}

awaitable<Json> MuseClient::cancel(std::string session_id) {
  Json out;
  try {
    out = co_await _js("window.__zr.cancel(" + lit(Json(session_id)) + ")", JS_CANCEL);
  } catch (const std::exception& e) {
    if (cancelled(e)) throw;
    out = e.what();
  }
  co_return out;
}

}  // namespace zrstudio::engine::muse
