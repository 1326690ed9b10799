// Continuing Muse conversations against the real server on loopback: continue a task, open its
// conversation, check pasted links and continue from them. The accounts' Muse pages are scripted
// clients installed in the runner, so the conversation lists and opened windows are observable.
#include <map>
#include <mutex>

#include "test_routes_harness.h"
#include "zrstudio/api/continue_routes.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/runner/worker.h"
#include "zrstudio/runner/worker_client.h"

namespace {

using namespace routes_test;
namespace db = zrstudio::db;
namespace worker = zrstudio::worker;
using worker::Json;

// What the scripted Muse pages hold and what was asked of them, by account id.
struct Pages {
  // Held around each access to the containers below, because clients fill them while serving a
  // request and the test body reads them afterwards, possibly from another thread.
  std::mutex m;
  // Filled by add_account. A lookup for an account without an entry creates an empty list, so such
  // an account simply owns no conversations.
  std::map<std::string, std::vector<std::string>> sessions;
  // Kept in call order, which lets a test match the first and second open-chat request by index.
  std::vector<std::pair<std::string, std::string>> opened;  // (account, url)
  // An account gets a key here only when its sessions() runs, so a missing key proves that its
  // page was not asked, which an empty conversation list could not show.
  std::map<std::string, int> asked;
};
// One instance for the whole process, built on first use, because the fixture and the clients made
// by the runner have no other object in common. It outlives a single test, so SetUp has to empty
// it.
Pages& pages() {
  static Pages p;
  return p;
}

// Only sessions() and open_view() touch the shared pages; the rest return empty results or fixed
// answers. submit, wait_result and download throw instead, so a task that really got sent would
// surface as an error and not as an invented result.
class ScriptedClient : public worker::Client {
 public:
  explicit ScriptedClient(std::string id) : id_(std::move(id)) {}
  void set_vpn(bool, const std::string&) override {}
  void clear_vpn_port() override {}
  worker::awaitable<Json> ensure_ready(std::optional<worker::ProxyRecord>) override { co_return Json::object(); }
  worker::awaitable<void> open(std::optional<worker::ProxyRecord>, bool) override { co_return; }
  worker::awaitable<Json> state() override { co_return Json::object(); }
  worker::awaitable<Json> quota() override { co_return Json::object(); }
  worker::awaitable<void> refresh_session() override { co_return; }
  // The count goes up before the list is built, so an account with no conversations still counts
  // as asked. The body has no co_await, so the lock is not held across a suspension and is
  // released by the thread that took it.
  worker::awaitable<Json> sessions() override {
    std::lock_guard lk(pages().m);
    ++pages().asked[id_];
    Json list = Json::array();
    for (const auto& s : pages().sessions[id_]) list.push_back({{"id", s}});
    co_return list;
  }
  worker::awaitable<std::string> submit(std::string, std::string, std::string, std::vector<worker::Ref>,
                                        std::optional<std::string>) override {
    throw std::runtime_error("not scripted");
  }
  worker::awaitable<void> say(std::string, std::string) override { co_return; }
  worker::awaitable<std::vector<std::string>> media_paths(std::string) override { co_return std::vector<std::string>{}; }
  worker::awaitable<std::vector<Json>> wait_result(std::string, std::string, double, ProgressFn, std::vector<std::string>,
                                                   bool, long long, double) override {
    throw std::runtime_error("not scripted");
  }
  worker::awaitable<std::string> download(std::string) override { throw std::runtime_error("not scripted"); }
  worker::awaitable<Json> cancel(std::string) override { co_return Json(); }
  worker::awaitable<void> close() override { co_return; }
  worker::awaitable<void> shutdown() override { co_return; }
  // A session, a browser port and a reachable browser are reported whatever was called before, so
  // these answers do not depend on an earlier ensure_ready or open.
  bool has_session() const override { return true; }
  worker::awaitable<void> set_visible(bool) override { co_return; }
  std::optional<int> browser_port() const override { return 9; }
  bool browser_reachable(std::optional<int>) const override { return true; }
  std::optional<int> adoptable_port() override { return std::nullopt; }
  void adopt(int, std::optional<worker::ProxyRecord>) override {}
  worker::awaitable<void> browser_start(std::optional<worker::ProxyRecord>, bool) override { co_return; }
  // The url is taken by value, so the coroutine frame owns its copy even if the caller's string is
  // gone by the time the body runs.
  worker::awaitable<void> open_view(std::string url) override {
    std::lock_guard lk(pages().m);
    pages().opened.emplace_back(id_, url);
    co_return;
  }

