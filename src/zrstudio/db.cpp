// The store's file: its schema and column additions, opening (with the repairs of every opening)
// and the store's lock.
#include "zrstudio/db.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <set>

#include "zrstudio/db_internal.h"
#include "zrstudio/paths.h"

namespace zrstudio::db {

using namespace detail;
namespace fs = std::filesystem;

const char* const SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,                   -- image | video
    prompt TEXT NOT NULL,
    ratio TEXT NOT NULL,                  -- 9:16 | 16:9 | 1:1
    refs TEXT NOT NULL DEFAULT '[]',      -- json: đường dẫn ảnh tham chiếu trên máy
    status TEXT NOT NULL,                 -- idle | queued | running | done | error | stopped
    progress INTEGER NOT NULL DEFAULT 0,
    message TEXT NOT NULL DEFAULT '',
    account_id TEXT,
    session_id TEXT,                      -- side chat bên Muse
    outputs TEXT NOT NULL DEFAULT '[]',   -- json: file kết quả (đường dẫn tương đối thư mục output)
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_tasks_project ON tasks(project_id, seq);
CREATE INDEX IF NOT EXISTS ix_tasks_status ON tasks(status);

CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    seq INTEGER NOT NULL,
    name TEXT NOT NULL,
    email TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    image_threads INTEGER NOT NULL DEFAULT 2,
    video_threads INTEGER NOT NULL DEFAULT 2,
    proxy_id TEXT,
    status TEXT NOT NULL DEFAULT 'unknown', -- unknown | ok | logged_out | error | checking
    status_msg TEXT NOT NULL DEFAULT '',
    checked_at REAL,
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS proxies (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL DEFAULT '',
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT NOT NULL DEFAULT '',
    password TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    ping_ms INTEGER,
    ip TEXT NOT NULL DEFAULT '',
    country TEXT NOT NULL DEFAULT '',
    checked_at REAL,
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS characters (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    images TEXT NOT NULL DEFAULT '[]',    -- json: đường dẫn ảnh trong data/characters
    created_at REAL NOT NULL
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    t REAL NOT NULL,
    text TEXT NOT NULL
);
)SQL";

const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> MIGRATE = {
    {"tasks",
     {{"origin", "TEXT NOT NULL DEFAULT 'muse'"},
      {"cont_session", "TEXT"},
      {"cont_skip", "TEXT"},
      {"parent_seq", "INTEGER"},
      {"last_session", "TEXT"},
      {"last_account", "TEXT"},
      {"out_no", "INTEGER"}}},
    {"accounts",
     {{"quota_pct", "INTEGER"},
      {"quota_reset", "REAL"},
      {"quota_status", "TEXT NOT NULL DEFAULT ''"},
      {"quota_tier", "TEXT NOT NULL DEFAULT ''"},
      {"quota_label", "TEXT NOT NULL DEFAULT ''"},
      {"topup_pct", "INTEGER"},
      {"topup_label", "TEXT NOT NULL DEFAULT ''"},
      {"quota_checked_at", "REAL"}}},
    // A task's wait outlives a restart: when the wait for its results began (its send, or the
    // answer to Muse's question), so its time limit keeps counting from then; and the result
    // files already saved, each recorded as it lands ([{"key": Muse's identity of the file,
    // "path": where it was saved}]), so a resumed task keeps them and fetches only the rest.
    {"tasks", {{"wait_since", "REAL"}, {"saved_files", "TEXT"}}},
    // A send to Muse under way: when it began (seconds since the epoch) and from which account.
    // Set just before a prompt goes out and cleared once its conversation is recorded, so a task
    // found with it after a kill looks for its conversation at Muse before sending again.
    {"tasks",
     {{"send_at", "REAL"},
      {"send_account", "TEXT"}}},
};

namespace {

// Protected values begin with the marker "enc1:" (Secrets::MARKER); the connection's triggers
// leave them alone.
constexpr const char* PROTECT_TRIGGERS = R"SQL(
CREATE TEMP TRIGGER IF NOT EXISTS zr_proxies_protect_ins AFTER INSERT ON proxies
WHEN NEW.password <> '' AND substr(NEW.password, 1, 5) <> 'enc1:'
BEGIN UPDATE proxies SET password = zr_protect(NEW.password) WHERE rowid = NEW.rowid; END;
CREATE TEMP TRIGGER IF NOT EXISTS zr_proxies_protect_upd AFTER UPDATE OF password ON proxies
WHEN NEW.password <> '' AND substr(NEW.password, 1, 5) <> 'enc1:'
BEGIN UPDATE proxies SET password = zr_protect(NEW.password) WHERE rowid = NEW.rowid; END;
)SQL";

// Writes to the accounts and settings tables mark the connection, so that accounts_version()
// moves once they are committed. DELETE triggers also keep "DELETE FROM t" row by row, so no
// deletion goes unseen.
constexpr const char* WATCH_TRIGGERS = R"SQL(
CREATE TEMP TRIGGER IF NOT EXISTS zr_accounts_watch_ins AFTER INSERT ON accounts BEGIN SELECT zr_touch(); END;
CREATE TEMP TRIGGER IF NOT EXISTS zr_accounts_watch_upd AFTER UPDATE ON accounts BEGIN SELECT zr_touch(); END;
CREATE TEMP TRIGGER IF NOT EXISTS zr_accounts_watch_del AFTER DELETE ON accounts BEGIN SELECT zr_touch(); END;
CREATE TEMP TRIGGER IF NOT EXISTS zr_settings_watch_ins AFTER INSERT ON settings BEGIN SELECT zr_touch(); END;
CREATE TEMP TRIGGER IF NOT EXISTS zr_settings_watch_upd AFTER UPDATE ON settings BEGIN SELECT zr_touch(); END;
CREATE TEMP TRIGGER IF NOT EXISTS zr_settings_watch_del AFTER DELETE ON settings BEGIN SELECT zr_touch(); END;
)SQL";

