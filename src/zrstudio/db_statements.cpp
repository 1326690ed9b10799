// Statements on the store's connection: q(), one(), x(), many(), update(), and the helpers every
// part of the store binds, steps and reports failures with.
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <set>

#include "zrstudio/base/hash.h"
#include "zrstudio/db.h"
#include "zrstudio/db_internal.h"
#include "zrstudio/logfile.h"

namespace zrstudio::db {

using namespace detail;
using ojson = nlohmann::ordered_json;

namespace detail {

// Statements here take g_lock, obtain a Stmt for their text, bind the values and step it to the
// end. q() gathers the rows, one() goes through q(), x() reports the change count, and update()
// composes its text and hands it to x(). g_lock must be re-entrant, because update() still holds
// it when x() takes it again. SQLite failures leave as Error with the message and extended code,
// both read from the connection.
std::shared_ptr<spdlog::logger> lg() {
  static auto l = logfile::logger("zrstudio.db");
  return l;
}

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// With the store open, message and code come from the connection's last error and rc is ignored,
// so call this before anything else runs on g.conn.
[[noreturn]] void fail(int rc) {
  const char* msg = g.conn ? sqlite3_errmsg(g.conn) : sqlite3_errstr(rc);
  int code = g.conn ? sqlite3_extended_errcode(g.conn) : rc;
  throw Error(msg ? msg : "sqlite error", code);
}

[[noreturn]] void fail_on(sqlite3* c, int rc) {
  const char* msg = c ? sqlite3_errmsg(c) : sqlite3_errstr(rc);
  throw Error(msg ? msg : "sqlite error", c ? sqlite3_extended_errcode(c) : rc);
}

namespace {

// Binds one value to a placeholder; the SQLite result code, or an Error for a value SQL cannot hold.
int bind_value(sqlite3_stmt* s, int i, const Value& v) {
  switch (v.type()) {
    case ojson::value_t::null: return sqlite3_bind_null(s, i);
    case ojson::value_t::boolean: return sqlite3_bind_int64(s, i, v.get<bool>() ? 1 : 0);
    case ojson::value_t::number_integer: return sqlite3_bind_int64(s, i, v.get<std::int64_t>());
    case ojson::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // SQLite integers are signed 64-bit: 9223372036854775807 still fits, while one more would
      // wrap to a negative number in the cast below.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw Error("số nguyên quá lớn cho SQLite", SQLITE_RANGE);
      return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(u));
    }
    case ojson::value_t::number_float: return sqlite3_bind_double(s, i, v.get<double>());
    case ojson::value_t::string: {
      const auto& str = v.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's Args may be gone before the
      // statement is stepped.
      return sqlite3_bind_text64(s, i, str.data(), str.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case ojson::value_t::binary: {
      const auto& b = v.get_binary();
      return sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    // Arrays and objects end here; a caller storing JSON has to turn it into text first.
    default:
      throw Error("giá trị kiểu " + std::string(v.type_name()) + " không gắn được vào câu lệnh", SQLITE_MISMATCH);
  }
}

}  // namespace

// Resets a statement and binds the caller's values, which must match its placeholders.
void bind_all(sqlite3* c, sqlite3_stmt* s, const Args& args) {
  // SQLite refuses to bind to a statement that is still in the middle of a run, so the reset comes
  // first.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int want = sqlite3_bind_parameter_count(s);
  // SQLite would read an unbound placeholder as NULL without complaint. Two placeholders with one
  // value therefore fail here instead of writing a NULL.
  if (want != static_cast<int>(args.size()))
    throw Error("số giá trị gắn vào câu lệnh không khớp: cần " + std::to_string(want) + ", có " +
                    std::to_string(args.size()),
                SQLITE_RANGE);
  for (int i = 0; i < want; ++i) {
    // Placeholders are numbered from 1, args from 0.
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
      // The pointer is null for a zero-length blob, hence the fallback to "". Taking the length
      // from SQLite keeps NUL bytes inside the value.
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
    // The message belongs to SQLite's allocator; it is copied above and freed before the throw.
    sqlite3_free(err);
    throw Error(msg, sqlite3_extended_errcode(g.conn));
  }
}

// No Stmt borrowed from the cache may be in use at this point, since its handle is finalized here.
void clear_cache() {
  for (auto& [k, s] : g.cache) sqlite3_finalize(s);
  g.cache.clear();
}

// Decides whether text left after a statement holds a second one. "; " passes, but a trailing SQL
// comment does not.
bool only_blanks(const char* p) {
  for (; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

void load_columns_locked() {
  // Clearing invalidates iterators into g.columns, so callers must look their table up again
  // afterwards.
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

}  // namespace detail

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

std::optional<Row> one(std::string_view sql, const Args& args) {
  // The whole result is read before the first row is picked, so a query that may match many rows
  // should carry its own LIMIT.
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
  // The count is that of the latest INSERT, UPDATE or DELETE on the connection; it is read under
  // the lock so that no other thread's write comes between.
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
  // BEGIN stays outside the try: if it fails because a transaction is already open, that outer
  // transaction is not rolled back.
  plain("BEGIN");
  try {
    // With no rows, sql is not even prepared and the result is empty. Otherwise entry i is the
    // number of rows changed by rows[i].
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
    // Some errors make SQLite roll back by itself; autocommit is then on again and a second
    // ROLLBACK would fail.
    if (!sqlite3_get_autocommit(g.conn)) sqlite3_exec(g.conn, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void update(std::string_view table, std::string_view id, const Fields& fields) {
  // Nothing to set means no write at all, so updated_at of a task stays as it was.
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
  // Setting only status on a task gives "UPDATE tasks SET status=?, updated_at=? WHERE id=?" with
  // three values, in that order.
  std::string sql = "UPDATE " + tname + " SET ";
  Args args;
  args.reserve(f.size() + 1);
  for (size_t i = 0; i < f.size(); ++i) {
    if (!it->second.count(f[i].first)) {
      load_columns_locked();  // a column added after opening
      // The reload emptied g.columns, so the old iterator is dead.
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
  // The change count is dropped: an id that matches no row passes silently.
  x(sql, args);
}

}  // namespace zrstudio::db