 private:
  std::string id_;
};

// X and Y differ only in their last digit and share the short form 0a1b2c3d, while Z shortens to
// ffffffff. Matching on the first eight characters would therefore confuse X with Y and give them
// to the wrong owner.
const std::string X = "0a1b2c3d-0000-4000-8000-00000000000a";
const std::string Y = "0a1b2c3d-0000-4000-8000-00000000000b";
const std::string Z = "ffffffff-0000-4000-8000-00000000000c";
// Stops where the host name belongs; the tests append muse_host() and the rest, so the expected
// text follows the configured host.
const std::string LINK_DETAIL_START = "Link hội thoại không hợp lệ (cần dạng ";
// Common ending of two refusals, one for a chosen account and one for all accounts; the tests put
// the differing first half in front.
const std::string NO_OWNER_TAIL =
    ". Link chỉ chạy với đúng tài khoản chứa hội thoại đó — hãy kiểm tra lại link và tài khoản.";

// Gives each test a fresh database, empty pages and its own server. The runner and the pages are
// shared by the whole process, so whatever a test changes there has to be put back in SetUp.
class Continue : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_db();
    // The runner passes the account id, which becomes the client's key into the pages; this is how
    // a request for one account ends up at that account's scripted list. The callback argument is
    // not used.
    worker::runner().client_factory = [](const std::string& id, std::function<void(const std::string&)>) {
      return std::make_shared<ScriptedClient>(id);
    };
    {
      std::lock_guard lk(pages().m);
      pages().sessions.clear();
      pages().opened.clear();
      pages().asked.clear();
    }
    srv = std::make_unique<Server>([](zrstudio::api::App& a) { zrstudio::api::register_continue_routes(a); });
    // Relies on fresh_db leaving a project behind, and so has to come after it.
    pid = db::one("SELECT id FROM projects").value()["id"];
    // The flag survives from one test to the next. Without this reset, a test expecting no
    // dispatch could fail because an earlier one queued a task.
    worker::runner().dispatching.store(false);
  }
  // The server goes first, so no handler is left running when the next SetUp replaces the database
  // and clears the pages.
  void TearDown() override { srv.reset(); }

  // Writes the database row and the scripted conversation list under the same new id, since the
  // routes need both to find an owner. The seq given here decides the account order, and the
  // defaults describe an enabled account with status ok.
  std::string add_account(const std::string& name, int seq, std::vector<std::string> sessions, bool enabled = true,
                          const std::string& status = "ok") {
    std::string id = db::new_id();
    db::x("INSERT INTO accounts(id, seq, name, enabled, status, created_at) VALUES(?,?,?,?,?,?)",
          {id, seq, name, enabled ? 1 : 0, status, 1.0});
    std::lock_guard lk(pages().m);
    pages().sessions[id] = std::move(sessions);
    return id;
  }
  // Starts from a finished video task numbered 1 and lets cols replace or add columns, so {"seq",
  // 7} alone yields a done video task #7. Calls that leave seq out all produce number 1, so use
  // the returned id, not the number, to tell such tasks apart.
  std::string add_task(const ojson& cols) {
    ojson row = {{"id", db::new_id()}, {"project_id", pid}, {"seq", 1},      {"kind", "video"},
                 {"prompt", "p"},     {"ratio", "16:9"},   {"status", "done"}, {"created_at", 1.0},
                 {"updated_at", 1.0}};
    for (auto& [k, v] : cols.items()) row[k] = v;
    return insert_row("tasks", row);
  }
  // Expects the task to exist, and is only meaningful when a single task of the project carries
  // that number.
  db::Row task_by_seq(std::int64_t seq) {
    return db::one("SELECT * FROM tasks WHERE project_id=? AND seq=?", {pid, seq}).value();
  }
  std::int64_t count_tasks() { return db::one("SELECT COUNT(*) n FROM tasks").value()["n"]; }

  std::unique_ptr<Server> srv;
  std::string pid;
};

