// The data store: one SQLite file, one connection, one process-wide lock.
//
// Every statement of the program runs through the operations below, on any thread, once init()
// has returned. Each operation holds the lock for its one statement (many() for its whole
// transaction). The lock is a recursive mutex, so a thread that already holds it (for example
// inside lock()) can call any operation without blocking itself.
//
// Values are bound through "?" placeholders only. Rows are ordered JSON objects keyed by column
// name (aliases included), values as SQLite holds them: text -> string, integer -> int64,
// real -> double, NULL -> null (a blob comes back as a string of its bytes).
//
// Failures are thrown (db::Error for SQLite errors) and never hidden or retried; after a failure
// the lock is released and the connection stays usable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrstudio::db {

using Value = nlohmann::ordered_json;  // null, string, integer, real or bool (bool binds as 1/0)
using Row = nlohmann::ordered_json;    // object: column name -> value
using Rows = std::vector<Row>;
using Args = std::vector<Value>;
using Fields = std::vector<std::pair<std::string, Value>>;  // column -> value, in the caller's order

// An SQLite failure: its message and (extended) result code.
struct Error : std::runtime_error {
  int code;
  Error(const std::string& msg, int code_) : std::runtime_error(msg), code(code_) {}
};

// How long a statement waits for a lock held by another connection (an outside tool) before failing.
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// The activity log keeps this many newest entries.
inline constexpr std::int64_t LOG_KEEP = 5000;
// Default page size of logs_since().
inline constexpr std::int64_t LOGS_SINCE_LIMIT = 300;
// Name of the project made when the store holds none.
inline constexpr const char* DEFAULT_PROJECT_NAME = "Mặc định";
// Message of a task that was running when the program last ended.
inline constexpr const char* RESUMED_MESSAGE = "Chạy tiếp sau khi mở lại app";

// The schema script (tables and indexes, "IF NOT EXISTS"), as stored in the file.
extern const char* const SCHEMA;
// Columns added to files made before they existed: table -> (column, declaration) in order.
extern const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> MIGRATE;
// The fourteen settings keys with their built-in defaults, in order.
extern const std::vector<std::pair<std::string, std::string>> DEFAULTS;

// Opens paths::DB_FILE(): WAL, foreign keys, schema, column additions, default project and the
// start-up repairs (running generation tasks back to the queue, unfinished account checks to
// "unknown", plain proxy passwords left by an older file protected). Call once, after the
// single-instance test and before the HTTP server starts. Throws on any failure.
void init();
// Same on a given file (its folder also holds the secret key of the proxy passwords). Tests may
// call it again with another file: the previous connection is closed first.
void init(const std::filesystem::path& db_file);
// True once init() has succeeded.
bool is_open();

// 12 lower-case hexadecimal characters from a cryptographic random source.
std::string new_id();

Rows q(std::string_view sql, const Args& args = {});
std::optional<Row> one(std::string_view sql, const Args& args = {});
// Rows inserted, changed or deleted by the statement.
std::int64_t x(std::string_view sql, const Args& args = {});
// One explicit transaction: every value sequence or none. An empty list commits an empty transaction.
// Returns the rows each value sequence changed, in order.
std::vector<std::int64_t> many(std::string_view sql, const std::vector<Args>& rows);

// "UPDATE <table> SET c1=?, c2=? WHERE id=?" with the fields in the caller's order; for "tasks"
// updated_at is set to now (appended, or replacing the caller's value in its place). No field:
// no statement. The table and every column must exist in the file (a table or column made after
// opening is found too), otherwise db::Error ("no such table: x" / "no such column: x") is thrown
// before anything runs: only real names are ever composed into the statement text.
void update(std::string_view table, std::string_view id, const Fields& fields);

std::string get_setting(std::string_view key);
void set_setting(std::string_view key, std::string_view value);
void set_setting(std::string_view key, long long value);  // stored as decimal text
// The defaults in their order, overlaid by the stored rows (stored keys without default appended).
nlohmann::ordered_json all_settings();

// Appends an activity-log entry (text unchanged) and trims the log to the newest LOG_KEEP entries.
void log(std::string_view text);
// Hands activity-log entries over to be stored later, all in one transaction, by
// store_pending_logs() (start-up runs it on a thread of its own, so that serving never waits for the
// disk to take its lines). Each entry keeps the time of this call. Until stored they come before
// anything else in the log: log(), logs_since() and opening another file store them first.
void log_soon(std::vector<std::string> texts);
// Stores the entries handed to log_soon() that are not stored yet (nothing when there are none).
// Throws db::Error when they cannot be written; they are not kept for another try.
void store_pending_logs();
// Entries with id > since_id, oldest first, at most `limit`: objects {id, t, text}.
// Empties the activity log, entries handed to log_soon() included; ids keep growing after it.
void clear_logs();
Rows logs_since(std::int64_t since_id, std::int64_t limit = LOGS_SINCE_LIMIT);

