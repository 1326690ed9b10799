// The activity log: entries written now or handed over to be stored later, trimmed to the newest.
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zrstudio/db.h"
#include "zrstudio/db_internal.h"

namespace zrstudio::db {

using namespace detail;

namespace {

// Activity-log entries handed over by log_soon() and not stored yet, each with the time of its
// hand-over. Taken only while g_lock is held (the store's lock first, then this one), except by
// log_soon(), which takes this one alone.
struct LogBacklog {
  std::mutex mu;
  std::vector<std::pair<double, std::string>> entries;
};
LogBacklog g_backlog;

// Keeps the newest LOG_KEEP entries; g_lock held.
void trim_log_locked() { x("DELETE FROM logs WHERE id <= (SELECT MAX(id) FROM logs) - ?", {LOG_KEEP}); }

}  // namespace

namespace detail {

void store_backlog_locked() {
  std::vector<std::pair<double, std::string>> batch;
  {
    std::lock_guard lk(g_backlog.mu);
    batch.swap(g_backlog.entries);
  }
  if (batch.empty()) return;
  require_open();
  // A savepoint, so that it also works inside a transaction of the caller's.
  exec_script("SAVEPOINT zr_log_backlog");
  try {
    for (auto& [t, text] : batch) x("INSERT INTO logs(t, text) VALUES(?, ?)", {t, std::move(text)});
    trim_log_locked();
    exec_script("RELEASE zr_log_backlog");
  } catch (...) {
    sqlite3_exec(g.conn, "ROLLBACK TO zr_log_backlog; RELEASE zr_log_backlog", nullptr, nullptr, nullptr);
    throw;
  }
}


}  // namespace detail


void log(std::string_view text) {
  std::lock_guard lk(g_lock);
  store_backlog_locked();
  x("INSERT INTO logs(t, text) VALUES(?, ?)", {now(), std::string(text)});
  trim_log_locked();
}

void log_soon(std::vector<std::string> texts) {
  const double t = now();
  std::lock_guard lk(g_backlog.mu);
  for (auto& text : texts) g_backlog.entries.emplace_back(t, std::move(text));
}

void store_pending_logs() {
  std::lock_guard lk(g_lock);
  store_backlog_locked();
}

void clear_logs() {
  std::lock_guard lk(g_lock);
  // Entries handed over before the clear belong to what is cleared; stored and removed with it
  // rather than showing up after it.
  store_backlog_locked();
  x("DELETE FROM logs");
}

Rows logs_since(std::int64_t since_id, std::int64_t limit) {
  std::lock_guard lk(g_lock);
  try {
    store_backlog_locked();
  } catch (const std::exception& e) {
    // A reader still gets what is stored.
    lg()->warn("activity log entries lost: {}", e.what());
  }
  return q("SELECT id, t, text FROM logs WHERE id > ? ORDER BY id LIMIT ?", {since_id, limit});
}

}  // namespace zrstudio::db
