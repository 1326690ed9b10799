// Shared between the store's source files: the connection and what it keeps, the store's lock,
// the statement helpers and the hand-overs between opening, reading, the activity log and the
// proxy passwords. Only the store's own files include it; everyone else uses db.h.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zrstudio/db.h"
#include "zrstudio/db_secrets.h"

namespace spdlog {
class logger;
}

namespace zrstudio::db::detail {

// Prepared statements kept for reuse, keyed by their text. Bounded: the program's statements
// are fixed texts, so a handful of entries covers the hot ones.
constexpr std::size_t STMT_CACHE_MAX = 128;

struct Store {
  sqlite3* conn = nullptr;
  // The keeper of proxy passwords, made from the provided maker when first needed, for the open
  // file's folder (secrets_dir); secrets_gen names the provision it was made from.
  std::unique_ptr<Secrets> secrets;
  std::filesystem::path secrets_dir;
  std::uint64_t secrets_gen = 0;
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
extern StoreLock g_lock;
extern Store g;

// The store's channel of the technical log.
std::shared_ptr<spdlog::logger> lg();
// Seconds since the epoch, as the tables keep their times.
double now();

[[noreturn]] void fail(int rc);
[[noreturn]] void fail_on(sqlite3* c, int rc);
// Resets a statement and binds the caller's values, which must match its placeholders.
void bind_all(sqlite3* c, sqlite3_stmt* s, const Args& args);
// One column of the current row as q() gives it.
Value column_value(sqlite3_stmt* s, int i);
void require_open();
// Runs a script of several statements (schema, pragmas). Result rows are discarded.
void exec_script(const char* sql);
void clear_cache();
// True when the text left after a statement holds nothing but blanks and semicolons.
bool only_blanks(const char* p);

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

// Reads the file's tables and their columns into g.columns; g_lock held.
void load_columns_locked();

// Stores the activity-log entries handed to log_soon(), before the caller's own statement;
// g_lock held.
void store_backlog_locked();

// Gives the store's connection its SQL functions zr_protect() and zr_reveal(); g_lock held.
void add_secret_functions_locked();

// Separate read connections: none may be opened from readers_off() on, until readers_on() names
// the file they read. on_wal_commit is the connection's commit hook in WAL mode.
void readers_off();
void readers_on(const std::filesystem::path& file);
int on_wal_commit(void*, sqlite3* conn, const char* name, int pages);

}  // namespace zrstudio::db::detail