// One result row of read(), column by column; valid only inside the callback it is given to.
class Cells {
 public:
  enum class Type { Integer, Real, Text, Null };  // a blob reads as Text (its bytes)
  explicit Cells(void* stmt) : s_(stmt) {}
  int count() const;
  std::string_view name(int i) const;
  Type type(int i) const;
  std::int64_t integer(int i) const;
  double real(int i) const;
  std::string_view text(int i) const;
  // The column as a value, as q() would give it.
  Value value(int i) const;
  // The column's type and content in one look (cheaper than type() and then the content).
  struct Cell {
    Type type = Type::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string_view text;  // valid until the next step
  };
  Cell cell(int i) const;

 private:
  void* s_;
};

// Runs one read-only statement on a connection of its own, calling `fn` for every row until it
// returns false. With the
// file in WAL mode the connection sees the last committed state and never waits for the store's
// lock, so long listings do not hold up the writers (nor they it). It does not see what a thread
// holding lock() has written in a transaction not yet committed.
void read(std::string_view sql, const Args& args, const std::function<bool(const Cells&)>& fn);

// Several read-only statements stepped side by side by the caller, all over one committed state
// of the file, on a read connection of their own (as read() does): ordered listings can be merged
// row by row and each left as soon as the caller has what it needs, without the store's lock.
// Without a separate reader (a file not in WAL mode) the store's own connection is used and its
// lock is held for the session's life. Use on one thread; cells are valid until the next step.
class ReadSession {
 public:
  ReadSession();
  ~ReadSession();
  ReadSession(const ReadSession&) = delete;
  ReadSession& operator=(const ReadSession&) = delete;
  // Starts one statement; the number it returns names it to step() and cells().
  std::size_t open(std::string_view sql, const Args& args = {});
  // Moves statement n to its next row; false once it has no more (and from then on).
  bool step(std::size_t n);
  Cells cells(std::size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// Task counts by status, rows {status, n} in status order. Counted on a connection of their own
// and kept until anything commits a change to the file, so a status poll costs a version check
// and never waits behind other statements.
Rows task_counts();

// A number that moves after every commit this process makes to the store (and whenever the store
// is opened or closed); read it before reading what it guards. False when the store has no
// separate readers (not open, or not in WAL mode): then nothing may be concluded from it.
// Commits by other programs do not move it ("PRAGMA data_version" tells of those).
bool commit_mark(std::uint64_t& mark);

// Decodes a tasks row's JSON column (refs or outputs) from its stored value the way task_row()
// does; `task_id` names the row in the warning about unreadable text.
nlohmann::ordered_json task_json_column(const Value& stored, const char* col, std::string_view task_id);

// Reference list -> list of {path, role, label}. Bare texts become role "ref"; maps need a
// non-empty path; anything else is dropped. null, an empty value or a non-list gives [].
nlohmann::ordered_json norm_refs(const nlohmann::ordered_json& refs);
// Copy of a tasks row with `refs` (normalised) and `outputs` decoded from their JSON text.
// A column whose text is not valid JSON reads as [] and a warning goes to the technical log.
Row task_row(const Row& t);

// Inserts the project "Mặc định" when there is no project at all.
void ensure_default_project();

// Proxy passwords are never stored in clear. Writers may pass plain passwords: the connection
// protects every non-empty value written to proxies.password (insert or update) by itself.
// Readers of proxies.password must turn the stored form back with reveal_password() (a plain
// value left by an older file passes through unchanged). Empty stays empty both ways.
std::string protect_password(std::string_view plain);
std::string reveal_password(std::string_view stored);
// Copy of a proxies row with its `password` member revealed (rows without it are returned as is).
Row proxy_row(const Row& row);
// The same two are SQL functions of the connection, for statements that want them inline:
// zr_protect(text) and zr_reveal(text), e.g. "SELECT host, port, username, zr_reveal(password)
// AS password FROM proxies WHERE id=?". A password that cannot be turned back (its key file was
// lost) reads as empty text, with a warning in the technical log.

// The store's lock: reentrant, like std::recursive_mutex. When a thread's outermost hold ends it
// also publishes what the writes made under it changed (accounts_version) and, while
// watch_lock_holds is on, how long the hold lasted.
class StoreLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::recursive_mutex m_;
};

// Holds the store's lock for a caller that must keep other threads out across several
// operations (rarely needed; prefer many()).
std::unique_lock<StoreLock> lock();

// A number that changes once a change to the accounts or settings tables has been committed
// through the store, whenever another program has committed anything to the file, and when the
// store is opened again. Something read from those tables after this number stays current as long
// as the number reads the same (read the number first, then the tables).
std::uint64_t accounts_version();

// For benchmarks: while on, the store keeps the longest time any thread held its lock at a
// stretch (outermost lock to its release). longest_lock_hold() gives it in seconds and starts
// the next span.
void watch_lock_holds(bool on);
double longest_lock_hold();

}  // namespace zrstudio::db
