/*
 * Keeps a running count of produced files in one table row per local day and posts those rows to a
 * server from a background coroutine. Counting and sending meet only in that table: record() adds
 * to today's row and then sets the event loop() waits on, and loop() has a pool thread run
 * send_now(), which reads the rows back. The table has to exist first, so init() runs before
 * anything is counted or reported. A count made while no sender is registered stays in its row for
 * a later report.
 */
#include "zrstudio/update/stats.h"

#include <sodium.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "zrstudio/base/async.h"
#include "zrstudio/base/hash.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/install.h"

namespace zrstudio::stats {

namespace {

constexpr const char* DEFAULT_REPORT_URL = "https://tarvo.example/api/tarvo_report.php";
constexpr int REPORT_DAYS_BACK = 30;
constexpr double BACKFILL_SPAN_S = 2592000.0;  // 30 days of 86400 s, rolling

// The sender's wake-up event and the executor it belongs to; set only through that executor.
struct Wake {
  async::AsyncEvent event;
  boost::asio::any_io_executor ex;
};
std::mutex wake_mu;
std::shared_ptr<Wake> g_wake;

// Hands out a shared pointer, so the event stays alive for a caller even if g_wake is replaced or
// reset meanwhile.
std::shared_ptr<Wake> wake() {
  std::lock_guard lk(wake_mu);
  return g_wake;
}

std::string format_day(const std::tm& tm) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace

const std::string& REPORT_URL() {
  static const std::string url = update::from_env("TARVO_STATS_URL", DEFAULT_REPORT_URL);
  return url;
}

bool ACTIVE() {
  static const bool active = [] {
    if (update::build().packaged) return true;
    const char* v = std::getenv("TARVO_STATS_DEV");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return active;
}

bool enabled() { return ACTIVE() && db::get_setting("stats_enabled") != "0"; }

std::string install_id() {
  std::string id = db::get_setting("install_id");
  if (id.size() == 32) return id;
  // A random (version 4) UUID written as 32 hex digits without hyphens.
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // These two masks set the UUID's version and variant bits and leave the rest random: 0xAB in
  // byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  id = hash::to_hex(b, sizeof b);
  db::set_setting("install_id", id);
  return id;
}

std::string local_day(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return format_day(tm);
}

std::string local_day_before(std::time_t t, int days) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // Calendar arithmetic at noon, so a daylight-saving change cannot move the date.
  tm.tm_mday -= days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // mktime normalises the out-of-range day: 5 March less 30 gives day -25, which is 3 February in
  // a common year.
  std::time_t back = std::mktime(&tm);
  std::tm out{};
  localtime_r(&back, &out);
  return format_day(out);
}

void _add(const std::string& day, const std::string& kind, std::int64_t n) {
  // The column name is one of two literals, so joining it into the SQL is sound; `kind` itself
  // never enters the text.
  const std::string col = kind == "image" ? "images" : "videos";
  db::x("INSERT INTO stats_daily(day, " + col + ") VALUES(?, ?) ON CONFLICT(day) DO UPDATE SET " +
            col + " = " + col + " + excluded." + col,
        {day, n});
}

void init() {
  db::x(CREATE_SQL);
  // _add() accumulates, so a second backfill would count the same tasks twice.
  if (db::get_setting("stats_backfilled") == "1") return;
  const double since = static_cast<double>(std::time(nullptr)) - BACKFILL_SPAN_S;
  auto rows = db::q(
      "SELECT kind, outputs, updated_at FROM tasks WHERE status='done' AND origin='muse' AND "
      "updated_at>=?",
      {since});
  for (const auto& r : rows) {
    std::int64_t n = 0;
    const auto& out = r["outputs"];
    if (out.is_string() && !out.get<std::string>().empty()) {
      auto v = json_text::try_parse(out.get<std::string>());
      // One array element is one file: ["a.png","b.png"] counts 2, while unreadable text or a
      // non-array leaves 0 and the task is skipped.
      if (!v.is_discarded() && v.is_array()) n = static_cast<std::int64_t>(v.size());
    }
    if (n == 0) continue;
    double at = r["updated_at"].is_number() ? r["updated_at"].get<double>() : 0.0;
    std::string kind = r["kind"].is_string() ? r["kind"].get<std::string>() : "";
    _add(local_day(static_cast<std::time_t>(at)), kind, n);
  }
  db::set_setting("stats_backfilled", "1");
}

void record(const std::string& kind, std::int64_t n) {
  if (n <= 0) return;
  _add(local_day(std::time(nullptr)), kind, n);
  // The row is written before the event is set, so a woken sender finds the new count in the
  // table. Posting keeps the event on its own executor, whatever thread calls this.
  if (auto w = wake()) boost::asio::post(w->ex, [w] { w->event.set(); });
}

ojson _payload() {
  const std::time_t now = std::time(nullptr);
  // Zero-padded dates sort as text in calendar order, so >= works on the strings. On 31 March the
  // bound is 1 March; days without a row are simply absent.
  auto rows = db::q("SELECT * FROM stats_daily WHERE day >= ? ORDER BY day",
                    {local_day_before(now, REPORT_DAYS_BACK)});
  ojson days = ojson::array();
  for (const auto& r : rows) {
    ojson d = ojson::object();
    d["d"] = r["day"];
    d["img"] = r["images"];
    d["vid"] = r["videos"];
    days.push_back(std::move(d));
  }
  ojson p = ojson::object();
  p["install"] = install_id();
  p["version"] = paths::VERSION;
  p["days"] = std::move(days);
  return p;
}

std::string report_body() { return json_text::spaced(_payload(), /*ascii=*/true); }

ojson send_now() {
  http_client::Request req;
  req.method = "POST";
  req.url = REPORT_URL();
  req.body = report_body();
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", update::user_agent()}};
  req.limits.connect = SEND_LIMIT;
  req.limits.idle = SEND_LIMIT;
  req.limits.total = SEND_TOTAL;
  // The reply is only read to tell success: a few bytes of JSON. A larger one is a fault of the
  // server and is not read on.
  req.max_body = 64 * 1024;
  auto resp = http_client::request(req);
  if (!resp.ok())
    throw std::runtime_error("report refused with HTTP status " + std::to_string(resp.status));
  // The JSON reader refuses text that is not UTF-8.
  return json_text::parse(resp.body);
}

boost::asio::awaitable<void> loop() {
  auto w = std::make_shared<Wake>();
  w->ex = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lk(wake_mu);
    g_wake = w;
  }
  co_await async::sleep_for(async::scaled(FIRST_WAIT));
  for (;;) {
    // Reset on every pass, so one failure shortens only the wait that follows it.
    auto wait = PASS_WAIT;
    try {
      if (enabled()) {
        // A slow counting server holds a thread of the outside calls' pool, not the default one.
        auto op = async::offload(async::outside_pool(), [] { return send_now(); });
        co_await std::move(op);
      }
    } catch (const std::exception& e) {
      // A server shutdown ends the sender; any other failure only brings the next pass closer.
      if (async::is_cancellation(e)) throw;
      wait = RETRY_WAIT;
    }
    bool woken = true;
    try {
      auto op = async::with_timeout(w->event.wait(), async::scaled(wait));
      co_await std::move(op);
    } catch (const async::TimeoutError&) {
      woken = false;
    }
    if (woken) co_await async::sleep_for(async::scaled(GATHER_WAIT));
    // Cleared after the gathering pause and before the next pass reads the table: finishes during
    // the pause share one report, and one arriving while that report is being sent sets the event
    // again.
    w->event.clear();
  }
}

void _reset_for_tests() {
  std::lock_guard lk(wake_mu);
  g_wake.reset();
}

}  // namespace zrstudio::stats
