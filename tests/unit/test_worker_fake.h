// A scripted stand-in for an account's Muse client, and a fixture that runs a private Runner on
// the program's loop against a fresh database file.
#pragma once

#include "time_limits.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/platform/secret_store.h"
#include "zrstudio/runner/worker.h"

namespace wtest {

namespace fs = std::filesystem;
using zrstudio::worker::Client;
using zrstudio::worker::Json;
using zrstudio::worker::ProxyRecord;
using zrstudio::worker::Ref;
namespace db = zrstudio::db;
namespace async = zrstudio::async;
namespace worker = zrstudio::worker;
namespace muse = zrstudio::engine::muse;
// Result type of the coroutines below; the void default lets one without a result be written
// awaitable<>.
template <class T = void>
using awaitable = boost::asio::awaitable<T>;

// What every fake client of one test shares: the calls seen and the script to follow.
struct World {
  // The argument and the space before it are left out when empty, so a quota call by account a1 is
  // stored as "a1 quota".
  std::vector<std::string> calls;  // "acc op arg"
  // Executions wait in wait_result while `hold` is set, until `gate` is set.
  bool hold = false;
  // Both parts are needed to release a waiter: setting the gate wakes it, but it checks `hold`
  // again and goes back to waiting while that is still true.
  std::unique_ptr<async::AsyncEvent> gate = std::make_unique<async::AsyncEvent>();
  // Per account: failure thrown by ensure_ready (nullptr: ready).
  std::map<std::string, std::function<void()>> ready_fail;
  // Per account: page states returned in turn by state() (the last one repeats).
  std::map<std::string, std::deque<Json>> states;
  // Per account: quota() reply.
  std::map<std::string, Json> quota;
  // Per account: sessions() reply.
  std::map<std::string, Json> sessions;
  // history() replies by conversation id ({"events": []} when absent).
  std::map<std::string, Json> histories;
  // Failures thrown by sessions() in turn (all accounts), before its reply.
  std::deque<std::function<void()>> sessions_fail;
  // Failures thrown by submit() in turn, after the message is counted as sent when `reached`.
  struct SubmitFailure {
    // Expected to throw. If it returns normally, submit() goes on and answers with a conversation
    // id as usual.
    std::function<void()> fail;
    // A reached failure uses up a number: when the first submit fails this way, the next
    // successful one returns "sess-2-abcdefgh".
    bool reached = false;
  };
  std::deque<SubmitFailure> submit_fail;
  // Replies of wait_result in turn (all accounts); empty: one image file.
  std::deque<std::function<std::vector<Json>()>> waits;
  // media_paths reply.
  std::vector<std::string> media = {"old.png|10"};
  // download bytes by path (default: "bytes of <path>").
  std::map<std::string, std::string> files;
  // Runs at the end of every download, on the loop.
  std::function<awaitable<void>()> after_download;
  // Set by open(); close() and shutdown() leave it as it is, so a test that needs it false again
  // must write it here.
  std::map<std::string, bool> has_session;
  // An empty value means no browser. adopt() fills it, while browser_start() only logs its call.
  std::map<std::string, std::optional<int>> port;
  std::map<std::string, std::optional<int>> adoptable;
  // Shared by the accounts, which keeps the conversation ids distinct across them.
  int submits = 0;
  // Filled before the hold, so a test can look at the arguments while the execution is still
  // waiting.
  std::vector<Json> wait_args;  // one record per wait_result call

  // Compares the whole entry: "a1 submit" doesn't match a submit call, whose entry carries its
  // arguments as well.
  bool saw(const std::string& call) const {
    for (auto& c : calls)
      if (c == call) return true;
    return false;
  }
  // rfind with position 0 can match only at the start, which makes it a prefix test. End an
  // account prefix with a space, or "a1" also counts the calls of "a10".
  int count_prefix(const std::string& p) const {
    int n = 0;
    for (auto& c : calls) n += c.rfind(p, 0) == 0;
    return n;
  }
};

// Plays one account by reading its replies from the shared World. The coroutine methods log their
// call before they suspend or throw, so failed calls appear in the log too. The VPN setters and
// the plain getters aren't logged.
class FakeClient final : public Client {
 public:
  FakeClient(std::string acc, World* w) : acc_(std::move(acc)), w_(w) {}
  bool vpn = false;
  std::string vpn_location;
  bool vpn_port = true;

  // Leaves no entry in the call log; tests read these fields through the fixture's `fakes` map.
  void set_vpn(bool on, const std::string& location) override {
    vpn = on;
    vpn_location = location;
  }
  void clear_vpn_port() override { vpn_port = false; }

