/*
 * Reaches an account's Muse page through the task runner's client and turns failures there into
 * refusals with the user's text. A page call enters at `_js`, which awaits `_client`; that looks
 * up the account, borrows the runner's client and runs a readiness pass unless a recent one still
 * counts. Readiness and last-send times come from one replaceable clock.
 */
#include "zrstudio/allmedia/bridge.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "zrstudio/api/app.h"
#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::allmedia {

namespace fs = std::filesystem;

double now() {
  if (clock) return clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void note_send(const std::string& account_id) {
  // Fractions of a millisecond are cut off: 12.3456 s is stored as 12345.
  _last_send[account_id] = static_cast<std::int64_t>(now() * 1000.0);
}

std::string CACHE() { return (paths::DATA() / "media_cache").string(); }

void init() {
  std::error_code ec;
  fs::create_directories(CACHE(), ec);
  if (ec && !fs::is_directory(CACHE())) throw std::runtime_error("cannot create " + CACHE() + ": " + ec.message());
}

Json ok(const Json& named) {
  Json out = Json::object();
  out["ok"] = true;
  // Anything but an object is ignored, so an array or null yields just {"ok": true}.
  if (named.is_object())
    for (auto it = named.begin(); it != named.end(); ++it) out[it.key()] = it.value();
  return out;
}

Json _account(const std::string& account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) throw Refused(Refusal::Reason::missing, "Không có tài khoản này");
  return *row;
}

namespace {

// The text a failure shows after All Media's prefixes. A call that got no answer in time has
// no text of its own.
std::string error_text(const std::exception& e) {
  if (dynamic_cast<const async::TimeoutError*>(&e)) return "";
  return e.what();
}

}  // namespace

awaitable<ClientHandle> _client(std::string account_id) {
  const Json acc = _account(account_id);
  worker::ClientPtr owner = worker::runner().client(account_id);
  engine::muse::MuseClient* mc = owner->muse();
  if (!mc) throw std::runtime_error("account " + account_id + " has no Muse engine client");

  auto it = _ready.find(account_id);
  const double last = it == _ready.end() ? 0.0 : it->second;
  // A pass finished at 1000 s counts up to and including 1120 s. An account without an entry has
  // `last` 0.0, which the system clock puts far outside the window.
  if (now() - last <= READY_WINDOW && mc->session && mc->session_alive()) co_return ClientHandle(owner, mc);

  std::string failure;
  try {
    auto pass = owner->ensure_ready(worker::proxy_of(acc));
    co_await std::move(pass);
  } catch (const std::exception& e) {
    // Cancellation must pass through unchanged, or a cancelled request would be reported as Muse
    // failing to open.
    if (async::is_cancellation(e)) throw;
    failure = error_text(e);
    std::string name = acc.contains("name") && acc["name"].is_string() ? acc["name"].get<std::string>() : "";
    throw Refused(Refusal::Reason::invalid, "Không mở được Muse của " + name + ": " + failure);
  }
  // Stamped after the await, so the window starts when the pass ends; a failed pass leaves the old
  // entry untouched.
  _ready[account_id] = now();
  co_return ClientHandle(owner, mc);
}

awaitable<Json> _js(std::string account_id, std::string expr, double timeout) {
  // Awaited outside the try, so a refusal from `_client` keeps its own text instead of gaining the
  // "Muse lỗi: " prefix.
  ClientHandle c = co_await _client(account_id);
  try {
    auto call = c->_js(std::move(expr), timeout);
    co_return co_await std::move(call);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    throw Refused(Refusal::Reason::invalid, "Muse lỗi: " + error_text(e));
  }
}

// The result includes its surrounding quotes, so callers insert it bare: a"b becomes "a\"b".
std::string _q(const std::string& s) {
  // Request text is valid UTF-8 once read from JSON; a stray byte from a decoded query is
  // replaced rather than failing the whole request.
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zrstudio::allmedia