// The id comes back in lower case whatever the link used, other text around it is ignored, and the
// first of two ids wins. The last group needs its full twelve digits, and an underscore does not
// pass for a hyphen.
TEST(ThreadIds, FoundAnywhereInAnyLetterCase) {
  using zrstudio::api::thread_id_of;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://muse.ai/thread/" + X, X},
      {"HTTPS://MUSE.AI/THREAD/0A1B2C3D-0000-4000-8000-00000000000A?x=1", X},
      {X, X},
      {"xx" + X + " and " + Y, X},
      {"https://muse.ai/thread/0a1b2c3d-0000-4000-8000-00000000000", std::nullopt},  // one digit short
      {"0a1b2c3d_0000-4000-8000-00000000000a", std::nullopt},
      {"không phải link", std::nullopt},
  };
  for (const auto& [link, want] : cases) EXPECT_EQ(thread_id_of(link), want) << link;
}

// ---- continue

TEST_F(Continue, AddsATaskInTheParentsConversationNumberedAfterTheHighest) {
  std::string acc = add_account("A", 1, {});
  // Makes the highest number differ from the parent's: the new task must be 7 + 1 = 8, where
  // counting on from parent #3 would give 4.
  add_task({{"seq", 7}});
  std::string parent = add_task({{"seq", 3}, {"session_id", "s-3"}, {"account_id", acc}, {"kind", "image"}});
  // The upper-case extension checks that the video role is recognised regardless of letter case.
  const std::string video = (app_base() / "ref.MP4").string();
  put(video, "v");
  // The first ref does not exist on disk and is dropped without failing the request, which is why
  // the stored refs hold one entry. With no "run" in the body, the task is queued.
  auto r = srv->post("/api/tasks/" + parent + "/continue",
                     ojson{{"prompt", "  tiếp nào  "}, {"refs", {"/no/such.png", video}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["seq"], 8);
  auto t = task_by_seq(8);
  EXPECT_EQ(j["id"], t["id"]);
  EXPECT_EQ(t["prompt"], "tiếp nào");
  EXPECT_EQ(t["kind"], "image");
  EXPECT_EQ(t["ratio"], "16:9");
  // The parent's conversation goes into cont_session, while session_id stays null because the new
  // task has not been sent itself.
  EXPECT_EQ(t["cont_session"], "s-3");
  EXPECT_EQ(t["account_id"], acc);
  EXPECT_EQ(t["parent_seq"], 3);
  EXPECT_TRUE(t["session_id"].is_null());
  EXPECT_EQ(t["status"], "queued");
  EXPECT_EQ(t["message"], "Chờ chạy");
  // Compared as text, so the spaces after colons and commas and the order of the keys are part of
  // what is checked.
  EXPECT_EQ(t["refs"], "[{\"path\": \"" + video + "\", \"role\": \"video\", \"label\": \"\"}]");
  EXPECT_TRUE(worker::runner().dispatching.load());
  EXPECT_EQ(log_texts().back(), "Đã thêm tác vụ #8 tiếp tục hội thoại của #3");
}

TEST_F(Continue, KindAndConversationChoice) {
  std::string acc = add_account("A", 1, {});
  // The continuation's own conversation wins over the current send; no run leaves it idle.
  std::string parent = add_task({{"seq", 1}, {"cont_session", "c-1"}, {"account_id", acc}, {"kind", "image"}});
  // A known kind is taken as given; an unknown, empty or null one falls back to the parent's, here
  // image.
  for (const auto& [kind, want] : std::vector<std::pair<ojson, std::string>>{
           {"remix", "remix"}, {"gif", "image"}, {"", "image"}, {nullptr, "image"}}) {
    auto r = srv->post("/api/tasks/" + parent + "/continue", ojson{{"prompt", "x"}, {"kind", kind}, {"run", false}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The number is read from the reply because it grows with each round: the parent is #1, so the
    // four continuations become #2 to #5.
    auto t = task_by_seq(r.json()["seq"]);
    EXPECT_EQ(t["kind"], want) << kind;
    EXPECT_EQ(t["cont_session"], "c-1");
    EXPECT_EQ(t["status"], "idle");
    EXPECT_EQ(t["message"], "");
    EXPECT_EQ(t["refs"], "[]");
  }
  EXPECT_FALSE(worker::runner().dispatching.load());
}

TEST_F(Continue, RefusalsWriteNothing) {
  std::string acc = add_account("A", 1, {});
  const std::string big = (app_base() / "big.png").string();
  put(big, "");
  // One byte over 10 MiB (10 × 1024 × 1024 = 10485760). The file must exist before it can be
  // resized, hence the empty put first.
  fs::resize_file(big, 10485761);
  // Has a conversation and an existing account, so refusals that use it can only come from the
  // prompt or the refs.
  std::string ok_parent = add_task({{"seq", 2}, {"session_id", "s"}, {"account_id", acc}});
  struct Case {
    std::string tid;
    ojson body;
    int status;
    ojson detail;
  };
  // A last_session alone is not enough to continue, although open-chat accepts one. A conversation
  // without an account gets the same answer as no conversation, while an account id without a row
  // is reported as deleted.
  const std::vector<Case> cases = {
      {"nothere", {{"prompt", "x"}}, 404, "Không có tác vụ"},
      {add_task({{"origin", "merge"}, {"session_id", "s"}, {"account_id", acc}}), {{"prompt", "x"}}, 400,
       "Tác vụ này chưa có hội thoại trên Muse để tiếp tục"},
      {add_task({{"account_id", acc}, {"last_session", "old"}}), {{"prompt", "x"}}, 400,
       "Tác vụ này chưa có hội thoại trên Muse để tiếp tục"},
      {add_task({{"session_id", "s"}}), {{"prompt", "x"}}, 400, "Tác vụ này chưa có hội thoại trên Muse để tiếp tục"},
      {add_task({{"session_id", "s"}, {"account_id", "deleted00000"}}), {{"prompt", "x"}}, 400,
       "Tài khoản tạo hội thoại này đã bị xoá"},
      {ok_parent, {{"prompt", "   "}}, 400, "Chưa có prompt nào"},
  };
  // Counted after the table is built, because building it inserts several parent tasks.
  const auto before = count_tasks();
  for (const auto& k : cases) {
    auto r = srv->post("/api/tasks/" + k.tid + "/continue", k.body.dump());
    EXPECT_EQ(r.status, k.status) << k.detail;
    EXPECT_EQ(r.json(), ojson({{"detail", k.detail}}));
  }
  // Checked apart from the table because its detail is an object with items, not a plain string.
  auto r = srv->post("/api/tasks/" + ok_parent + "/continue", ojson{{"prompt", "x"}, {"refs", {big}}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"]["items"][0]["label"], "#1");
  EXPECT_EQ(count_tasks(), before);
  // A missing prompt is a malformed body (422), unlike the blank prompt above, which is refused
  // with 400.
  EXPECT_EQ(srv->post("/api/tasks/" + ok_parent + "/continue", "{}").status, 422);
}

// ---- open chat

TEST_F(Continue, OpenChatOpensTheLatestConversationOnItsAccount) {
  std::string a = add_account("A", 1, {}), b = add_account("B", 2, {});
  // After a reset only the last send is known: it opens on the account that made it.
  std::string reset = add_task({{"last_session", X}, {"last_account", b}, {"account_id", nullptr}});
  auto r = srv->post("/api/tasks/" + reset + "/open-chat", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true})");
  // Both pairs conflict on purpose: cont_session must win over session_id, and account_id over
  // last_account, so Y opens on A.
  std::string cont = add_task({{"cont_session", Y}, {"session_id", "other"}, {"account_id", a}, {"last_account", b}});
  EXPECT_EQ(srv->post("/api/tasks/" + cont + "/open-chat", "").status, 200);
  // Taken only after both replies are in. open_view needs the same mutex, so holding it during a
  // post would block the request.
  std::lock_guard lk(pages().m);
  const std::string prefix = "https://" + zrstudio::engine::muse::muse_host() + "/thread/";
  ASSERT_EQ(pages().opened.size(), 2u);
  EXPECT_EQ(pages().opened[0], std::make_pair(b, prefix + X));
  EXPECT_EQ(pages().opened[1], std::make_pair(a, prefix + Y));
}

TEST_F(Continue, OpenChatRefusals) {
  // The merge task is refused even though it has a conversation and an account, so its origin
  // decides first. The deleted account reuses the text of the continue route behind a prefix of
  // its own.
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases = {
      {"nothere", {404, "Không có tác vụ"}},
      {add_task({{"origin", "merge"}, {"session_id", X}, {"account_id", "a"}}),
       {400, "Tác vụ này chưa gửi tới Muse nên chưa có hội thoại"}},
      {add_task({}), {400, "Tác vụ này chưa gửi tới Muse nên chưa có hội thoại"}},
      {add_task({{"last_session", X}}), {400, "Không rõ tài khoản đã tạo hội thoại này"}},
      {add_task({{"session_id", X}, {"account_id", "gone00000000"}}),
       {400, "Không mở được hội thoại: Tài khoản tạo hội thoại này đã bị xoá"}},
  };
  for (const auto& [tid, want] : cases) {
    auto r = srv->post("/api/tasks/" + tid + "/open-chat", "");
    EXPECT_EQ(r.status, want.first) << want.second;
    EXPECT_EQ(r.json(), ojson({{"detail", want.second}}));
  }
  std::lock_guard lk(pages().m);
  EXPECT_TRUE(pages().opened.empty());
}

// ---- links

TEST_F(Continue, CheckFindsOwnersInAccountOrder) {
  // B comes first in account order, so it owns the conversation that both list.
  std::string a = add_account("A", 2, {X, Y}), b = add_account("B", 1, {X});
  // This account and the next list Z and come first in account order, yet Z must be reported
  // missing: disabled and logged-out accounts are not considered as owners.
  add_account("Off", 0, {Z}, false);
  add_account("Out", 0, {Z}, true, "logged_out");
  // Of the six entries, the blank one is skipped, "rác" counts as the one bad link, and the
  // repeated X is merged with the first. Z is accepted from another host in upper case, since only
  // the id matters, and ends up in missing by its short form.
  auto r = srv->post("/api/links/check",
                     ojson{{"urls", {"https://muse.ai/thread/" + X, "   ", "rác", Y, "HTTPS://X/" + Z, X}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), ojson::parse(R"({"ok":true,"convs":[{"session":")" + X + R"(","account_id":")" + b +
                                   R"(","account":"B"},{"session":")" + Y + R"(","account_id":")" + a +
                                   R"(","account":"A"}],"missing":["ffffffff"],"bad":1})"));
}

TEST_F(Continue, CheckRefusals) {
  std::string off = add_account("Off", 1, {X}, false);
  add_account("A", 2, {Y});
  const std::string prefix = LINK_DETAIL_START + zrstudio::engine::muse::muse_host() + "/thread/…)";
  struct Case {
    ojson body;
    int status;
    std::string detail;
  };
  // Blank entries do not soften the first refusal: with no usable id at all, the request fails.
  // The disabled account does list X, but choosing it gives the same answer as an account without
  // the conversation.
  const std::vector<Case> cases = {
      {{{"urls", {"rác", " ", ""}}}, 400, prefix},
      {{{"urls", {X}}, {"account_id", "nosuchacc000"}}, 404, "Không có tài khoản này"},
      {{{"urls", {X}}, {"account_id", off}}, 400, "Không link nào thuộc tài khoản đã chọn" + NO_OWNER_TAIL},
      {{{"urls", {Z}}}, 400, "Không link nào thuộc tài khoản nào trong app" + NO_OWNER_TAIL},
  };
  for (const auto& k : cases) {
    auto r = srv->post("/api/links/check", k.body.dump());
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.json(), ojson({{"detail", k.detail}})) << k.body.dump();
  }
  // A disabled chosen account is never asked.
  std::lock_guard lk(pages().m);
  EXPECT_EQ(pages().asked.count(off), 0u);
}

TEST_F(Continue, ContinueLinkAddsOneTaskPerOwnedConversation) {
  std::string a = add_account("Zed", 1, {X}), b = add_account("Ánh", 2, {Y});
  add_task({{"seq", 11}});
  // The single "url" is handled after the "urls" list, so X becomes #12 and Y #13, following the
  // existing #11. Z has no owner and "rác" has no id, but neither stops the two that can be added.
  auto r = srv->post("/api/continue-link",
                     ojson{{"urls", {"https://muse.ai/thread/" + X, "https://muse.ai/thread/" + Z, "rác"}},
                           {"url", "HTTPS://MUSE.AI/THREAD/" + Y},
                           {"prompt", " làm tiếp "},
                           {"project_id", pid},
                           {"kind", "gif"},
                           {"ratio", "weird"}}
                         .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), ojson::parse(R"({"ok":true,"added":[12,13],"n":2,"missing":["ffffffff"],"bad":1,"accounts":["Zed","Ánh"]})"));
  auto t12 = task_by_seq(12), t13 = task_by_seq(13);
  EXPECT_EQ(t12["cont_session"], X);
  EXPECT_EQ(t12["account_id"], a);
  EXPECT_EQ(t13["cont_session"], Y);
  EXPECT_EQ(t13["account_id"], b);
  for (auto* t : {&t12, &t13}) {
    // With no parent to inherit from, the unknown kind "gif" becomes video, whereas the unknown
    // ratio is stored as it came.
    EXPECT_EQ((*t)["kind"], "video");
    EXPECT_EQ((*t)["ratio"], "weird");
    EXPECT_EQ((*t)["prompt"], "làm tiếp");
    EXPECT_TRUE((*t)["parent_seq"].is_null());
    EXPECT_EQ((*t)["status"], "queued");
  }
  auto logs = log_texts();
  // Guards the size() - 2 index below, which would wrap around on a shorter log.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "Đã thêm tác vụ #12 tiếp tục hội thoại 0a1b2c3d (link) trên Zed");
  EXPECT_EQ(logs.back(), "Đã thêm tác vụ #13 tiếp tục hội thoại 0a1b2c3d (link) trên Ánh");
  EXPECT_TRUE(worker::runner().dispatching.load());
}

TEST_F(Continue, ContinueLinkDuplicatesAndRunOff) {
  std::string a = add_account("A", 1, {X, Y});
  worker::runner().dispatching.store(false);
  // All three entries give X: the bare id, the link with a trailing slash, and the text holding
  // two ids, of which only the first counts. One task results, and Y is not continued although the
  // account owns it.
  auto r = srv->post("/api/continue-link", ojson{{"urls", {X, "https://muse.ai/thread/" + X + "/", X + " " + Y}},
                                                 {"prompt", "p"},
                                                 {"project_id", pid},
                                                 {"kind", "remix"},
                                                 {"run", false},
                                                 {"account_id", a}}
                                               .dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), ojson::parse(R"({"ok":true,"added":[1],"n":1,"missing":[],"bad":0,"accounts":["A"]})"));
  auto t = task_by_seq(1);
  EXPECT_EQ(t["kind"], "remix");
  EXPECT_EQ(t["status"], "idle");
  EXPECT_FALSE(worker::runner().dispatching.load());
}

