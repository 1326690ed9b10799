/*
 * Exercises the SQLite store against real files in temporary folders: schema creation and upgrade,
 * queries and writes, settings, the activity log, protected proxy passwords, cached counts and
 * read sessions. The store is one connection shared by the process, so db::init decides which file
 * the following calls work on, and calling it again on the same file stands for a restart of the
 * program. The fixture gives each case its own folder but leaves opening to the test, which lets a
 * test lay down an older file first. Plain SQLite connections made beside the store play another
 * program, or show what has really been committed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/platform/secret_store.h"

namespace fs = std::filesystem;
namespace db = zrstudio::db;
using ojson = nlohmann::ordered_json;

namespace {

// The comma operator makes the call run while the namespace's variables are initialized, ahead of
// the tests; its result is dropped and the bool just gives the initializer an object to fill.
[[maybe_unused]] const bool secrets_provided = (zrstudio::platform::provide_store_secrets(), true);

// Makes a new, empty folder that the caller must remove. mkdtemp replaces the X's in place, so it
// needs the writable buffer of tmpl, and the pointer it returns points into that same buffer; the
// path is therefore built before tmpl goes out of scope.
fs::path make_temp() {
  std::string tmpl = (fs::temp_directory_path() / "zr-db-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  if (!d) throw std::runtime_error("mkdtemp");
  return fs::path(d);
}

// Runs SQL on the file through a separate plain connection, as an older program version or an
// outside tool would.
void raw_exec(const fs::path& file, const std::string& sql) {
  // sqlite3_exec runs all statements of the text in turn and stops at the first that fails. An
  // ASSERT in here leaves this helper only: the calling test is marked failed but goes on with its
  // next line.
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &c), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before it is freed, and the connection is closed before the result is
  // checked, so failing SQL leaves neither memory nor a file handle behind.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(c);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

struct Col {
  std::string name, type;
  int notnull;
  ojson dflt;  // null or the default's text as SQLite keeps it
  // Position within the primary key counted from 1, or 0 for a column outside the key.
  int pk;
};

// Every column of every table as the store must create it.
const std::vector<std::pair<std::string, std::vector<Col>>> EXPECTED = {
    {"projects", {{"id", "TEXT", 0, nullptr, 1}, {"name", "TEXT", 1, nullptr, 0}, {"created_at", "REAL", 1, nullptr, 0}}},
    {"tasks",
     {{"id", "TEXT", 0, nullptr, 1},
      {"project_id", "TEXT", 1, nullptr, 0},
      {"seq", "INTEGER", 1, nullptr, 0},
      {"kind", "TEXT", 1, nullptr, 0},
      {"prompt", "TEXT", 1, nullptr, 0},
      {"ratio", "TEXT", 1, nullptr, 0},
      {"refs", "TEXT", 1, "'[]'", 0},
      {"status", "TEXT", 1, nullptr, 0},
      {"progress", "INTEGER", 1, "0", 0},
      {"message", "TEXT", 1, "''", 0},
      {"account_id", "TEXT", 0, nullptr, 0},
      {"session_id", "TEXT", 0, nullptr, 0},
      {"outputs", "TEXT", 1, "'[]'", 0},
      {"attempts", "INTEGER", 1, "0", 0},
      {"created_at", "REAL", 1, nullptr, 0},
      {"updated_at", "REAL", 1, nullptr, 0},
      {"origin", "TEXT", 1, "'muse'", 0},
      {"cont_session", "TEXT", 0, nullptr, 0},
      {"cont_skip", "TEXT", 0, nullptr, 0},
      {"parent_seq", "INTEGER", 0, nullptr, 0},
      {"last_session", "TEXT", 0, nullptr, 0},
      {"last_account", "TEXT", 0, nullptr, 0},
      {"out_no", "INTEGER", 0, nullptr, 0},
      {"wait_since", "REAL", 0, nullptr, 0},
      {"saved_files", "TEXT", 0, nullptr, 0},
      {"send_at", "REAL", 0, nullptr, 0},
      {"send_account", "TEXT", 0, nullptr, 0}}},
    {"accounts",
     {{"id", "TEXT", 0, nullptr, 1},
      {"seq", "INTEGER", 1, nullptr, 0},
      {"name", "TEXT", 1, nullptr, 0},
      {"email", "TEXT", 1, "''", 0},
      {"enabled", "INTEGER", 1, "1", 0},
      {"image_threads", "INTEGER", 1, "2", 0},
      {"video_threads", "INTEGER", 1, "2", 0},
      {"proxy_id", "TEXT", 0, nullptr, 0},
      {"status", "TEXT", 1, "'unknown'", 0},
      {"status_msg", "TEXT", 1, "''", 0},
      {"checked_at", "REAL", 0, nullptr, 0},
      {"created_at", "REAL", 1, nullptr, 0},
      {"quota_pct", "INTEGER", 0, nullptr, 0},
      {"quota_reset", "REAL", 0, nullptr, 0},
      {"quota_status", "TEXT", 1, "''", 0},
      {"quota_tier", "TEXT", 1, "''", 0},
      {"quota_label", "TEXT", 1, "''", 0},
      {"topup_pct", "INTEGER", 0, nullptr, 0},
      {"topup_label", "TEXT", 1, "''", 0},
      {"quota_checked_at", "REAL", 0, nullptr, 0}}},
    {"proxies",
     {{"id", "TEXT", 0, nullptr, 1},
      {"label", "TEXT", 1, "''", 0},
      {"host", "TEXT", 1, nullptr, 0},
      {"port", "INTEGER", 1, nullptr, 0},
      {"username", "TEXT", 1, "''", 0},
      {"password", "TEXT", 1, "''", 0},
      {"status", "TEXT", 1, "'unknown'", 0},
      {"ping_ms", "INTEGER", 0, nullptr, 0},
      {"ip", "TEXT", 1, "''", 0},
      {"country", "TEXT", 1, "''", 0},
      {"checked_at", "REAL", 0, nullptr, 0},
      {"created_at", "REAL", 1, nullptr, 0}}},
    {"characters",
     {{"id", "TEXT", 0, nullptr, 1},
      {"name", "TEXT", 1, nullptr, 0},
      {"note", "TEXT", 1, "''", 0},
      {"images", "TEXT", 1, "'[]'", 0},
      {"created_at", "REAL", 1, nullptr, 0}}},
    {"settings", {{"key", "TEXT", 0, nullptr, 1}, {"value", "TEXT", 1, nullptr, 0}}},
    {"logs", {{"id", "INTEGER", 0, nullptr, 1}, {"t", "REAL", 1, nullptr, 0}, {"text", "TEXT", 1, nullptr, 0}}},
};

// Compares the open file with EXPECTED by position, so a column that exists but stands in the
// wrong place fails too. It runs after opening a new file as well as an upgraded one, which holds
// both ways of reaching the schema to the same list.
void expect_schema() {
  for (const auto& [table, cols] : EXPECTED) {
    auto info = db::q("PRAGMA table_info(" + table + ")");
    // The sizes must agree before the loop, since info is indexed with the positions of cols.
    ASSERT_EQ(info.size(), cols.size()) << table;
    for (size_t i = 0; i < cols.size(); ++i) {
      const auto& r = info[i];
      const auto& c = cols[i];
      EXPECT_EQ(r["name"], c.name) << table << " #" << i;
      EXPECT_EQ(r["type"], c.type) << table << "." << c.name;
      EXPECT_EQ(r["notnull"], c.notnull) << table << "." << c.name;
      // Defaults are compared as the SQL text of the definition: an empty string shows up as two
      // quote characters and a zero as the text 0, while a column without a default gives null.
      EXPECT_EQ(r["dflt_value"], c.dflt) << table << "." << c.name;
      EXPECT_EQ(r["pk"], c.pk) << table << "." << c.name;
    }
  }
  auto fk = db::q("PRAGMA foreign_key_list(tasks)");
  ASSERT_EQ(fk.size(), 1u);
  EXPECT_EQ(fk[0]["table"], "projects");
  EXPECT_EQ(fk[0]["from"], "project_id");
  EXPECT_EQ(fk[0]["to"], "id");
  EXPECT_EQ(fk[0]["on_delete"], "CASCADE");
  // table_info does not tell whether an id column is AUTOINCREMENT, so the word is looked up in
  // the CREATE TABLE text that SQLite keeps. The log's promise that ids never repeat depends on
  // it.
  auto logs_sql = db::one("SELECT sql FROM sqlite_master WHERE name='logs'");
  EXPECT_NE((*logs_sql)["sql"].get<std::string>().find("AUTOINCREMENT"), std::string::npos);
}

// Gives each test a folder of its own. The database is not opened in SetUp; a test calls open()
// when its file is ready, and calls it again to go through the start-up steps on existing data.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp();
    file_ = dir_ / "studio.db";
  }
  // Removes the whole folder, which also takes the key file, the WAL files and further databases
  // that a test placed under dir_.
  void TearDown() override { fs::remove_all(dir_); }
  void open() { db::init(file_); }

  // Inserts a task directly and returns its new id. The times are fixed at 1.0, so a later stamp
  // with the current time is easy to tell apart, and seq is 1 for every task made here. Columns
  // that are not listed take their schema defaults, such as an empty message and '[]' for outputs.
  std::string add_task(const std::string& project, const std::string& status, const std::string& origin = "muse") {
    std::string id = db::new_id();
    db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at, origin) "
          "VALUES(?,?,?,?,?,?,?,?,?,?)",
          {id, project, 1, "image", "p", "9:16", status, 1.0, 1.0, origin});
    return id;
  }
  // The query has no order, so the answer is certain only while a single project exists, as right
  // after a new file is opened. With no project at all, value() throws.
  std::string project() { return db::one("SELECT id FROM projects LIMIT 1").value()["id"]; }

  fs::path dir_, file_;
};

}  // namespace

// Covers what opening a file that did not exist must leave behind, then opens it a second time to
// show that the start-up steps can be repeated without adding another default project.
TEST_F(DbTest, FreshFileHasFullSchemaWalAndDefaultProject) {
  open();
  expect_schema();
  // The ix_ prefix leaves out the indexes SQLite makes itself for primary keys, whose names start
  // with sqlite_autoindex. Sorting by name gives the fixed positions used below.
  auto idx = db::q("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND name LIKE 'ix_%' ORDER BY name");
  ASSERT_EQ(idx.size(), 5u);
  EXPECT_EQ(idx[0]["name"], "ix_tasks_project");
  EXPECT_EQ(idx[1]["name"], "ix_tasks_queued_image");  // the dispatch order of each group's queue
  EXPECT_EQ(idx[2]["name"], "ix_tasks_queued_video");
  EXPECT_EQ(idx[3]["name"], "ix_tasks_status");
  EXPECT_EQ(idx[4]["name"], "ix_tasks_unnumbered");  // videos still waiting for a file number
  auto ip = db::q("PRAGMA index_info(ix_tasks_project)");
  // Column order matters in this index: with project_id first and seq second it can find one
  // project's tasks and deliver them in seq order without a separate sort.
  ASSERT_EQ(ip.size(), 2u);
  EXPECT_EQ(ip[0]["name"], "project_id");
  EXPECT_EQ(ip[1]["name"], "seq");
  auto is = db::q("PRAGMA index_info(ix_tasks_status)");
  ASSERT_EQ(is.size(), 1u);
  EXPECT_EQ(is[0]["name"], "status");

  // The schema comments are kept with the table definitions.
  auto sql_of = [](const char* t) { return db::one("SELECT sql FROM sqlite_master WHERE name=?", {t}).value()["sql"].get<std::string>(); };
  // SQLite stores the text of a table definition with its inner comments, so they can be searched
  // for here. The match is exact, so rewording a comment in the schema means changing this list as
  // well.
  for (const char* c : {"-- image | video", "-- 9:16 | 16:9 | 1:1", "-- json: đường dẫn ảnh tham chiếu trên máy",
                        "-- idle | queued | running | done | error | stopped", "-- side chat bên Muse",
                        "-- json: file kết quả (đường dẫn tương đối thư mục output)"})
    EXPECT_NE(sql_of("tasks").find(c), std::string::npos) << c;
  EXPECT_NE(sql_of("accounts").find("-- unknown | ok | logged_out | error | checking"), std::string::npos);
  EXPECT_NE(sql_of("characters").find("-- json: đường dẫn ảnh trong data/characters"), std::string::npos);
  // one() gives an empty result when no row matches; opening does not create this table.
  EXPECT_FALSE(db::one("SELECT name FROM sqlite_master WHERE name='stats_daily'"));

  EXPECT_EQ(db::one("PRAGMA journal_mode").value()["journal_mode"], "wal");
  // Foreign key enforcement belongs to the connection and is normally off in SQLite until it is
  // asked for, whereas WAL mode is recorded in the file. Both are read back through the store's
  // own connection.
  EXPECT_EQ(db::one("PRAGMA foreign_keys").value()["foreign_keys"], 1);
  auto projects = db::q("SELECT id, name FROM projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "Mặc định");
  // A new file holds no settings rows at all, so the default values that get_setting returns do
  // not come from the table.
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM settings").value()["n"], 0);

  // Opening again changes nothing.
  open();
  expect_schema();
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 1);
}

// Builds a file with 16 columns in tasks and 12 in accounts, and without the characters, settings
// and logs tables. Opening must add the 11 missing task columns and 8 account columns behind the
// old ones, create the absent tables, and repair states that only made sense while the former run
// was alive.
TEST_F(DbTest, OldFileGetsColumnsInOrderAndRepairs) {
  raw_exec(file_, R"(
    CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at REAL NOT NULL);
    CREATE TABLE tasks (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
      seq INTEGER NOT NULL, kind TEXT NOT NULL, prompt TEXT NOT NULL, ratio TEXT NOT NULL,
      refs TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0,
      message TEXT NOT NULL DEFAULT '', account_id TEXT, session_id TEXT, outputs TEXT NOT NULL DEFAULT '[]',
      attempts INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL, updated_at REAL NOT NULL);
    CREATE TABLE accounts (id TEXT PRIMARY KEY, seq INTEGER NOT NULL, name TEXT NOT NULL, email TEXT NOT NULL DEFAULT '',
      enabled INTEGER NOT NULL DEFAULT 1, image_threads INTEGER NOT NULL DEFAULT 2, video_threads INTEGER NOT NULL DEFAULT 2,
      proxy_id TEXT, status TEXT NOT NULL DEFAULT 'unknown', status_msg TEXT NOT NULL DEFAULT '', checked_at REAL,
      created_at REAL NOT NULL);
    CREATE TABLE proxies (id TEXT PRIMARY KEY, label TEXT NOT NULL DEFAULT '', host TEXT NOT NULL, port INTEGER NOT NULL,
      username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'unknown',
      ping_ms INTEGER, ip TEXT NOT NULL DEFAULT '', country TEXT NOT NULL DEFAULT '', checked_at REAL,
      created_at REAL NOT NULL);
    INSERT INTO projects VALUES('p1', 'Cũ', 1);
    INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, progress, message, account_id, session_id,
      outputs, attempts, created_at, updated_at)
      VALUES('t1', 'p1', 1, 'video', 'x', '9:16', 'running', 40, 'Đang tạo', 'acc1', 'sess1', '["a.mp4"]', 1, 1, 2);
    INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at)
      VALUES('t2', 'p1', 2, 'image', 'y', '1:1', 'done', 1, 2);
    INSERT INTO accounts(id, seq, name, status, status_msg, created_at) VALUES('acc1', 1, 'A', 'checking', 'đang kiểm', 1);
    INSERT INTO accounts(id, seq, name, status, created_at) VALUES('acc2', 2, 'B', 'logged_out', 1);
    INSERT INTO proxies(id, host, port, username, password, created_at) VALUES('px1', 'h', 8080, 'u', 'bí:mật@1', 1);
    INSERT INTO proxies(id, host, port, created_at) VALUES('px2', 'h2', 8081, 1);
  )");
  open();
  expect_schema();  // added columns are in their listed order, after the old ones

  auto t1 = db::one("SELECT * FROM tasks WHERE id='t1'").value();
  // t1 was stored as running at 40 percent, work that no process is doing any more. Opening puts
  // it back in the queue with progress 0 and a new message, but keeps the account, session,
  // attempt count, outputs and even updated_at, so nothing needed to carry on is lost.
  EXPECT_EQ(t1["status"], "queued");
  EXPECT_EQ(t1["progress"], 0);
  EXPECT_EQ(t1["message"], "Chạy tiếp sau khi mở lại app");
  EXPECT_EQ(t1["account_id"], "acc1");
  EXPECT_EQ(t1["session_id"], "sess1");
  EXPECT_EQ(t1["attempts"], 1);
  EXPECT_EQ(t1["outputs"], "[\"a.mp4\"]");
  EXPECT_EQ(t1["updated_at"], 2.0);
  EXPECT_EQ(t1["origin"], "muse");
  // Columns that allow null are added without a value, so existing rows read null in them.
  for (const char* c : {"cont_session", "cont_skip", "parent_seq", "last_session", "last_account", "out_no",
                        "wait_since", "saved_files", "send_at", "send_account"})
    EXPECT_TRUE(t1[c].is_null()) << c;
  // The reset applies to running tasks; a finished one keeps its status.
  EXPECT_EQ(db::one("SELECT status FROM tasks WHERE id='t2'").value()["status"], "done");

  auto a1 = db::one("SELECT * FROM accounts WHERE id='acc1'").value();
  // A check that was under way cannot finish after a restart, so 'checking' becomes 'unknown'. The
  // status message stays, and acc2 shows that a settled result such as 'logged_out' is not
  // touched.
  EXPECT_EQ(a1["status"], "unknown");
  EXPECT_EQ(a1["status_msg"], "đang kiểm");
  // SQLite adds a NOT NULL column to an existing table only with a non-null default, which is why
  // this one reads as empty text in old rows while the nullable quota_pct reads null.
  EXPECT_EQ(a1["quota_status"], "");
  EXPECT_TRUE(a1["quota_pct"].is_null());
  EXPECT_EQ(db::one("SELECT status FROM accounts WHERE id='acc2'").value()["status"], "logged_out");

  // The existing project stays the only one.
  auto projects = db::q("SELECT id FROM projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["id"], "p1");

  // A password stored in clear by the older file is protected right away, and still usable.
  auto px = db::one("SELECT password FROM proxies WHERE id='px1'").value()["password"].get<std::string>();
  // rfind with start position 0 can match only at the very beginning, so this tests for the prefix
  // without searching the rest of the text.
  EXPECT_EQ(px.rfind("enc1:", 0), 0u) << px;
  EXPECT_EQ(px.find("bí:mật"), std::string::npos);
  EXPECT_EQ(db::reveal_password(px), "bí:mật@1");
  // An empty password is stored as empty and gets no prefix, so comparing the column with '' still
  // tells whether a password is set.
  EXPECT_EQ(db::one("SELECT password FROM proxies WHERE id='px2'").value()["password"], "");
}

// The reset at opening looks at the origin too: a running task with origin 'merge' keeps its
// status, progress, message and account, where a running 'muse' task would go back to the queue.
TEST_F(DbTest, RunningJoinRowsAreLeftAlone) {
  open();
  std::string p = project();
  std::string merge = add_task(p, "running", "merge");
  std::string done = add_task(p, "done");
  db::x("UPDATE tasks SET progress=55, message='ghép', account_id='a' WHERE id=?", {merge});
  // Every column of every row is captured, so a change to any field, updated_at included, would
  // show. Sorting by id gives both snapshots the same row order.
  auto before = db::q("SELECT * FROM tasks ORDER BY id");
  open();
  EXPECT_EQ(db::q("SELECT * FROM tasks ORDER BY id"), before);
  (void)done;
}

TEST_F(DbTest, DeletedProjectsGiveANewDefaultAndCascadeToTasks) {
  open();
  std::string p = project();
  add_task(p, "idle");
  add_task(p, "queued");
  // The result counts the rows the statement itself deleted. The two tasks removed by the cascade
  // are not part of it, so it is 1 and not 3.
  EXPECT_EQ(db::x("DELETE FROM projects WHERE id=?", {p}), 1);
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM tasks").value()["n"], 0);
  // Opening makes a default project whenever none is left, not just for a new file. It gets a new
  // id, so a remembered id of the deleted project does not come to mean the new one.
  open();
  auto projects = db::q("SELECT id, name FROM projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "Mặc định");
  EXPECT_NE(projects[0]["id"], p);
  // Foreign keys are enforced: a task of a missing project is refused.
  EXPECT_THROW(add_task("nope", "idle"), db::Error);
}

// Pins how values pass in both directions: which JSON types come out of a row, which go in as
// placeholders, and what a query without rows gives.
TEST_F(DbTest, RowsCarryColumnNamesAndSqliteValues) {
  open();
  // A bool is bound as the integer 1. The last value, 2 to the power 40 or 1099511627776, does not
  // fit 32 bits and so shows that integers travel at full 64-bit width.
  auto r = db::one("SELECT 1 AS i, 2.5 AS r, NULL AS n, 'Tiếng Việt' AS s, ? AS b, ? AS big", {true, INT64_C(1) << 40});
  ASSERT_TRUE(r);
  // Comparing the dumped text also checks the order of the keys, which must follow the order of
  // the columns in the query.
  EXPECT_EQ(r->dump(), R"({"i":1,"r":2.5,"n":null,"s":"Tiếng Việt","b":1,"big":1099511627776})");
  EXPECT_FALSE(db::one("SELECT id FROM projects WHERE id=?", {"không có"}));
  EXPECT_TRUE(db::q("SELECT id FROM projects WHERE 0").empty());
  // one() gives the first row in the query's order.
  db::x("INSERT INTO projects(id, name, created_at) VALUES('b', 'B', 5), ('a', 'A', 6)");
  // A was created at 6 and B at 5, so descending order puts A first although B was inserted first.
  EXPECT_EQ(db::one("SELECT name FROM projects WHERE id IN ('a', 'b') ORDER BY created_at DESC").value()["name"], "A");
  // Values only through placeholders: a quote in a value is just text.
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?, ?, ?)", {"q", "x'); DROP TABLE tasks; --", 1});
  EXPECT_EQ(db::one("SELECT name FROM projects WHERE id='q'").value()["name"], "x'); DROP TABLE tasks; --");
  // table_info gives no rows for a table that does not exist, so 27 columns show that tasks
  // survived the text above.
  EXPECT_EQ(db::q("PRAGMA table_info(tasks)").size(), 27u);
}

// Each bad statement must raise db::Error, and the single connection must still work afterwards,
// since all later calls of the program share it.
TEST_F(DbTest, FailuresReachTheCallerAndLeaveTheConnectionUsable) {
  open();
  struct Case {
    const char* sql;
    db::Args args;
  };
  const Case cases[] = {
      {"SELECT nope FROM projects", {}},
      {"SELECT ?", {}},                                   // too few values
      {"SELECT 1", {1}},                                  // too many values
      {"SELECT ?", {ojson::array({1})}},                  // a value that cannot be bound
      {"SELECT 1; DELETE FROM projects", {}},             // one statement at a time
      {"INSERT INTO projects(id) VALUES('x')", {}},       // NOT NULL
  };
  for (const auto& c : cases) EXPECT_THROW(db::q(c.sql, c.args), db::Error) << c.sql;
  // Still 1, so neither the DELETE behind the semicolon nor the incomplete INSERT took effect. The
  // update that follows shows that no failed statement blocks the next write.
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 1);
  EXPECT_EQ(db::x("UPDATE projects SET name='Y'"), 1);
}

// A batch runs as one transaction: either every row is stored or none is, wherever in the list the
// failure occurs.
TEST_F(DbTest, ManyIsAllOrNothing) {
  open();
  const std::string sql = "INSERT INTO projects(id, name, created_at) VALUES(?,?,?)";
  // An empty list is allowed and stores nothing.
  db::many(sql, {});
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 1);
  // The third row repeats the key 'a' after two good rows have gone in. The count returning to 1,
  // the default project, shows that those two were taken back.
  EXPECT_THROW(db::many(sql, {{"a", "A", 1}, {"b", "B", 2}, {"a", "dup", 3}, {"c", "C", 4}}), db::Error);
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 1);
  // Here the second row breaks NOT NULL on name, so the valid first row must disappear again as
  // well.
  EXPECT_THROW(db::many(sql, {{"a", "A", 1}, {"b", nullptr, 2}}), db::Error);
  EXPECT_THROW(db::many(sql, {{"a", "A", 1}, {"b", "B"}}), db::Error);  // wrong number of values
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 1);
  // The connection is back in autocommit mode and the next batch works.
  db::many(sql, {{"a", "A", 1}, {"b", "B", 2}});
  // One default project plus two new rows. The ids a and b could be used again only because the
  // failed batches above left nothing stored.
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 3);
  db::x("INSERT INTO projects(id, name, created_at) VALUES('c', 'C', 3)");
  open();  // reopening shows it was committed
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 4);
}

// update() builds its statement from a table name and field names, which cannot be bound as
// placeholders. The test covers the time stamp it adds for tasks and the check of names that has
// to come before any SQL is run.
TEST_F(DbTest, UpdateStampsTasksOnlyAndChecksNames) {
  open();
  std::string p = project();
  std::string t = add_task(p, "queued");
  // Reads the stored value anew at each call, so it shows what the last update wrote.
  auto updated = [&] { return db::one("SELECT updated_at FROM tasks WHERE id=?", {t}).value()["updated_at"].get<double>(); };

  db::update("tasks", t, {});
  EXPECT_EQ(updated(), 1.0);  // no field: nothing runs

  db::update("tasks", t, {{"status", "running"}, {"progress", 30}});
  auto r = db::one("SELECT status, progress, updated_at FROM tasks WHERE id=?", {t}).value();
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["progress"], 30);
  // The time is in seconds since 1970, and 1.6e9 falls in 2020. A current clock is beyond that,
  // while the 1.0 written by add_task is far below, so the comparison tells a stamp from the old
  // value without knowing the exact time.
  EXPECT_GT(r["updated_at"].get<double>(), 1.6e9);

  // A caller's own updated_at is replaced by the current time.
  db::update("tasks", t, {{"updated_at", 5.0}, {"account_id", nullptr}});
  EXPECT_GT(updated(), 1.6e9);

  // Other tables get no updated_at (accounts has no such column, so stamping would fail).
  db::x("INSERT INTO accounts(id, seq, name, created_at) VALUES('a1', 1, 'A', 1)");
  db::update("accounts", "a1", {{"name", "Bê"}, {"enabled", 0}});
  auto a = db::one("SELECT name, enabled FROM accounts WHERE id='a1'").value();
  EXPECT_EQ(a["name"], "Bê");
  EXPECT_EQ(a["enabled"], 0);

  // An id that matches nothing is not an error, and the task that does exist must keep its status.
  db::update("tasks", "không có", {{"status", "done"}});  // no row: no error
  EXPECT_EQ(db::one("SELECT status FROM tasks WHERE id=?", {t}).value()["status"], "running");

  // Names that are not the table's own columns never reach the statement text.
  double before = updated();
  // The bad name comes after a valid field on purpose: the whole list has to be checked before
  // anything runs, or message would already be changed. Pasted into the statement, the second name
  // would set status as an extra assignment, and the third would turn the rest, WHERE included,
  // into a comment.
  for (const char* bad : {"nope", "status='done', prompt", "status=status--", ""})
    EXPECT_THROW(db::update("tasks", t, {{"message", "x"}, {bad, "y"}}), db::Error) << bad;
  EXPECT_THROW(db::update("tasks; DROP TABLE tasks", t, {{"status", "done"}}), db::Error);
  // A table that is not in this file is refused like a malformed name.
  EXPECT_THROW(db::update("stats_daily", t, {{"images", 1}}), db::Error);
  auto after = db::one("SELECT status, message, updated_at FROM tasks WHERE id=?", {t}).value();
  EXPECT_EQ(after["status"], "running");
  EXPECT_EQ(after["message"], "");
  // The refused calls did not stamp the task either.
  EXPECT_EQ(after["updated_at"].get<double>(), before);

  // A table made after opening (by another area) is known on first use.
  db::x("CREATE TABLE extra (id TEXT PRIMARY KEY, v INTEGER)");
  db::x("INSERT INTO extra VALUES('e', 1)");
  // Works without an updated_at column in the new table, and finds the column v although the table
  // was created after the store was opened.
  db::update("extra", "e", {{"v", 2}});
  EXPECT_EQ(db::one("SELECT v FROM extra").value()["v"], 2);
}

// Defaults are laid under the stored rows: a key without a row gives its default, a stored row
// wins, and all_settings() shows both together.
TEST_F(DbTest, SettingsReadDefaultsAndStoredText) {
  open();
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"output_dir", ""},        {"account_mode", "rotate"},       {"max_retries", "1"},
      {"image_timeout", "300"},  {"video_timeout", "1800"},        {"chrome_hidden", "1"},
      {"max_parallel_accounts", "0"}, {"max_total_threads", "8"},  {"tour_done", "0"},
      {"stats_enabled", "1"},    {"use_topup", "1"},               {"vpn_location", "random-us"},
      {"touch_vpn", "1"},        {"video_when_out", "1"}};
  ojson all = db::all_settings();
  ASSERT_EQ(all.size(), defaults.size());
  // The list is walked side by side with the returned object, so each default is checked for its
  // position as well as its value, through all_settings() and get_setting() alike.
  size_t i = 0;
  for (auto it = all.begin(); it != all.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), defaults[i].first);
    EXPECT_EQ(it.value(), defaults[i].second);
    EXPECT_EQ(db::get_setting(defaults[i].first), defaults[i].second);
  }
  // A key with neither a default nor a stored row reads as empty text and raises no error.
  EXPECT_EQ(db::get_setting("lang"), "");
  EXPECT_EQ(db::get_setting("install_id"), "");

  // Storing an empty value is allowed and reads back as empty text.
  db::set_setting("output_dir", "");
  EXPECT_EQ(db::get_setting("output_dir"), "");
  db::set_setting("image_timeout", "45");
  EXPECT_EQ(db::get_setting("image_timeout"), "45");
  // A number may be passed, but the column is text, so 12 is kept and returned as "12".
  db::set_setting("max_total_threads", 12);
  EXPECT_EQ(db::one("SELECT value FROM settings WHERE key='max_total_threads'").value()["value"], "12");
  // The second write replaces the first: the key is the table's primary key, so a setting has at
  // most one row.
  db::set_setting("lang", "en");
  db::set_setting("lang", "vi");
  all = db::all_settings();
  // The 14 defaults plus lang, the one stored key that has no default. Stored values for keys with
  // a default replace it in place and add no entry.
  EXPECT_EQ(all.size(), 15u);
  EXPECT_EQ(all["image_timeout"], "45");
  EXPECT_EQ(all["max_total_threads"], "12");
  // Keys without a default are listed after those with one.
  EXPECT_EQ(std::prev(all.end()).key(), "lang");
  EXPECT_EQ(all["lang"], "vi");
  EXPECT_EQ(all.begin().key(), "output_dir");  // defaults keep their order
}

// Covers the two rules a reader of the log depends on: the table keeps the newest 5000 entries,
// and an id is not used twice, even after the log was emptied.
TEST_F(DbTest, ActivityLogKeepsNewestAndIdsNeverRepeat) {
  open();
  {
    // One transaction around the appends only to keep the test fast; each append still runs its
    // own two statements.
    auto lk = db::lock();
    // The transaction belongs to the shared connection, so the lock is held from BEGIN to COMMIT;
    // otherwise statements of other threads could end up inside it. log() takes the same lock
    // again on this thread, which works because it is reentrant.
    db::x("BEGIN");
    for (int i = 1; i <= 5001; ++i) db::log("[HỆ THỐNG] dòng " + std::to_string(i));
    db::x("COMMIT");
  }
  auto stats = db::one("SELECT COUNT(*) n, MIN(id) lo, MAX(id) hi FROM logs").value();
  // With 5001 entries appended and 5000 kept, just the entry with id 1 has been dropped, leaving
  // ids 2 to 5001.
  EXPECT_EQ(stats["n"], 5000);
  EXPECT_EQ(stats["lo"], 2);
  EXPECT_EQ(stats["hi"], 5001);
  EXPECT_EQ(db::one("SELECT text FROM logs WHERE id=5001").value()["text"], "[HỆ THỐNG] dòng 5001");

  auto first = db::logs_since(0);
  // Without a limit argument at most 300 entries come back, oldest first: after id 0 these are ids
  // 2 to 301. A caller reaches the rest by asking again with the last id it received.
  ASSERT_EQ(first.size(), 300u);
  EXPECT_EQ(first.front()["id"], 2);
  EXPECT_EQ(first.back()["id"], 301);
  // Each entry carries id, t and text, with the time as a floating-point number.
  EXPECT_EQ(first.front().size(), 3u);
  EXPECT_TRUE(first.front()["t"].is_number_float());
  // The given id itself is excluded: after 4998 come 4999, 5000 and 5001, three entries under a
  // limit of 10, and after 5001 there is nothing.
  EXPECT_EQ(db::logs_since(4998, 10).size(), 3u);
  EXPECT_TRUE(db::logs_since(5001).empty());

  db::x("DELETE FROM logs");
  EXPECT_TRUE(db::logs_since(0).empty());
  db::log("sau khi xoá");
  auto after = db::logs_since(0);
  ASSERT_EQ(after.size(), 1u);
  // AUTOINCREMENT remembers the highest id ever given, even when the table is empty. If numbering
  // began again at 1, a reader asking for entries after 5001 would not get the new one.
  EXPECT_GT(after[0]["id"].get<int64_t>(), 5001);
  EXPECT_EQ(after[0]["text"], "sau khi xoá");
}

// Texts of the activity log as another program reading the file sees them, oldest first.
std::vector<std::string> raw_log_texts(const fs::path& file) {
  // Works through its own read-only connection, so it sees committed rows only. When the file
  // cannot be opened or the table is absent, the list stays empty.
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "SELECT text FROM logs ORDER BY id", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // The statement has to be finalized before the connection is closed, because sqlite3_close
    // refuses while one is open. Finalizing a null statement, as after a failed prepare, does
    // nothing.
    sqlite3_finalize(st);
  }
  // SQLite hands back a connection object even when opening fails, so the close is needed on that
  // path too.
  sqlite3_close(c);
  return out;
}

using Texts = std::vector<std::string>;

// Entries handed over for later keep their place ahead of whatever touches the log next, are
// stored exactly once, and are committed when stored.
TEST_F(DbTest, EntriesHandedOverForLaterComeFirstAndAreStoredOnce) {
  // The steps build on each other: each one compares the whole log, so an entry stored twice or
  // out of order in one step would show up in the next.
  open();
  db::log_soon({"một", "hai"});
  EXPECT_TRUE(raw_log_texts(file_).empty()) << "nothing is written at hand-over";
  db::log("ba");
  // log() first stores the two waiting entries and then its own, so the ids follow the order in
  // which the entries were handed in.
  EXPECT_EQ(raw_log_texts(file_), (Texts{"một", "hai", "ba"}));
  db::store_pending_logs();  // already stored: nothing again
  EXPECT_EQ(raw_log_texts(file_).size(), 3u);

  // A reader of the log gets them too, and they carry the time of the hand-over.
  auto clock = [] { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); };
  const double before = clock();
  db::log_soon({"bốn"});
  const double after = clock();
  // The pause puts the moment of storing clearly later than after. An entry stamped when it is
  // stored, and not when it is handed over, would then break the upper bound below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto rows = db::logs_since(0);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["text"], "bốn");
  EXPECT_GE(rows[3]["t"].get<double>(), before);
  EXPECT_LE(rows[3]["t"].get<double>(), after);

  // Stored by another thread, without any reader or writer asking: committed, seen from outside.
  db::log_soon({"năm", "sáu"});
  // join() makes sure the other thread has finished storing before the file is read. No other
  // store call happens in between, so what is seen there was committed by that thread.
  std::thread([] { db::store_pending_logs(); }).join();
  EXPECT_EQ(raw_log_texts(file_), (Texts{"một", "hai", "ba", "bốn", "năm", "sáu"}));

  // A clear takes the entries handed over before it: they do not come back after it.
  db::log_soon({"xoá"});
  db::clear_logs();
  db::store_pending_logs();
  EXPECT_TRUE(raw_log_texts(file_).empty());
  db::log("sau xoá");
  EXPECT_EQ(raw_log_texts(file_), Texts{"sau xoá"});

  // Opening another file first stores them in the file they were handed over for.
  db::log_soon({"bảy"});
  const fs::path other = dir_ / "other.db";
  // The waiting entry belongs to the first file, so it has to be written there before the
  // connection moves to the new one.
  db::init(other);
  db::log("khác");
  EXPECT_EQ(raw_log_texts(file_).back(), "bảy");
  // The new log holds its own line alone, so the entry from the first file was not carried over.
  EXPECT_EQ(raw_log_texts(other), Texts{"khác"});
}

TEST_F(DbTest, EntriesThatCannotBeStoredAreAnErrorAndNotRetried) {
  open();
  // Without its table, the write of the waiting entry has to fail.
  db::x("DROP TABLE logs");
  db::log_soon({"mất"});
  EXPECT_THROW(db::store_pending_logs(), db::Error);
  db::x("CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, t REAL NOT NULL, text TEXT NOT NULL)");
  // The table exists again, so a kept entry could now be stored and would stand ahead of this one.
  // Finding just this line shows that the failed entry was given up.
  db::log("sau");
  EXPECT_EQ(raw_log_texts(file_), Texts{"sau"});
}

// Runs norm_refs over the shapes that refs can have. Anything but a list gives an empty list; in a
// list, a text becomes the path of a new entry, a map needs a non-empty path, and other elements
// are dropped.
TEST(DbNormRefs, Table) {
  struct Case {
    const char* name;
    ojson in;
    ojson out;
  };
  // Maps are cut down to path, role and label, with an empty or null role becoming "ref" and such
  // a label becoming empty text. An empty bare text is kept while a map with an empty path is not.
  // In the case of dropped elements, eight go in and one comes out.
  const Case cases[] = {
      {"null", nullptr, ojson::array()},
      {"empty list", ojson::array(), ojson::array()},
      {"empty text", "", ojson::array()},
      {"not a list", ojson{{"path", "/a"}}, ojson::array()},
      {"bare text", ojson::array({"/a.png"}), ojson::parse(R"([{"path":"/a.png","role":"ref","label":""}])")},
      {"empty bare text kept", ojson::array({""}), ojson::parse(R"([{"path":"","role":"ref","label":""}])")},
      {"map trimmed to three keys",
       ojson::parse(R"([{"x":1,"label":null,"role":"","path":"/b.png"}])"),
       ojson::parse(R"([{"path":"/b.png","role":"ref","label":""}])")},
      {"role and label kept",
       ojson::parse(R"([{"path":"/c.png","role":"character","label":"Lan"}])"),
       ojson::parse(R"([{"path":"/c.png","role":"character","label":"Lan"}])")},
      {"dropped elements",
       ojson::parse(R"([{"role":"ref"},{"path":""},{"path":null},3,null,[],["/x"],"/keep"])"),
       ojson::parse(R"([{"path":"/keep","role":"ref","label":""}])")},
      {"zero and false count as empty",
       ojson::parse(R"([{"path":"/d","role":0,"label":false}])"),
       ojson::parse(R"([{"path":"/d","role":"ref","label":""}])")},
  };
  for (const auto& c : cases) {
    ojson got = zrstudio::db::norm_refs(c.in);
    // The dumps are compared so that key order counts as well: the result is path, role, label
    // even where the input listed them the other way round.
    EXPECT_EQ(got.dump(), c.out.dump()) << c.name;
  }
}

// task_row turns the JSON text in refs and outputs into real lists and passes refs through the
// same clean-up as norm_refs. It works on a row in memory, so the later parts alter the row object
// and not the database.
TEST_F(DbTest, TaskRowDecodesJsonColumns) {
  open();
  std::string t = add_task(project(), "idle");
  db::update("tasks", t, {{"refs", R"(["/a.png", {"path": "/ả.png", "role": "video", "extra": 1}])"},
                          {"outputs", ""}});
  db::Row row = db::one("SELECT * FROM tasks WHERE id=?", {t}).value();
  db::Row d = db::task_row(row);
  EXPECT_EQ(d["refs"].dump(),
            R"([{"path":"/a.png","role":"ref","label":""},{"path":"/ả.png","role":"video","label":""}])");
  // Empty text is not valid JSON, yet it counts as an empty list here.
  EXPECT_EQ(d["outputs"], ojson::array());
  EXPECT_TRUE(row["refs"].is_string());  // the caller's row is not changed
  EXPECT_EQ(d["prompt"], "p");

  row["outputs"] = R"(["x/1.png", "x/2.png"])";
  row["refs"] = nullptr;
  // A null column is handled like empty text and gives an empty list.
  d = db::task_row(row);
  EXPECT_EQ(d["outputs"].dump(), R"(["x/1.png","x/2.png"])");
  EXPECT_EQ(d["refs"], ojson::array());

  // An unreadable column gives [] for that column only, not a failed listing.
  row["outputs"] = "[\"x/1.png\"";
  row["refs"] = "{oops";
  // The warnings go to stderr, so capturing has to start before the call and be ended before the
  // text can be searched.
  testing::internal::CaptureStderr();
  d = db::task_row(row);
  std::string warned = testing::internal::GetCapturedStderr();
  // Both columns are broken, outputs by a missing bracket and refs by text that is not JSON. Each
  // gets a warning of its own, and the first is searched for together with the task's id, so the
  // row can be found.
  EXPECT_NE(warned.find("zrstudio.db WARNING: task " + t + ": cột refs"), std::string::npos) << warned;
  EXPECT_NE(warned.find("cột outputs"), std::string::npos) << warned;
  EXPECT_EQ(d["outputs"], ojson::array());
  EXPECT_EQ(d["refs"], ojson::array());
  EXPECT_EQ(d["id"], t);
}

// Twelve hex digits are 48 bits. If ids are drawn evenly, 2000 of them form about two million
// pairs, and the chance of any repeat is below one in a hundred million, so a duplicate here
// points to the generator and not to bad luck.
TEST(DbIds, TwelveLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = db::new_id();
    ASSERT_EQ(id.size(), 12u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Plain passwords go in through x(), many() and update() in turn, since each way of writing has to
// protect them. The test then looks at the stored values, at the bytes of the file, at the key
// file and at a copy that lacks the key.
TEST_F(DbTest, ProxyPasswordsAreNeverStoredInClear) {
  open();
  // Writers pass plain passwords, through any statement.
  db::x("INSERT INTO proxies(id, host, port, username, password, created_at) VALUES('p1','h',1,'u',?,1)", {"mật-khẩu:1"});
  db::many("INSERT INTO proxies(id, host, port, username, password, created_at) VALUES(?,?,?,?,?,?)",
           {{"p2", "h", 2, "u", "pw2", 1}, {"p3", "h", 3, "", "", 1}});
  db::update("proxies", "p2", {{"password", "đổi"}});
  // Writes another column of a protected row. If the stored password were protected a second time
  // here, the comparison for p1 below would fail.
  db::x("UPDATE proxies SET label='nhãn' WHERE id='p1'");

  // The password each proxy should give back, after the change made to p2.
  std::map<std::string, std::string> want = {{"p1", "mật-khẩu:1"}, {"p2", "đổi"}, {"p3", ""}};
  for (auto& r : db::q("SELECT id, password, password != '' AS has_pass FROM proxies")) {
    std::string id = r["id"], stored = r["password"];
    // has_pass is worked out in SQL from the stored text. It is right for both cases because an
    // empty password stays empty and any other gets the prefix.
    if (want[id].empty()) {
      EXPECT_EQ(stored, "") << id;
      EXPECT_EQ(r["has_pass"], 0);
    } else {
      EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << id << " " << stored;
      EXPECT_EQ(stored.find(want[id]), std::string::npos);
      EXPECT_EQ(r["has_pass"], 1);
    }
    // The two ways to the plain password must agree: reveal_password takes the stored text,
    // proxy_row takes the whole row and puts the plain text in its password field.
    EXPECT_EQ(db::reveal_password(stored), want[id]) << id;
    EXPECT_EQ(db::proxy_row(r)["password"], want[id]) << id;
  }
  // Already protected values written back are kept as they are.
  std::string stored = db::one("SELECT password FROM proxies WHERE id='p1'").value()["password"];
  // A value that already carries protection has to pass unchanged through the write. Protecting it
  // again would make the stored text differ and one reveal would no longer give the password.
  std::string again = db::protect_password("mật-khẩu:1");
  db::update("proxies", "p1", {{"password", again}});
  EXPECT_EQ(db::one("SELECT password FROM proxies WHERE id='p1'").value()["password"], again);
  EXPECT_NE(again, stored);  // fresh nonce each time

  // Nothing in the file itself holds the password.
  db::x("PRAGMA wal_checkpoint(TRUNCATE)");
  // The checkpoint has moved all committed pages from the WAL into the main file and cut the WAL
  // to nothing. Without it the newest rows might not be in this file yet, and the searches below
  // would prove nothing.
  std::ifstream in(file_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("mật-khẩu:1"), std::string::npos);
  EXPECT_EQ(bytes.find("pw2"), std::string::npos);

  // The key lives beside the file, readable by the user only.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "secret.key").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A copy of the database without its key gives no password away (and no failure).
  fs::path other = make_temp();
  // Copying the one file is enough because the checkpoint has emptied the WAL, and secret.key is
  // left behind on purpose.
  fs::copy_file(file_, other / "studio.db");
  db::init(other / "studio.db");
  // The same text could be revealed while the first file was open. The key used goes with the file
  // opened last, and here that gives empty text and no exception.
  EXPECT_EQ(db::reveal_password(stored), "");
  // This folder lies outside dir_, so TearDown would not remove it.
  fs::remove_all(other);
}

// Lets four threads log, insert batches and read at the same time. The totals come out right only
// if no write is lost and no statement slips into another thread's transaction.
TEST_F(DbTest, ManyThreadsShareTheConnection) {
  open();
  std::vector<std::thread> th;
  std::atomic<int> failures{0};
  for (int k = 0; k < 4; ++k)
    th.emplace_back([&, k] {
      // An exception that leaves a thread's function ends the whole process, so it is caught and
      // counted, and the check is made on the main thread after the joins.
      try {
        for (int i = 0; i < 50; ++i) {
          db::log("t" + std::to_string(k));
          db::many("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)",
                   {{db::new_id(), "x", 1}, {db::new_id(), "y", 2}});
          auto lk = db::lock();  // reentrant: operations inside a held lock do not block
          db::one("SELECT COUNT(*) FROM logs");
        }
      } catch (...) {
        ++failures;
      }
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(failures, 0);
  // Four threads with 50 rounds each write 200 log lines and 400 projects, and the default project
  // makes 401.
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM logs").value()["n"], 200);
  EXPECT_EQ(db::one("SELECT COUNT(*) n FROM projects").value()["n"], 401);
}

// The start sequence's call: the file and its key land in the program's data folder.
TEST(DbStart, InitOpensTheDataFolderFile) {
  // Sets the program's folder to a temporary one before init() is called without a path, since
  // that form takes the location from there.
  fs::path base = make_temp();
  zrstudio::paths::init_for_tests(base);
  db::init();
  EXPECT_TRUE(db::is_open());
  EXPECT_TRUE(fs::exists(base / "data" / "studio.db"));
  // The WAL file lies beside the database while the connection is open, which shows that WAL mode
  // is in use here as well.
  EXPECT_TRUE(fs::exists(base / "data" / "studio.db-wal"));
  db::x("INSERT INTO proxies(id, host, port, password, created_at) VALUES('p', 'h', 1, 'pw', 1)");
  EXPECT_TRUE(fs::exists(base / "data" / "secret.key"));
  // zr_reveal is an SQL function that the store adds to its connection, so a query can return the
  // plain password directly.
  EXPECT_EQ(db::one("SELECT zr_reveal(password) AS password FROM proxies").value()["password"], "pw");
  fs::remove_all(base);
}

// An output folder stored as a relative path becomes, at the next start, the absolute folder it
// names beside the program, with one log line; it is not changed again, and nothing else is.
TEST(DbStart, ARelativeOutputFolderBecomesAbsoluteOnceAtStart) {
  // The program's folder is set once per process (another test may have set it already).
  const fs::path dir = make_temp();
  try {
    zrstudio::paths::init_for_tests(dir);
  } catch (const std::logic_error&) {
  }
  // The expected paths are built from BASE() and not from dir, because the folder in force may be
  // the one that an earlier test set.
  const fs::path base = zrstudio::paths::BASE();
  const fs::path file = dir / "studio.db";
  // Stored value and the value wanted after the next start. A relative path is joined to the base
  // folder and tidied: the final slash goes, and ./a/../b comes down to b. An absolute path, empty
  // text and plain blanks stay exactly as stored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kết quả/tháng 12/", (base / "kết quả" / "tháng 12").string()},
      {"outs", (base / "outs").string()},
      {"./a/../b", (base / "b").string()},
      {"/srv/out", "/srv/out"},
      {"", ""},
      {"   ", "   "},
  };
  for (const auto& [stored, want] : cases) {
    // All cases share one file. The first opening makes it writable through the store, the log is
    // cleared of the lines of the case before, and the second opening below stands for the next
    // start, at which the setting is converted.
    db::init(file);
    db::clear_logs();
    db::set_setting("output_dir", stored);
    db::init(file);
    EXPECT_EQ(db::get_setting("output_dir"), want) << stored;
    auto logs = db::q("SELECT text FROM logs");
    // For a value that needs no change there must be no log line either.
    if (want == stored) {
      EXPECT_TRUE(logs.empty()) << stored;
      continue;
    }
    ASSERT_EQ(logs.size(), 1u) << stored;
    EXPECT_EQ(logs[0]["text"], "[HỆ THỐNG] Thư mục lưu \"" + stored + "\" là đường dẫn tương đối — đã đổi thành " + want);
    // The value is absolute by now, so a further start must leave it alone and add no second line.
    db::init(file);
    EXPECT_EQ(db::get_setting("output_dir"), want);
    EXPECT_EQ(db::q("SELECT text FROM logs").size(), 1u) << "changed once";
  }
  fs::remove_all(dir);
}

TEST_F(DbTest, CountsKeptOnOneThreadSeeChangesMadeOnAnother) {
  // Each thread keeps the counts it last read: a change committed elsewhere, by this program or
  // by another, and a file opened anew must all reach a thread that read them before.
  open();
  // One queued task is the starting state; the counts below follow from it step by step.
  std::string p = project();
  add_task(p, "queued");
  using M = std::map<std::string, std::int64_t>;
  // Guards job and quit. A filled job is a waiting request and an empty one means it is done, so
  // both threads wait on the same condition variable, each with its own test.
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool quit = false;
  // A single thread lives through the whole test, because the counts kept by a thread are what is
  // being checked; a new thread for each reading would have nothing old to show.
  std::thread poller([&] {
    for (;;) {
      std::unique_lock lk(mu);
      // The condition is tested before sleeping and after each wake-up, so a notification sent
      // before this thread waits is not lost and a stray one does no harm. Waking without a job
      // means quit.
      cv.wait(lk, [&] { return job || quit; });
      if (!job) return;
      job();
      // Emptying job is the signal that the result is ready, so it has to come after the call.
      job = nullptr;
      cv.notify_all();
    }
  });
  // The counts as the poller thread reads them.
  auto counts = [&] {
    M m;
    std::unique_lock lk(mu);
    // The job writes into m, a local variable of this call. That works because counts() does not
    // return before the job has been emptied.
    job = [&] {
      for (auto& r : db::task_counts()) m[r["status"].get<std::string>()] = r["n"].get<std::int64_t>();
    };
    cv.notify_all();
    // Waiting releases the mutex, which the poller needs in order to take the job.
    cv.wait(lk, [&] { return !job; });
    return m;
  };
  // This first reading gives the poller thread counts to keep. Each later step changes the data
  // from elsewhere and expects the poller not to answer with the kept ones.
  EXPECT_EQ(counts(), (M{{"queued", 1}}));
  db::x("UPDATE tasks SET status='done'");
  EXPECT_EQ(counts(), (M{{"done", 1}}));
  db::many("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
           "VALUES(?,?,2,'image','p','9:16',?,1,1)",
           {{db::new_id(), p, "error"}, {db::new_id(), p, "error"}});
  EXPECT_EQ(counts(), (M{{"done", 1}, {"error", 2}}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  // The deletion is committed on a connection the store knows nothing of, so it can be noticed
  // only through the file itself.
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM tasks WHERE status='error'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(counts(), (M{{"done", 1}}));
  // This thread's own counts agree, and the poller's stay right after another file is opened.
  M here;
  for (auto& r : db::task_counts()) here[r["status"].get<std::string>()] = r["n"].get<std::int64_t>();
  EXPECT_EQ(here, (M{{"done", 1}}));
  db::init(dir_ / "second.db");
  // The second file is new and has no tasks, so the result is an empty map and not the counts of
  // the file before.
  EXPECT_EQ(counts(), M{});
  db::init(file_);
  EXPECT_EQ(counts(), (M{{"done", 1}}));
  {
    // quit is changed under the mutex, so the change cannot fall between the poller's test of its
    // condition and its going to sleep, where the notification would be missed.
    std::lock_guard lk(mu);
    quit = true;
  }
  cv.notify_all();
  // The poller uses this function's local variables, and destroying a thread that has not been
  // joined ends the process.
  poller.join();
}

// Follows counts and row readers on one thread through commits made by the store, a commit made
// from outside and a change of file.
TEST_F(DbTest, ReadersSeeEachCommitAndFollowTheOpenFile) {
  open();
  std::string p = db::one("SELECT id FROM projects").value()["id"];
  add_task(p, "queued");
  add_task(p, "done");
  add_task(p, "done");
  // Turns the rows of task_counts into a map from status to number, so the order of the rows does
  // not matter. A status without tasks has no entry.
  auto counts = [] {
    std::map<std::string, std::int64_t> m;
    for (auto& r : db::task_counts()) m[r["status"].get<std::string>()] = r["n"].get<std::int64_t>();
    return m;
  };
  using M = std::map<std::string, std::int64_t>;
  EXPECT_EQ(counts(), (M{{"done", 2}, {"queued", 1}}));
  EXPECT_EQ(counts(), (M{{"done", 2}, {"queued", 1}}));  // kept: nothing changed
  db::x("UPDATE tasks SET status='running' WHERE status='queued'");
  EXPECT_EQ(counts(), (M{{"done", 2}, {"running", 1}}));
  // A change by another program on the same file counts too.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DELETE FROM tasks WHERE status='done'", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(counts(), (M{{"running", 1}}));

  // read() stops when asked and gives each column as the row objects would.
  add_task(p, "idle");
  // Collects the cells of the rows that read() hands to the callback.
  std::vector<db::Value> seen;
  // Two tasks match, and 'idle' sorts before 'running'. The callback returns false after the first
  // row, so exactly four values arrive; a second row would add four more.
  db::read("SELECT status, seq, 1.5 r, NULL z FROM tasks ORDER BY status", {}, [&](const db::Cells& c) {
    for (int i = 0; i < c.count(); ++i) seen.push_back(c.value(i));
    return false;
  });
  EXPECT_EQ(seen, (std::vector<db::Value>{"idle", 1, 1.5, nullptr}));
  // A statement that does not compile and one with a missing value both raise an error instead of
  // looking like a query without rows.
  EXPECT_THROW(db::read("SELECT nope FROM tasks", {}, [](const db::Cells&) { return true; }), db::Error);
  EXPECT_THROW(db::read("SELECT ? FROM tasks", {}, [](const db::Cells&) { return true; }), db::Error);

  // Another file opened: readers and counts move with it.
  fs::path second = dir_ / "second.db";
  db::init(second);
  EXPECT_EQ(counts(), M{});
  int rows = 0;
  // The comma expression counts the row and returns true, which asks for the next one.
  db::read("SELECT id FROM tasks", {}, [&](const db::Cells&) { return ++rows, true; });
  EXPECT_EQ(rows, 0);
  db::init(file_);
  EXPECT_EQ(counts(), (M{{"idle", 1}, {"queued", 1}}));  // opening puts running tasks back in the queue
}

// An older file has a single index for all queued tasks. Opening must drop it, build the two
// indexes by kind and the one for unnumbered videos, and keep the tasks.
TEST_F(DbTest, FormerQueueIndexIsReplacedAndRowsKept) {
  open();
  std::string p = project();
  std::vector<std::string> ids;
  for (const char* st : {"queued", "queued", "done"}) ids.push_back(add_task(p, st));
  db::init(dir_ / "other.db");  // the file is closed while it is made to look like an older one
  raw_exec(file_, R"(
    DROP INDEX ix_tasks_queued_image; DROP INDEX ix_tasks_queued_video; DROP INDEX ix_tasks_unnumbered;
    CREATE INDEX ix_tasks_queued ON tasks(project_id, seq) WHERE status='queued' AND origin='muse';
  )");
  for (int round = 0; round < 2; ++round) {  // and opening it again changes nothing more
    open();
    std::vector<std::string> names;
    // The list is compared as a whole, so the former ix_tasks_queued would be noticed if it
    // remained beside its replacements.
    for (auto& r : db::q("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'ix_tasks_%' ORDER BY name"))
      names.push_back(r["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"ix_tasks_project", "ix_tasks_queued_image", "ix_tasks_queued_video",
                                               "ix_tasks_status", "ix_tasks_unnumbered"}));
    auto rows = db::q("SELECT id, status FROM tasks ORDER BY status, id");
    ASSERT_EQ(rows.size(), 3u);
    // SQLite's integrity check also compares index entries with the table rows, so it shows that
    // the new indexes were filled from the rows already there.
    EXPECT_EQ(db::one("PRAGMA integrity_check").value()["integrity_check"], "ok");
  }
}

// A session keeps several statements open at once and lets them all see the database as it was at
// one moment, so figures read one after another agree with each other.
TEST_F(DbTest, ReadSessionStepsSeveralStatementsOverOneState) {
  open();
  std::string p = project();
  for (int i = 0; i < 3; ++i) add_task(p, "queued");
  {
    // The inner block ends the session before the second one is opened, which then starts from the
    // current state.
    db::ReadSession rs;
    auto a = rs.open("SELECT COUNT(*) FROM tasks");
    auto b = rs.open("SELECT id FROM tasks WHERE status=?", {"queued"});
    // Opening the same text twice has to give two independent statements. Were they shared,
    // binding 'done' here would replace the 'queued' that b is to search for.
    auto b2 = rs.open("SELECT id FROM tasks WHERE status=?", {"done"});  // the same text again
    ASSERT_TRUE(rs.step(a));
    EXPECT_EQ(rs.cells(a).integer(0), 3);
    EXPECT_FALSE(rs.step(a));
    EXPECT_FALSE(rs.step(a));  // stays ended
    // A commit made meanwhile is not seen by the session's later statements and rows.
    add_task(p, "queued");
    add_task(p, "done");
    // Neither b nor b2 has been stepped yet, so only a state shared by the whole session keeps the
    // two new tasks out: 3 queued and not 4, 0 done and not 1.
    int queued = 0, done = 0;
    while (rs.step(b)) ++queued;
    while (rs.step(b2)) ++done;
    EXPECT_EQ(queued, 3);
    EXPECT_EQ(done, 0);
    // No open() in this session returned 7, so stepping it is refused with an error.
    EXPECT_THROW(rs.step(7), db::Error);
    EXPECT_THROW(rs.open("SELECT nope FROM tasks"), db::Error);
  }
  // Nothing of the session is left over: the next reads see the file as it is now.
  db::ReadSession rs;
  auto n = rs.open("SELECT COUNT(*) FROM tasks");
  ASSERT_TRUE(rs.step(n));
  // The three tasks from the start plus the two added while the first session was open.
  EXPECT_EQ(rs.cells(n).integer(0), 5);
  int rows = 0;
  // A plain read works while a session is open on the same thread.
  db::read("SELECT id FROM tasks WHERE status='done'", {}, [&](const db::Cells&) { return ++rows, true; });
  EXPECT_EQ(rows, 1);
}

// The version is a value to compare, not to interpret: a caller keeps it with what it has read and
// reads again once it differs. Writes that the store makes to tasks or to the log must not move
// it, or such callers would keep reading for nothing.
TEST_F(DbTest, AccountsVersionMovesOnlyWithCommittedAccountOrSettingChanges) {
  open();
  std::string p = db::one("SELECT id FROM projects").value()["id"];
  // Uses the id as the name too, since the table requires a name.
  auto add_account = [](const char* id) {
    db::x("INSERT INTO accounts (id, seq, name, created_at) VALUES (?, 1, ?, 1)", {id, id});
  };
  add_account("A");
  // what labels a failure, change is the action, and moves tells whether the version must differ
  // afterwards. The order matters, because the actions run on one database and later ones find
  // what earlier ones left.
  struct Case {
    const char* what;
    std::function<void()> change;
    bool moves;
  } cases[] = {
      {"account updated", [] { db::update("accounts", "A", {{"image_threads", 1}}); }, true},
      {"account added", [&] { add_account("B"); }, true},
      {"every account deleted at once", [] { db::x("DELETE FROM accounts"); }, true},
      {"setting written", [] { db::set_setting("account_mode", "sequential"); }, true},
      {"every setting deleted at once", [] { db::x("DELETE FROM settings"); }, true},
      {"account update that matches no row", [] { db::x("UPDATE accounts SET seq=9 WHERE id='none'"); }, false},
      {"task written", [&] { add_task(p, "queued"); }, false},
      {"log written", [] { db::log("line"); }, false},
      {"another program commits anything", [&] { raw_exec(file_, "UPDATE tasks SET seq=seq+1"); }, true},
      {"store opened again", [&] { db::init(file_); }, true},
  };
  // Deleting a whole table is listed separately because SQLite can empty it without visiting each
  // row, so noticing changes row by row would not be enough.
  for (auto& c : cases) {
    const auto before = db::accounts_version();
    EXPECT_EQ(db::accounts_version(), before) << c.what;  // steady while nothing changes
    c.change();
    // Differing is all that is required; no direction or step size is assumed. A commit from
    // outside counts whatever table it touched, here tasks, while the store's own write to tasks
    // does not.
    EXPECT_EQ(db::accounts_version() != before, c.moves) << c.what;
  }
  // A change still inside an open transaction does not count yet (a reader cannot see it); its
  // commit does, even before the lock is let go.
  add_account("C");
  // Account C gives the update below a row to change, since the table was emptied above and an
  // update without a match does not move the version. The lock keeps other threads out of the open
  // transaction.
  auto lk = db::lock();
  const auto before = db::accounts_version();
  db::x("BEGIN");
  db::x("UPDATE accounts SET seq=seq+1");
  EXPECT_EQ(db::accounts_version(), before);
  db::x("COMMIT");
  EXPECT_NE(db::accounts_version(), before);
}

// Checks the measurement of how long the store's lock is held, which is switched on for the first
// half of the test and off for the second.
TEST_F(DbTest, LockHoldsAreTimedOnlyWhileWatched) {
  open();
  db::watch_lock_holds(true);
  {
    auto outer = db::lock();
    db::x("UPDATE tasks SET seq=seq");  // a hold inside a hold is part of the outer one
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // sleep_for waits at least the time asked for, so the hold cannot come out shorter than 30 ms.
  EXPECT_GE(db::longest_lock_hold(), 0.030);
  // The first reading reset the longest time, so the earlier hold must not be reported again.
  EXPECT_LT(db::longest_lock_hold(), 0.030);  // each reading starts a new span
  db::watch_lock_holds(false);
  {
    auto lk = db::lock();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // A hold of the same length as before leaves no trace once watching is off, so the value is
  // exactly zero and needs no tolerance.
  EXPECT_EQ(db::longest_lock_hold(), 0.0);
}
