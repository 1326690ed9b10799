#include "zrstudio/db.h"
#include "zrstudio/base/hash.h"

#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "zrstudio/base/json_text.h"
#include "zrstudio/logfile.h"
#include "zrstudio/paths.h"
#include "zrstudio/platform/secret_store.h"

namespace zrstudio::db {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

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
};

const std::vector<std::pair<std::string, std::string>> DEFAULTS = {
    {"output_dir", ""},
    {"account_mode", "rotate"},
    {"max_retries", "1"},
    {"image_timeout", "300"},
    {"video_timeout", "1800"},
    {"chrome_hidden", "1"},
    {"max_parallel_accounts", "0"},
    {"max_total_threads", "8"},
    {"tour_done", "0"},
    {"stats_enabled", "1"},
    {"use_topup", "1"},
    {"vpn_location", "random-us"},
    {"touch_vpn", "1"},
    {"video_when_out", "1"},
};

namespace {

// Protected values begin with this marker; the connection's triggers leave them alone.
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

// Prepared statements kept for reuse, keyed by their text. Bounded: the program's statements
// are fixed texts, so a handful of entries covers the hot ones.
constexpr std::size_t STMT_CACHE_MAX = 128;

struct Store {
  sqlite3* conn = nullptr;
  std::unique_ptr<platform::SecretStore> secrets;
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  // Known tables and their columns, for the names that update() composes into statement text.
  std::unordered_map<std::string, std::set<std::string>> columns;
  // A watched table was written since the last published change (see StoreLock::unlock).
  bool watched_dirty = false;
  // This connection's PRAGMA data_version when accounts_version() last asked (other programs).
  std::int64_t data_version = -1;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // At exit: every thread that uses the store (joins, downloads, the start-up writer, the pools)
  // has been stopped and joined before main returned (async::background()).
  ~Store() {
    for (auto& [k, st] : cache) sqlite3_finalize(st);
    if (conn) sqlite3_close_v2(conn);
  }
};

// One process-wide reentrant lock; every statement runs while it is held.
StoreLock g_lock;
Store g;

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

// Activity-log entries handed over by log_soon() and not stored yet, each with the time of its
// hand-over. Taken only while g_lock is held (the store's lock first, then this one), except by
// log_soon(), which takes this one alone.
struct LogBacklog {
  std::mutex mu;
  std::vector<std::pair<double, std::string>> entries;
};
LogBacklog g_backlog;

// Stores the backlog, before the caller's own statement; g_lock held.
void store_backlog_locked();

std::shared_ptr<spdlog::logger> lg() {
  static auto l = logfile::logger("zrstudio.db");
  return l;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(int rc) {
  const char* msg = g.conn ? sqlite3_errmsg(g.conn) : sqlite3_errstr(rc);
  int code = g.conn ? sqlite3_extended_errcode(g.conn) : rc;
  throw Error(msg ? msg : "sqlite error", code);
}

[[noreturn]] void fail_on(sqlite3* c, int rc) {
  const char* msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
  throw Error(msg ? msg : "sqlite error", c ? sqlite3_extended_errcode(c) : rc);
}

// Binds one value to a placeholder; the SQLite result code, or an Error for a value SQL cannot hold.
int bind_value(sqlite3_stmt* s, int i, const Value& v) {
  switch (v.type()) {
    case ojson::value_t::null: return sqlite3_bind_null(s, i);
    case ojson::value_t::boolean: return sqlite3_bind_int64(s, i, v.get<bool>() ? 1 : 0);
    case ojson::value_t::number_integer: return sqlite3_bind_int64(s, i, v.get<std::int64_t>());
    case ojson::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("số nguyên quá lớn cho SQLite", SQLITE_RANGE);
      return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(u));
    }
    case ojson::value_t::number_float: return sqlite3_bind_double(s, i, v.get<double>());
    case ojson::value_t::string: {
      const auto& str = v.get_ref<const std::string&>();
      return sqlite3_bind_text64(s, i, str.data(), str.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case ojson::value_t::binary: {
      const auto& b = v.get_binary();
      return sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    default:
      throw Error("giá trị kiểu " + std::string(v.type_name()) + " không gắn được vào câu lệnh", SQLITE_MISMATCH);
  }
}

// Resets a statement and binds the caller's values, which must match its placeholders.
void bind_all(sqlite3* c, sqlite3_stmt* s, const Args& args) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int want = sqlite3_bind_parameter_count(s);
  if (want != static_cast<int>(args.size()))
    throw Error("số giá trị gắn vào câu lệnh không khớp: cần " + std::to_string(want) + ", có " +
                    std::to_string(args.size()),
                SQLITE_RANGE);
  for (int i = 0; i < want; ++i) {
    int rc = bind_value(s, i + 1, args[static_cast<size_t>(i)]);
    if (rc != SQLITE_OK) fail_on(c, rc);
  }
}

// One column of the current row as q() gives it.
Value column_value(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return sqlite3_column_double(s, i);
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(s, i));
      int len = sqlite3_column_bytes(s, i);
      return std::string(p ? p : "", static_cast<size_t>(len));
    }
    default: return nullptr;
  }
}