TEST_F(Continue, ContinueLinkRefusalsInOrder) {
  add_account("A", 1, {X});
  const std::string link_detail = LINK_DETAIL_START + zrstudio::engine::muse::muse_host() + "/thread/…)";
  struct Case {
    ojson body;
    int status;
    std::string detail;
  };
  // Most bodies are wrong in more than one way, so the answer shows which check runs first: link,
  // then prompt, then project, then account, then owner. The first body fails the first three at
  // once and must report the link.
  const std::vector<Case> cases = {
      {{{"urls", {"rác"}}, {"prompt", ""}, {"project_id", "nope"}}, 400, link_detail},
      {{{"url", X}, {"prompt", "  "}, {"project_id", "nope"}}, 400, "Chưa có prompt nào"},
      {{{"url", X}, {"prompt", "p"}, {"project_id", "nope"}}, 404, "Không có dự án"},
      {{{"url", X}, {"prompt", "p"}, {"project_id", pid}, {"account_id", "nosuchacc000"}}, 404, "Không có tài khoản này"},
      {{{"url", Z}, {"prompt", "p"}, {"project_id", pid}}, 400, "Không link nào thuộc tài khoản nào trong app" + NO_OWNER_TAIL},
  };
  for (const auto& k : cases) {
    auto r = srv->post("/api/continue-link", k.body.dump());
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.json(), ojson({{"detail", k.detail}})) << k.body.dump();
  }
  // The database started without tasks, so zero shows that none of the refusals left one behind.
  EXPECT_EQ(count_tasks(), 0);
}

}  // namespace
