// Reading beside the writer: read connections of their own (read(), ReadSession), the status
// counts, and the commit mark that tells readers whether the file has changed.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zrstudio/db.h"
#include "zrstudio/db_internal.h"

namespace zrstudio::db {

using namespace detail;
namespace fs = std::filesystem;

namespace {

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

}  // namespace

namespace detail {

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

}  // namespace detail

namespace {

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

}  // namespace zrstudio::db