void require_open() {
  if (!g.conn) throw Error("cơ sở dữ liệu chưa được mở (db::init)", SQLITE_MISUSE);
}

// Runs a script of several statements (schema, pragmas). Result rows are discarded.
void exec_script(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(g.conn, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(msg, sqlite3_extended_errcode(g.conn));
  }
}

void clear_cache() {
  for (auto& [k, s] : g.cache) sqlite3_finalize(s);
  g.cache.clear();
}

bool only_blanks(const char* p) {
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

// A statement handle borrowed from the cache (or made for it); reset and unbound on release.
class Stmt {
 public:
  explicit Stmt(std::string_view sql) {
    require_open();
    std::string key(sql);
    auto it = g.cache.find(key);
    if (it != g.cache.end()) {
      s_ = it->second;
      g.cache.erase(it);  // taken out while in use, so a nested use of the same text gets its own
      key_ = std::move(key);
      return;
    }
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(g.conn, key.c_str(), static_cast<int>(key.size()), &s_, &tail);
    if (rc != SQLITE_OK) fail(rc);
    if (!s_) throw Error("câu lệnh SQL rỗng", SQLITE_MISUSE);
    if (tail && !only_blanks(tail)) {
      sqlite3_finalize(s_);
      s_ = nullptr;
      throw Error("chỉ chạy được một câu lệnh SQL mỗi lần", SQLITE_MISUSE);
    }
    key_ = std::move(key);
  }
  ~Stmt() {
    if (!s_) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (g.conn && g.cache.size() < STMT_CACHE_MAX && !g.cache.count(key_))
      g.cache.emplace(std::move(key_), s_);
    else
      sqlite3_finalize(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void bind(const Args& args) { bind_all(g.conn, s_, args); }

  // Steps once; true when a row is ready.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(s_);
    fail(rc);
  }

  sqlite3_stmt* handle() const { return s_; }

  Row row() const {
    Row r = Row::object();
    int n = sqlite3_column_count(s_);
    for (int i = 0; i < n; ++i) r[sqlite3_column_name(s_, i)] = column_value(s_, i);
    return r;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  std::string key_;
};

void load_columns_locked() {
  g.columns.clear();
  Stmt t("SELECT name FROM sqlite_master WHERE type='table'");
  t.bind({});
  std::vector<std::string> tables;
  while (t.step()) tables.push_back(t.row()["name"].get<std::string>());
  for (const auto& name : tables) {
    std::set<std::string> cols;
    char* sql = sqlite3_mprintf("PRAGMA table_info(\"%w\")", name.c_str());
    std::string text(sql);
    sqlite3_free(sql);
    Stmt p(text);
    p.bind({});
    while (p.step()) cols.insert(p.row()["name"].get<std::string>());
    g.columns.emplace(name, std::move(cols));
  }
}

// SQL functions of this connection that turn a proxy password into its stored form and back.
void sql_protect(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* store = static_cast<platform::SecretStore*>(sqlite3_user_data(ctx));
  const unsigned char* t = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  try {
    std::string out = store->protect(std::string_view(reinterpret_cast<const char*>(t ? t : (const unsigned char*)""),
                                                      static_cast<size_t>(n)));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void sql_touch(sqlite3_context* ctx, int, sqlite3_value**) {
  g.watched_dirty = true;  // a statement runs only under the store's lock
  sqlite3_result_null(ctx);
}

void sql_reveal(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  std::string out = reveal_password(std::string_view(reinterpret_cast<const char*>(t ? t : (const unsigned char*)""),
                                                     static_cast<size_t>(n)));
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void close_locked() {
  clear_cache();
  g.columns.clear();
  if (g.conn) sqlite3_close_v2(g.conn);
  g.conn = nullptr;
  g.secrets.reset();
}

bool is_empty(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return true;
    case ojson::value_t::string: return v.get_ref<const std::string&>().empty();
    case ojson::value_t::boolean: return !v.get<bool>();
    case ojson::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case ojson::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case ojson::value_t::number_float: return v.get<double>() == 0.0;
    case ojson::value_t::array:
    case ojson::value_t::object: return v.empty();
    default: return false;
  }
}

// Decodes one JSON column of a task row; unreadable text reads as [] with a warning.
ojson decode_column(const Row& t, const char* col) {
  auto it = t.find(col);
  if (it == t.end()) throw std::invalid_argument(std::string("dòng tasks thiếu cột ") + col);
  std::string id = t.contains("id") && t["id"].is_string() ? t["id"].get<std::string>() : "?";
  return task_json_column(*it, col, id);
}

// ---- Read connections
// Listings and counts read the file on connections of their own (WAL lets them run beside the
// writer), so they neither wait for the store's lock nor hold it while a long reply is written.

struct ReadConn {
  sqlite3* conn = nullptr;
  std::uint64_t gen = 0;
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  ReadConn() = default;
  ReadConn(const ReadConn&) = delete;
  ReadConn& operator=(const ReadConn&) = delete;
  ~ReadConn() {
    for (auto& [k, st] : cache) sqlite3_finalize(st);
    if (conn) sqlite3_close_v2(conn);
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    std::string key(sql);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn, key.c_str(), static_cast<int>(key.size()), &st, &tail);
    if (rc != SQLITE_OK) fail_on(conn, rc);
    if (!st) throw Error("câu lệnh SQL rỗng", SQLITE_MISUSE);
    if (tail && !only_blanks(tail)) {
      sqlite3_finalize(st);
      throw Error("chỉ chạy được một câu lệnh SQL mỗi lần", SQLITE_MISUSE);
    }
    if (cache.size() < STMT_CACHE_MAX) cache.emplace(std::move(key), st);
    else throw Error("quá nhiều câu lệnh đọc khác nhau", SQLITE_MISUSE);  // fixed texts only
    return st;
  }
};

// Idle read connections are kept for reuse, at most this many.
constexpr std::size_t READ_IDLE_MAX = 8;

std::mutex g_read_mu;        // guards the three below
fs::path g_read_file;        // empty while no read connection may be opened (closed, or not WAL)
std::atomic<std::uint64_t> g_read_gen{0};  // changes whenever the store is (re)opened or closed
std::vector<std::unique_ptr<ReadConn>> g_read_idle;

// Moves after every commit of the store's own connection (and at every open and close), so a
// caller can tell cheaply that nothing this process wrote has changed the file since it looked.
std::atomic<std::uint64_t> g_commit_mark{0};
std::atomic<bool> g_commit_marked{false};  // whether the mark tells anything (separate readers on)

// Called by SQLite after each commit in WAL mode. Setting it replaces SQLite's own automatic
// checkpoint hook, so it checkpoints the same way: once the log holds this many pages.
constexpr int AUTO_CHECKPOINT_PAGES = 1000;
int on_wal_commit(void*, sqlite3* conn, const char* name, int pages) {
  g_commit_mark.fetch_add(1);
  if (pages >= AUTO_CHECKPOINT_PAGES) sqlite3_wal_checkpoint(conn, name);
  return SQLITE_OK;
}

void readers_off() {
  std::vector<std::unique_ptr<ReadConn>> drop;
  std::lock_guard lk(g_read_mu);
  ++g_read_gen;
  g_commit_marked = false;
  g_commit_mark.fetch_add(1);
  g_read_file.clear();
  drop.swap(g_read_idle);
}

void readers_on(const fs::path& file) {
  std::lock_guard lk(g_read_mu);
  ++g_read_gen;
  g_commit_mark.fetch_add(1);
  g_read_file = file;
  g_commit_marked = true;
}

std::unique_ptr<ReadConn> open_reader(const fs::path& file, std::uint64_t gen) {
  auto r = std::make_unique<ReadConn>();
  r->gen = gen;
  int rc = sqlite3_open_v2(file.c_str(), &r->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail_on(r->conn, rc);
  sqlite3_busy_timeout(r->conn, BUSY_TIMEOUT_MS);
  sqlite3_extended_result_codes(r->conn, 1);
  rc = sqlite3_exec(r->conn, "PRAGMA query_only=1; PRAGMA cache_size=-16384", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail_on(r->conn, rc);
  return r;
}

// A read connection for the caller alone, or nothing when the store has none to give.
std::unique_ptr<ReadConn> take_reader() {
  fs::path file;
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(g_read_mu);
    if (g_read_file.empty()) return nullptr;
    if (!g_read_idle.empty()) {
      auto r = std::move(g_read_idle.back());
      g_read_idle.pop_back();
      return r;
    }
    file = g_read_file;
    gen = g_read_gen;
  }
  return open_reader(file, gen);  // opened outside the lock: other readers go on meanwhile
}

void give_back(std::unique_ptr<ReadConn> r) {
  std::unique_ptr<ReadConn> drop;
  std::lock_guard lk(g_read_mu);
  if (r->gen == g_read_gen && g_read_idle.size() < READ_IDLE_MAX) g_read_idle.push_back(std::move(r));
  else drop = std::move(r);
}

// Runs a statement that gives no rows (BEGIN, COMMIT) on a read connection, prepared once.
int run_plain(ReadConn& rc, const char* sql) {
  sqlite3_stmt* st = rc.prepare(sql);
  const int r = sqlite3_step(st);
  sqlite3_reset(st);
  return r == SQLITE_DONE || r == SQLITE_ROW ? SQLITE_OK : r;
}

// Runs a statement on a read connection, calling fn per row; the statement is reset afterwards.
void run_read(ReadConn& rc, std::string_view sql, const Args& args, const std::function<bool(const Cells&)>& fn) {
  sqlite3_stmt* st = rc.prepare(sql);
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } reset{st};
  bind_all(rc.conn, st, args);
  Cells cells(st);
  for (;;) {
    int r = sqlite3_step(st);
    if (r == SQLITE_DONE) break;
    if (r != SQLITE_ROW) {
      sqlite3_reset(st);
      fail_on(rc.conn, r);
    }
    if (!fn(cells)) break;
  }
}

// The status counts: each thread that asks keeps a connection of its own and the counts it last
// read there, so a poll shares no lock with any other (a lock holder put off the processor would
// stall every poll behind it). Kept until the file changes: "PRAGMA data_version" tells, for
// commits of this process and of any other program alike.
struct CountsCache {
  std::unique_ptr<ReadConn> conn;
  std::int64_t version = -1;
  Rows rows;
};
thread_local CountsCache t_counts;

constexpr const char* COUNTS_SQL = "SELECT status, COUNT(*) n FROM tasks GROUP BY status";

}  // namespace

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
    g.secrets = platform::make_secret_store(db_file.parent_path());
    rc = sqlite3_create_function_v2(g.conn, "zr_protect", 1, SQLITE_UTF8, g.secrets.get(), sql_protect, nullptr,
                                    nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    rc = sqlite3_create_function_v2(g.conn, "zr_reveal", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_reveal,
                                    nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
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

// ---------------------------------------------------------------------------------------------
// Statements

std::string new_id() {
  return hash::random_hex(12);
}

Rows q(std::string_view sql, const Args& args) {
  std::lock_guard lk(g_lock);
  Stmt s(sql);
  s.bind(args);
  Rows rows;
  while (s.step()) rows.push_back(s.row());
  return rows;
}

int Cells::count() const { return sqlite3_column_count(static_cast<sqlite3_stmt*>(s_)); }

std::string_view Cells::name(int i) const {
  const char* n = sqlite3_column_name(static_cast<sqlite3_stmt*>(s_), i);
  return n ? std::string_view(n) : std::string_view();
}

namespace {
// A blob reads as text (its bytes).
Cells::Type cell_type(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return Cells::Type::Integer;
    case SQLITE_FLOAT: return Cells::Type::Real;
    case SQLITE_TEXT:
    case SQLITE_BLOB: return Cells::Type::Text;
    default: return Cells::Type::Null;
  }
}
}  // namespace

Cells::Type Cells::type(int i) const { return cell_type(sqlite3_column_type(static_cast<sqlite3_stmt*>(s_), i)); }

std::int64_t Cells::integer(int i) const { return sqlite3_column_int64(static_cast<sqlite3_stmt*>(s_), i); }

double Cells::real(int i) const { return sqlite3_column_double(static_cast<sqlite3_stmt*>(s_), i); }

std::string_view Cells::text(int i) const {
  auto* st = static_cast<sqlite3_stmt*>(s_);
  const char* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  int len = sqlite3_column_bytes(st, i);
  return p ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
}

Cells::Cell Cells::cell(int i) const {
  // The column's own value object: one call into the statement, then plain reads of the value
  // (the statement is used by this thread alone while the row is read).
  sqlite3_value* v = sqlite3_column_value(static_cast<sqlite3_stmt*>(s_), i);
  Cell c;
  c.type = cell_type(sqlite3_value_type(v));
  switch (c.type) {
    case Type::Integer: c.integer = sqlite3_value_int64(v); break;
    case Type::Real: c.real = sqlite3_value_double(v); break;
    case Type::Text:
      if (const char* p = static_cast<const char*>(sqlite3_value_blob(v)))
        c.text = std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
      break;
    case Type::Null: break;
  }
  return c;
}

Value Cells::value(int i) const { return column_value(static_cast<sqlite3_stmt*>(s_), i); }

void read(std::string_view sql, const Args& args, const std::function<bool(const Cells&)>& fn) {
  auto r = take_reader();
  if (!r) {
    // No separate reader: the store's own connection, under its lock.
    std::lock_guard lk(g_lock);
    Stmt s(sql);
    s.bind(args);
    Cells cells(s.handle());
    while (s.step())
      if (!fn(cells)) break;
    return;
  }
  run_read(*r, sql, args, fn);
  give_back(std::move(r));
}

struct ReadSession::Impl {
  std::unique_ptr<ReadConn> rc;                   // a read connection of the session's own, or
  std::unique_lock<StoreLock> lk;                 // the store's connection under its lock
  std::vector<sqlite3_stmt*> sts;                 // by number
  std::vector<bool> ended;
  std::vector<sqlite3_stmt*> made;                // prepared for this session alone (finalized)
  std::vector<std::unique_ptr<Stmt>> borrowed;    // from the store connection's cache
  bool began = false;
};

ReadSession::ReadSession() : p_(std::make_unique<Impl>()) {
  p_->rc = take_reader();
  if (!p_->rc) {
    p_->lk = std::unique_lock<StoreLock>(g_lock);
    require_open();
    return;
  }
  // One read transaction for every statement of the session: they all see the same state.
  int rc = run_plain(*p_->rc, "BEGIN");
  if (rc != SQLITE_OK) fail_on(p_->rc->conn, rc);
  p_->began = true;
}

ReadSession::~ReadSession() {
  for (auto* st : p_->sts) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  for (auto* st : p_->made) sqlite3_finalize(st);
  p_->borrowed.clear();
  if (p_->rc) {
    bool ok = !p_->began;
    if (!ok) {
      try {
        ok = run_plain(*p_->rc, "COMMIT") == SQLITE_OK;
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) sqlite3_exec(p_->rc->conn, "ROLLBACK", nullptr, nullptr, nullptr);
    if (ok && sqlite3_get_autocommit(p_->rc->conn)) give_back(std::move(p_->rc));
  }
}

std::size_t ReadSession::open(std::string_view sql, const Args& args) {
  sqlite3_stmt* st = nullptr;
  if (p_->rc) {
    st = p_->rc->prepare(sql);
    if (std::find(p_->sts.begin(), p_->sts.end(), st) != p_->sts.end()) {
      // The same text twice in one session: the second gets a handle of its own.
      std::string key(sql);
      int rc = sqlite3_prepare_v2(p_->rc->conn, key.c_str(), static_cast<int>(key.size()), &st, nullptr);
      if (rc != SQLITE_OK) fail_on(p_->rc->conn, rc);
      p_->made.push_back(st);
    }
    bind_all(p_->rc->conn, st, args);
  } else {
    p_->borrowed.push_back(std::make_unique<Stmt>(sql));
    p_->borrowed.back()->bind(args);
    st = p_->borrowed.back()->handle();
  }
  p_->sts.push_back(st);
  p_->ended.push_back(false);
  return p_->sts.size() - 1;
}

bool ReadSession::step(std::size_t n) {
  if (n >= p_->sts.size()) throw Error("không có câu lệnh đọc số " + std::to_string(n), SQLITE_MISUSE);
  if (p_->ended[n]) return false;
  sqlite3_stmt* st = p_->sts[n];
  int r = sqlite3_step(st);
  if (r == SQLITE_ROW) return true;
  p_->ended[n] = true;
  if (r == SQLITE_DONE) return false;
  sqlite3* c = sqlite3_db_handle(st);
  throw Error(sqlite3_errmsg(c), sqlite3_extended_errcode(c));
}

Cells ReadSession::cells(std::size_t n) const {
  if (n >= p_->sts.size()) throw Error("không có câu lệnh đọc số " + std::to_string(n), SQLITE_MISUSE);
  return Cells(p_->sts[n]);
}

Rows task_counts() {
  CountsCache& c = t_counts;
  if (!c.conn || c.conn->gen != g_read_gen.load()) {
    std::uint64_t gen = 0;
    fs::path file;
    {
      std::lock_guard rl(g_read_mu);
      gen = g_read_gen;
      file = g_read_file;
    }
    c.conn.reset();
    c.version = -1;
    if (file.empty()) return q(COUNTS_SQL);  // no separate reader: the store's own connection
    c.conn = open_reader(file, gen);
  }
  std::int64_t version = -1;
  run_read(*c.conn, "PRAGMA data_version", {}, [&](const Cells& cells) {
    version = cells.integer(0);
    return true;
  });
  if (version != c.version || version < 0) {
    Rows rows;
    run_read(*c.conn, COUNTS_SQL, {}, [&](const Cells& cells) {
      Row r = Row::object();
      r[std::string(cells.name(0))] = cells.value(0);
      r[std::string(cells.name(1))] = cells.value(1);
      rows.push_back(std::move(r));
      return true;
    });
    c.rows = std::move(rows);
    c.version = version;
  }
  return c.rows;
}

bool commit_mark(std::uint64_t& mark) {
  mark = g_commit_mark.load();
  return g_commit_marked.load();
}

std::optional<Row> one(std::string_view sql, const Args& args) {
  Rows r = q(sql, args);
  if (r.empty()) return std::nullopt;
  return std::move(r.front());
}

std::int64_t x(std::string_view sql, const Args& args) {
  std::lock_guard lk(g_lock);
  Stmt s(sql);
  s.bind(args);
  while (s.step()) {
  }
  return static_cast<std::int64_t>(sqlite3_changes64(g.conn));
}

std::vector<std::int64_t> many(std::string_view sql, const std::vector<Args>& rows) {
  std::lock_guard lk(g_lock);
  require_open();
  std::vector<std::int64_t> changed;
  changed.reserve(rows.size());
  // BEGIN and COMMIT are prepared once, like the statements between them.
  auto plain = [](const char* sql) {
    Stmt s(sql);
    s.bind({});
    while (s.step()) {
    }
  };
  plain("BEGIN");
  try {
    if (!rows.empty()) {
      Stmt s(sql);
      for (const auto& r : rows) {
        s.bind(r);
        while (s.step()) {
        }
        changed.push_back(static_cast<std::int64_t>(sqlite3_changes64(g.conn)));
      }
    }
    plain("COMMIT");
    return changed;
  } catch (...) {
    if (!sqlite3_get_autocommit(g.conn)) sqlite3_exec(g.conn, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void update(std::string_view table, std::string_view id, const Fields& fields) {
  if (fields.empty()) return;
  std::lock_guard lk(g_lock);
  require_open();
  // Only names the schema knows are composed into the statement text.
  std::string tname(table);
  auto it = g.columns.find(tname);
  if (it == g.columns.end()) {
    load_columns_locked();  // a table made after opening
    it = g.columns.find(tname);
    if (it == g.columns.end()) throw Error("no such table: " + tname, SQLITE_ERROR);
  }
  Fields f = fields;
  if (tname == "tasks") {
    const double t = now();
    bool named = false;
    for (auto& [k, v] : f) {
      if (k == "updated_at") {
        v = t;  // the caller's value gives way to the current time, in the caller's place
        named = true;
      }
    }
    if (!named) f.emplace_back("updated_at", t);
  }
  std::string sql = "UPDATE " + tname + " SET ";
  Args args;
  args.reserve(f.size() + 1);
  for (size_t i = 0; i < f.size(); ++i) {
    if (!it->second.count(f[i].first)) {
      load_columns_locked();  // a column added after opening
      it = g.columns.find(tname);
      if (it == g.columns.end() || !it->second.count(f[i].first))
        throw Error("no such column: " + f[i].first, SQLITE_ERROR);
    }
    if (i) sql += ", ";
    sql += f[i].first;
    sql += "=?";
    args.push_back(f[i].second);
  }
  sql += " WHERE id=?";
  args.emplace_back(std::string(id));
  x(sql, args);
}

// ---------------------------------------------------------------------------------------------
// Settings

std::string get_setting(std::string_view key) {
  auto r = one("SELECT value FROM settings WHERE key=?", {std::string(key)});
  if (r) {
    const auto& v = (*r)["value"];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
  }
  for (const auto& [k, d] : DEFAULTS)
    if (k == key) return d;
  return "";
}

void set_setting(std::string_view key, std::string_view value) {
  x("INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
    {std::string(key), std::string(value)});
}

void set_setting(std::string_view key, long long value) { set_setting(key, std::to_string(value)); }

ojson all_settings() {
  ojson out = ojson::object();
  for (const auto& [k, d] : DEFAULTS) out[k] = d;
  for (auto& r : q("SELECT key, value FROM settings")) out[r["key"].get<std::string>()] = r["value"];
  return out;
}

// ---------------------------------------------------------------------------------------------
// Activity log

namespace {

// Keeps the newest LOG_KEEP entries; g_lock held.
void trim_log_locked() { x("DELETE FROM logs WHERE id <= (SELECT MAX(id) FROM logs) - ?", {LOG_KEEP}); }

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

}  // namespace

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

// ---------------------------------------------------------------------------------------------
// Task rows

ojson norm_refs(const ojson& refs) {
  ojson out = ojson::array();
  if (is_empty(refs) || !refs.is_array()) return out;
  for (const auto& el : refs) {
    if (el.is_string()) {
      out.push_back(ojson{{"path", el}, {"role", "ref"}, {"label", ""}});
    } else if (el.is_object()) {
      auto p = el.find("path");
      if (p == el.end() || is_empty(*p)) continue;
      auto r = el.find("role");
      auto l = el.find("label");
      ojson ref = ojson::object();
      ref["path"] = *p;
      ref["role"] = (r != el.end() && !is_empty(*r)) ? *r : ojson("ref");
      ref["label"] = (l != el.end() && !is_empty(*l)) ? *l : ojson("");
      out.push_back(std::move(ref));
    }
  }
  return out;
}

ojson task_json_column(const Value& v, const char* col, std::string_view task_id) {
  if (v.is_null()) return ojson::array();
  if (!v.is_string()) return v;  // already decoded by the caller
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return ojson::array();
  ojson parsed = json_text::try_parse(s);
  if (parsed.is_discarded()) {
    lg()->warn("task {}: cột {} không đọc được như JSON, coi như []", task_id, col);
    return ojson::array();
  }
  return parsed;
}

Row task_row(const Row& t) {
  if (!t.is_object()) throw std::invalid_argument("task_row cần một dòng của bảng tasks");
  Row r = t;
  r["refs"] = norm_refs(decode_column(t, "refs"));
  r["outputs"] = decode_column(t, "outputs");
  return r;
}

void ensure_default_project() {
  if (one("SELECT id FROM projects LIMIT 1")) return;
  x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {new_id(), DEFAULT_PROJECT_NAME, now()});
}

// ---------------------------------------------------------------------------------------------
// Proxy passwords

std::string protect_password(std::string_view plain) {
  std::lock_guard lk(g_lock);
  if (!g.secrets) throw Error("cơ sở dữ liệu chưa được mở (db::init)", SQLITE_MISUSE);
  return g.secrets->protect(plain);
}

std::string reveal_password(std::string_view stored) {
  if (!platform::SecretStore::is_protected(stored)) return std::string(stored);
  std::lock_guard lk(g_lock);
  if (!g.secrets) throw Error("cơ sở dữ liệu chưa được mở (db::init)", SQLITE_MISUSE);
  try {
    return g.secrets->reveal(stored);
  } catch (const platform::SecretError& e) {
    // The proxy then signs in without a password and the user sees the proxy refuse it; the
    // password has to be entered again.
    lg()->warn("mật khẩu proxy không giải mã được: {}", e.what());
    return "";
  }
}

Row proxy_row(const Row& row) {
  Row r = row;
  auto it = r.find("password");
  if (it != r.end() && it->is_string()) *it = reveal_password(it->get_ref<const std::string&>());
  return r;
}

}  // namespace zrstudio::db