  // The short sleep makes the coroutine really suspend, so other work on the loop can run between
  // the logged call and its outcome.
  awaitable<Json> ensure_ready(std::optional<ProxyRecord> proxy) override {
    note("ready", proxy ? proxy->host : "-");
    co_await async::sleep_for(std::chrono::milliseconds(1));
    // A missing entry and an empty function both mean ready; calling an empty std::function would
    // throw an unrelated exception. The entry stays in the map, so the failure repeats until the
    // test removes it.
    if (auto it = w_->ready_fail.find(acc_); it != w_->ready_fail.end() && it->second) it->second();
    co_return Json{{"connected", true}, {"hasChat", true}};
  }
  awaitable<void> open(std::optional<ProxyRecord> proxy, bool visible) override {
    note("open", std::string(visible ? "visible " : "hidden ") + (proxy ? proxy->host : "-"));
    // Marked before the scripted failure, so an open that throws still leaves a session behind.
    w_->has_session[acc_] = true;
    if (auto it = w_->ready_fail.find(acc_); it != w_->ready_fail.end() && it->second) it->second();
    co_return;
  }
  awaitable<Json> state() override {
    note("state", "");
    co_await async::sleep_for(std::chrono::milliseconds(1));
    // Indexing creates an empty queue for an account without a script, which then reads as not
    // connected.
    auto& q = w_->states[acc_];
    if (q.empty()) co_return Json{{"connected", false}};
    Json s = q.front();
    // The last state stays in the queue: with A and B scripted, successive calls return A, B, B.
    if (q.size() > 1) q.pop_front();
    co_return s;
  }
  awaitable<Json> quota() override {
    note("quota", "");
    // An account without a script gets a null Json, not an object.
    co_return w_->quota[acc_];
  }
  awaitable<void> refresh_session() override {
    note("refresh", "");
    co_return;
  }
  awaitable<Json> sessions() override {
    note("sessions", "");
    co_await async::sleep_for(std::chrono::milliseconds(1));
    if (!w_->sessions_fail.empty()) {
      // Moved out and popped before the call, because f() normally throws and the entry would
      // otherwise stay at the front and fail the next call too.
      auto f = std::move(w_->sessions_fail.front());
      w_->sessions_fail.pop_front();
      f();
    }
    co_return w_->sessions[acc_];
  }
  // The count is only logged; the scripted reply comes back whole, however many events it holds.
  awaitable<Json> history(std::string session_id, int count) override {
    note("history", session_id + " " + std::to_string(count));
    co_await async::sleep_for(std::chrono::milliseconds(1));
    auto it = w_->histories.find(session_id);
    co_return it != w_->histories.end() ? it->second : Json{{"events", Json::array()}};
  }
  // The third argument is neither logged nor used.
  awaitable<std::string> submit(std::string kind, std::string prompt, std::string, std::vector<Ref> refs,
                                std::optional<std::string> session_id) override {
    // For example "a1 submit video cat into new refs 0" when no conversation was given.
    note("submit", kind + " " + prompt + " into " + session_id.value_or("new") + " refs " + std::to_string(refs.size()));
    co_await async::sleep_for(std::chrono::milliseconds(1));
    if (!w_->submit_fail.empty()) {
      auto f = std::move(w_->submit_fail.front());
      w_->submit_fail.pop_front();
      // Counted before the throw, as for a message that was sent although the caller sees an
      // error.
      if (f.reached) ++w_->submits;
      f.fail();
    }
    // Incremented first, so the first id is "sess-1-abcdefgh".
    co_return "sess-" + std::to_string(++w_->submits) + "-abcdefgh";
  }
  awaitable<void> say(std::string session_id, std::string text) override {
    note("say", session_id + " " + text);
    co_return;
  }
  awaitable<std::vector<std::string>> media_paths(std::string session_id) override {
    note("media", session_id);
    co_return w_->media;
  }
  // Runs in a fixed order: log, record the arguments, report progress once, wait out the hold,
  // then take the next scripted reply.
  awaitable<std::vector<Json>> wait_result(std::string session_id, std::string kind, double timeout, ProgressFn on_progress,
                                           std::vector<std::string> skip, bool continuing, long long since_ms,
                                           double elapsed) override {
    note("wait", session_id + " " + kind);
    Json skip_j = Json::array();
    for (auto& s : skip) skip_j.push_back(s);
    w_->wait_args.push_back(Json{{"sid", session_id}, {"kind", kind}, {"timeout", timeout}, {"skip", skip_j},
                                 {"continuing", continuing}, {"since_ms", since_ms}, {"elapsed", elapsed}});
    // The callback may be empty. Progress comes before the hold, so a test can see 42 while the
    // execution is blocked.
    if (on_progress) on_progress(42);
    while (w_->hold) co_await w_->gate->wait();
    co_await async::sleep_for(std::chrono::milliseconds(1));
    if (!w_->waits.empty()) {
      // Taken off the queue first, since the reply function may throw to play a failed execution.
      auto f = std::move(w_->waits.front());
      w_->waits.pop_front();
      co_return f();
    }
    // The path is built from the conversation id, so different conversations produce different
    // files.
    co_return std::vector<Json>{Json{{"path", "/f/" + session_id + ".png"}, {"bytes", 5}, {"kind", "image"}, {"mime", "image/png"}}};
  }
  awaitable<std::string> download(std::string path) override {
    note("download", path);
    // Runs before the bytes are looked up, so a hook that changes `files` affects this very
    // download.
    if (w_->after_download) co_await w_->after_download();
    auto it = w_->files.find(path);
    co_return it != w_->files.end() ? it->second : "bytes of " + path;
  }
  awaitable<Json> cancel(std::string session_id) override {
    note("cancel", session_id);
    // Slower than the 1 ms used elsewhere, which leaves a wider window for other work while a
    // cancel is pending.
    co_await async::sleep_for(std::chrono::milliseconds(5));
    co_return Json("ok");
  }
  awaitable<void> close() override {
    note("close", "");
    // An account with this id plays a client that fails to close; the call is logged all the same.
    if (acc_ == "bad-close") throw std::runtime_error("close failed");
    co_return;
  }
  awaitable<void> shutdown() override {
    note("shutdown", "");
    co_return;
  }
  bool has_session() const override { return w_->has_session[acc_]; }
  awaitable<void> set_visible(bool v) override {
    note("visible", v ? "on" : "off");
    co_return;
  }
  std::optional<int> browser_port() const override { return w_->port[acc_]; }
  // Ignores the port passed in and goes by the scripted one alone.
  bool browser_reachable(std::optional<int>) const override { return w_->port[acc_].has_value(); }
  std::optional<int> adoptable_port() override { return w_->adoptable[acc_]; }
  void adopt(int port, std::optional<ProxyRecord> proxy) override {
    note("adopt", std::to_string(port) + " " + (proxy ? proxy->host : "-"));
    w_->port[acc_] = port;
  }
  awaitable<void> browser_start(std::optional<ProxyRecord> proxy, bool visible) override {
    note("start", std::string(visible ? "visible " : "hidden ") + (proxy ? proxy->host : "-"));
    co_return;
  }
  awaitable<void> open_view(std::string url) override {
    note("view", url);
    co_return;
  }