// The dispatch pass reads the queue of each thread group (images; videos and remixes) in
// dealing order, and only as far as that group has free slots; the video numbering before it
// looks only at the queued videos that have no number yet. Each index holds just those rows, so
// a long queue of one group costs the other nothing. The single queue index of older files is
// replaced by the two group indexes.
constexpr const char* QUEUE_INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS ix_tasks_queued_image ON tasks(project_id, seq)
WHERE status='queued' AND origin='muse' AND kind='image';
CREATE INDEX IF NOT EXISTS ix_tasks_queued_video ON tasks(project_id, seq)
WHERE status='queued' AND origin='muse' AND kind<>'image';
CREATE INDEX IF NOT EXISTS ix_tasks_unnumbered ON tasks(project_id, seq)
WHERE status='queued' AND kind IN ('video','remix') AND origin='muse' AND out_no IS NULL;
DROP INDEX IF EXISTS ix_tasks_queued;
)SQL";

// accounts_version(): moved by commits that wrote a watched table, by other programs' commits and
// by every opening of the store.
std::atomic<std::uint64_t> g_accounts_version{1};

// Lock hold timing (watch_lock_holds): the outermost hold of this thread began at t_since_ns
// (0: not timed), and the longest hold seen since the last reading.
std::atomic<bool> g_watch_holds{false};
std::atomic<std::int64_t> g_longest_hold_ns{0};
thread_local int t_depth = 0;
thread_local std::int64_t t_since_ns = 0;

std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sql_touch(sqlite3_context* ctx, int, sqlite3_value**) {
  g.watched_dirty = true;  // a statement runs only under the store's lock
  sqlite3_result_null(ctx);
}

// An output folder stored as a relative path (the settings once took one) is made the absolute
// folder it names beside the program, once: the settings save takes absolute folders only, and the
// page sends the folder with every save, so a relative one made every save fail.
void absolute_output_dir() {
  auto r = one("SELECT value FROM settings WHERE key='output_dir'");
  if (!r || !(*r)["value"].is_string()) return;
  const std::string stored = (*r)["value"].get<std::string>();
  const auto first = stored.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return;
  const std::string dir = stored.substr(first, stored.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (fs::path(dir).is_absolute() || dir.find('\0') != std::string::npos) return;
  fs::path full = (paths::BASE() / dir).lexically_normal();
  if (full.has_parent_path() && full.filename().empty()) full = full.parent_path();
  x("UPDATE settings SET value=? WHERE key='output_dir'", {full.string()});
  log("[HỆ THỐNG] Thư mục lưu \"" + stored + "\" là đường dẫn tương đối — đã đổi thành " + full.string());
}

void close_locked() {
  clear_cache();
  g.columns.clear();
  if (g.conn) sqlite3_close_v2(g.conn);
  g.conn = nullptr;
  g.secrets.reset();
}

}  // namespace