 private:
  // Entries are appended in call order across accounts, so a test can also compare the order of
  // calls.
  void note(const std::string& op, const std::string& arg) { w_->calls.push_back(acc_ + " " + op + (arg.empty() ? "" : " " + arg)); }
  std::string acc_;
  // Borrowed from the fixture, so the World must outlive each client; TearDown keeps to that.
  World* w_;
};

// Tests run on their own thread, while the runner and its clients work on the loop thread. Changes
// to the runner or to a World in use should therefore go through on_loop().
class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { async::start_loop_thread(); }

  template <class F>
  auto on_loop(F&& f) {
    return async::run_on_loop(std::forward<F>(f));
  }

  void SetUp() override {
    // Process id and test name keep the folders of tests running at the same time apart.
    dir = fs::temp_directory_path() / ("zr_runner_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run are cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
    zrstudio::platform::provide_store_secrets();
    db::init(dir / "studio.db");
    // Needs the open database. It keeps result files under `dir`, where TearDown removes them.
    db::set_setting("output_dir", (dir / "out").string());
    db::x("DELETE FROM projects");
    world = std::make_unique<World>();
    r = std::make_unique<worker::Runner>();
    // The runner's log callback is ignored. `fakes` keeps a plain pointer that is good only while
    // the runner holds the client, and a second client for the same account replaces the first
    // entry.
    r->client_factory = [this](const std::string& id, std::function<void(const std::string&)>) {
      auto c = std::make_shared<FakeClient>(id, world.get());
      fakes[id] = c.get();
      return c;
    };
    worker::set_stats_record([this](const std::string& kind, std::int64_t n) { stats.push_back(kind + " " + std::to_string(n)); });
  }

  void TearDown() override {
    // Comes first: an execution held in wait_result can't end otherwise, and the waits below would
    // run to their limits.
    on_loop([&] { world->hold = false; world->gate->set(); });
    r->stop_ops();
    r->stop({});
    wait_idle();
    // Executions and operations still hold the runner: let them end before it goes.
    zrtest::eventually([&] { return r->active_count() == 0; }, std::chrono::milliseconds(1000), std::chrono::milliseconds(2));
    // Gives coroutines that are still finishing on the loop a moment to leave after the count has
    // dropped to zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Awaited before the runner is destroyed, so that its dispatch loop can't touch it afterwards.
    async::run_on_loop([&]() -> awaitable<void> { co_await r->end_dispatch_loop(); });
    // The runner goes first because its clients point into the World, and both go on the loop
    // thread, where their coroutines run.
    on_loop([&] { r.reset(); world.reset(); });
    // The callback captures this fixture and would dangle once the test object is gone.
    worker::set_stats_record({});
    std::error_code ec;
    // The error_code form keeps a file that can't be deleted from throwing out of TearDown.
    fs::remove_all(dir, ec);
  }


  // Waits (by polling a condition, never one of the program's fixed waits) until nothing runs.
  void wait_idle() {
    // A runner that doesn't exist counts as idle.
    zrtest::eventually([&] { return !(r && r->active_count() > 0); }, std::chrono::milliseconds(4000), std::chrono::milliseconds(2));
  }
  template <class Pred>
  bool wait_until(Pred p) {
    // 2000 rounds of 2 ms give about 4 seconds, plus the time the predicate takes. It is called on
    // the test thread, not on the loop.
    for (int i = 0; i < 2000; ++i) {
      if (p()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check, for a condition that came true during the final sleep.
    return p();
  }

  void dispatch() { on_loop([&] { r->_dispatch(); }); }
  // Passes until the queue is empty and nothing runs.
  void drain(int max_passes = 50) {
    // Repeated because a task may go back to queued after a pass. Running out of passes isn't
    // reported, so tests should check the task states themselves.
    for (int i = 0; i < max_passes; ++i) {
      dispatch();
      wait_idle();
      if (!db::one("SELECT id FROM tasks WHERE status IN ('queued','running') LIMIT 1")) return;
    }
  }

  std::string project(const std::string& name) {
    std::string id = db::new_id();
    db::x("INSERT INTO projects (id, name, created_at) VALUES (?, ?, 1)", {id, name});
    return id;
  }
  std::string task(const std::string& pid, int seq, const std::string& kind = "image", const std::string& status = "queued",
                   const std::string& prompt = "") {
    // An empty prompt is replaced by "prompt <seq>", so this helper can't store an empty one. No
    // output number is set.
    std::string id = db::new_id();
    db::x("INSERT INTO tasks (id, project_id, seq, kind, prompt, ratio, status, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, '9:16', ?, 1000, 1000)",
          {id, pid, seq, kind, prompt.empty() ? "prompt " + std::to_string(seq) : prompt, status});
    return id;
  }
  std::string account(const std::string& id, int seq, int image_threads = 2, int video_threads = 2) {
    // The account is enabled with status 'ok'. Its id is chosen by the test because it is also the
    // key of the World's maps and the first word of each logged call.
    db::x("INSERT INTO accounts (id, seq, name, enabled, image_threads, video_threads, status, created_at) VALUES (?, ?, ?, 1, ?, ?, 'ok', 1)",
          {id, seq, "Acc " + id, image_threads, video_threads});
    return id;
  }
  db::Row row(const std::string& table, const std::string& id) {
    // The row must exist, since the result is dereferenced unchecked. The table name is joined
    // into the text because SQL placeholders can't stand for names.
    return *db::one("SELECT * FROM " + table + " WHERE id=?", {id});
  }
  std::string col(const std::string& table, const std::string& id, const std::string& c) {
    auto v = row(table, id)[c];
    // Numbers come back as text, so a stored 41 compares equal to "41".
    return v.is_null() ? "<null>" : v.is_string() ? v.get<std::string>() : v.dump();
  }
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (auto& e : db::logs_since(0, 100000)) out.push_back(e["text"].get<std::string>());
    return out;
  }
  int log_count(const std::string& text) {
    int n = 0;
    // Counts exact matches only; a line with a variable ending needs its own prefix check.
    for (auto& l : logs()) n += l == text;
    return n;
  }

  fs::path dir;
  // Declared before the runner, so that members destroyed in reverse order would also drop the
  // runner first.
  std::unique_ptr<World> world;
  std::unique_ptr<worker::Runner> r;
  std::map<std::string, FakeClient*> fakes;
  // One "kind n" entry for each statistic the runner reports.
  std::vector<std::string> stats;
};

}  // namespace wtest