namespace detail {

// One process-wide reentrant lock; every statement runs while it is held.
StoreLock g_lock;
Store g;

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Opening

void init() { init(paths::DB_FILE()); }

void init(const fs::path& db_file) {
  readers_off();
  std::lock_guard lk(g_lock);
  // Entries handed over while the former file was open belong to it.
  if (g.conn) {
    try {
      store_backlog_locked();
    } catch (const std::exception& e) {
      lg()->warn("activity log entries lost on reopening the store: {}", e.what());
    }
  }
  close_locked();
  g.watched_dirty = false;
  g.data_version = -1;
  g_accounts_version.fetch_add(1);
  int rc = sqlite3_open_v2(db_file.c_str(), &g.conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = g.conn ? sqlite3_errmsg(g.conn) : sqlite3_errstr(rc);
    if (g.conn) sqlite3_close_v2(g.conn);
    g.conn = nullptr;
    throw Error(msg + ": " + db_file.string(), rc);
  }
  try {
    sqlite3_busy_timeout(g.conn, BUSY_TIMEOUT_MS);
    sqlite3_extended_result_codes(g.conn, 1);
    // The keeper of the proxy passwords is made for this folder when a password is first met.
    g.secrets_dir = db_file.parent_path();
    add_secret_functions_locked();
    rc = sqlite3_create_function_v2(g.conn, "zr_touch", 0, SQLITE_UTF8, nullptr, sql_touch, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);

    exec_script("PRAGMA journal_mode=WAL");
    exec_script("PRAGMA foreign_keys=ON");
    // Schema, migrations and the repairs of every opening are one transaction: one commit (one
    // sync) when any of them changed something, none otherwise, and an older file is either
    // migrated whole or left as it was. Committed before init() returns, so before the runner
    // can deal a task again.
    exec_script("BEGIN IMMEDIATE");
    exec_script(SCHEMA);

    for (const auto& [table, cols] : MIGRATE) {
      std::set<std::string> present;
      Stmt p("PRAGMA table_info(" + table + ")");
      p.bind({});
      while (p.step()) present.insert(p.row()["name"].get<std::string>());
      for (const auto& [col, decl] : cols)
        if (!present.count(col)) exec_script(("ALTER TABLE " + table + " ADD COLUMN " + col + " " + decl).c_str());
    }
    // Made after the column additions: `origin` and `out_no` may be among them.
    exec_script(QUEUE_INDEXES);
    load_columns_locked();
    exec_script(PROTECT_TRIGGERS);
    exec_script(WATCH_TRIGGERS);

    ensure_default_project();
    absolute_output_dir();
    x("UPDATE tasks SET status='queued', progress=0, message=? WHERE status='running' AND origin='muse'",
      {RESUMED_MESSAGE});
    x("UPDATE accounts SET status='unknown' WHERE status='checking'");
    // Passwords stored in clear by an older file are protected now, not only on their next write.
    x("UPDATE proxies SET password = zr_protect(password) "
      "WHERE password <> '' AND substr(password, 1, 5) <> 'enc1:'");
    exec_script("COMMIT");
    // Separate readers need WAL (a file in memory, for one, has none and cannot be shared).
    auto mode = one("PRAGMA journal_mode");
    if (mode && (*mode)["journal_mode"] == "wal") {
      sqlite3_wal_hook(g.conn, on_wal_commit, nullptr);
      readers_on(db_file);
    }
  } catch (...) {
    close_locked();
    throw;
  }
}

bool is_open() {
  std::lock_guard lk(g_lock);
  return g.conn != nullptr;
}

namespace {
// The lock was just taken by this thread: an outermost hold starts its timing when watched.
void hold_begins() {
  if (t_depth++ == 0) t_since_ns = g_watch_holds.load(std::memory_order_relaxed) ? mono_ns() : 0;
}
}  // namespace

void StoreLock::lock() {
  m_.lock();
  hold_begins();
}

bool StoreLock::try_lock() {
  if (!m_.try_lock()) return false;
  hold_begins();
  return true;
}

void StoreLock::unlock() {
  // The writes to watched tables are published once committed (no transaction open any more): a
  // reader that sees the new number then reads a state that holds them.
  if (g.watched_dirty && g.conn && sqlite3_get_autocommit(g.conn)) {
    g.watched_dirty = false;
    g_accounts_version.fetch_add(1);
  }
  if (--t_depth == 0) {
    if (t_since_ns != 0) {
      const std::int64_t held = mono_ns() - t_since_ns;
      std::int64_t seen = g_longest_hold_ns.load(std::memory_order_relaxed);
      while (held > seen && !g_longest_hold_ns.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
      }
    }
  }
  m_.unlock();
}

std::unique_lock<StoreLock> lock() { return std::unique_lock<StoreLock>(g_lock); }

std::uint64_t accounts_version() {
  std::lock_guard lk(g_lock);
  require_open();
  // This connection's data version moves only with other connections' commits; the store's own
  // readers never write, so a move means another program wrote to the file.
  Stmt s("PRAGMA data_version");
  s.bind({});
  const std::int64_t dv = s.step() ? sqlite3_column_int64(s.handle(), 0) : -1;
  if (dv != g.data_version) {
    g.data_version = dv;
    g_accounts_version.fetch_add(1);
  }
  return g_accounts_version.load();
}

void watch_lock_holds(bool on) {
  g_watch_holds.store(on);
  g_longest_hold_ns.store(0);
}

double longest_lock_hold() { return static_cast<double>(g_longest_hold_ns.exchange(0)) * 1e-9; }

}  // namespace zrstudio::db
