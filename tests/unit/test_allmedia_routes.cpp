// The All Media conversation and sending routes over HTTP, against scripted account clients.
#include <sys/stat.h>

#include "test_util.h"
#include "allmedia_fake.h"

#include "../e2e/test_routes_harness.h"
#include "zrstudio/allmedia/routes.h"
#include "zrstudio/paths.h"

using namespace amtest;
using routes_test::Res;

namespace {

// A 1×1 PNG.
const char* PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

using zrtest::unb64;

// Base for the route tests: a real HTTP server in front of fake account clients. Tests send
// requests with get and post, script what the account's page answers, then read back the
// expressions the routes evaluated there.
class RoutesTest : public AllMediaTest {
 protected:
  // The server is made before the base fixture is set up and destroyed after it is torn down, so
  // it outlives what the base prepares. The account row comes last because it needs the base
  // fixture's database.
  void SetUp() override {
    server = std::make_unique<routes_test::Server>([](zrstudio::api::App& a) { allmedia::register_routes(a); });
    AllMediaTest::SetUp();
    account("a1", "Acc One", 1);
  }
  void TearDown() override {
    AllMediaTest::TearDown();
    server.reset();
  }

  Res get(const std::string& path) { return server->get(path); }
  Res post(const std::string& path, const Json& body) { return server->post(path, body.dump()); }

  // Makes the account's client and scripts its page.
  void script(const std::string& acc, std::function<Json(const std::string&)> page) {
    // The call waits for the loop to finish, so capturing acc and page by reference is sound, and
    // the script is in place before the test sends its first request.
    async::run_on_loop([&] {
      (void)worker::runner().client(acc);
      fake(acc).m.page = std::move(page);
    });
  }
  std::vector<std::string> exprs(const std::string& acc) {
    // Copies the expressions out on the loop, in call order and without their timeouts. The list
    // keeps growing through a test, so checks look at its last entry or compare sizes before and
    // after.
    return async::run_on_loop([&] {
      std::vector<std::string> out;
      for (auto& [e, t] : fake(acc).m.calls) out.push_back(e);
      return out;
    });
  }
  // The arguments of the last window.__zr.send(...) call, as a JSON list.
  Json send_args(const std::string& acc) {
    // Goes through all recorded calls and lets the last match win. The head and the closing
    // bracket are cut off and the rest is wrapped in a list: send("hi", [], null) becomes ["hi",
    // [], null]. Parsing fails with an exception if an argument was not written as valid JSON.
    for (auto& e : exprs(acc)) {
      const std::string head = "window.__zr.send(";
      if (e.rfind(head, 0) == 0) last_send = Json::parse("[" + e.substr(head.size(), e.size() - head.size() - 1) + "]");
    }
    return last_send;
  }

  // A body without a detail gives "?", so a comparison fails with a readable value instead of an
  // exception.
  static std::string detail(const Res& r) { return r.json().value("detail", std::string("?")); }

  std::unique_ptr<routes_test::Server> server;
  Json last_send;
};

TEST_F(RoutesTest, AccountsListsEveryAccountInOrder) {
  // SetUp has already added a1, so the table is emptied first to show that no accounts gives an
  // empty list and not an error.
  db::x("DELETE FROM accounts");
  EXPECT_EQ(get("/api/am/accounts").body, R"({"accounts":[]})");
  // The rows go in against their order numbers: b2 with 2 first, then b1 with 1. The reply must
  // follow the numbers, not the order of insertion.
  account("b2", "Second", 2);
  account("b1", "First", 1);
  // A disabled, logged-out account still has to be listed, with enabled written as the number 0
  // and not as false.
  db::x("UPDATE accounts SET enabled=0, status='logged_out' WHERE id='b2'");
  EXPECT_EQ(get("/api/am/accounts").body,
            R"({"accounts":[{"id":"b1","name":"First","status":"ok","enabled":1},{"id":"b2","name":"Second","status":"logged_out","enabled":0}]})");
}

TEST_F(RoutesTest, SessionsPassesThePageHelpersListOn) {
  script("a1", [](const std::string& e) -> Json {
    if (e == "window.__zr.sessionsFull()") return Json::parse(R"([{"id":"t1","title":"Một","media":{"images":2}}])");
    return nullptr;
  });
  auto r = get("/api/am/sessions?account_id=a1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"sessions":[{"id":"t1","title":"Một","media":{"images":2}}]})");
  r = get("/api/am/sessions?account_id=ghost");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "Không có tài khoản này");
  // A missing account_id is a malformed request and gives 422, while an id that is present but
  // unknown gives 404.
  EXPECT_EQ(get("/api/am/sessions").status, 422);
}

TEST_F(RoutesTest, HistoryClampsTheLimitAndAddsTheThreadStatus) {
  std::string status = "idle";
  script("a1", [&](const std::string& e) -> Json {
    // The helper's own status is a decoy: the reply must carry the one from the session list in
    // its place, which is why the expected body says "idle".
    if (e.rfind("window.__zr.history(", 0) == 0) return Json{{"events", Json::array()}, {"status", "from-helper"}};
    // A second thread with another status comes first, so taking the first entry instead of
    // matching the id would give "running". The matching id contains a quote to test the escaping
    // as well.
    if (e == "window.__zr.sessions()") return Json::array({Json{{"id", "other"}, {"status", "running"}}, Json{{"id", "t\"1"}, {"status", status}}});
    if (e == "window.__zr.approvals()") return Json::array();
    return nullptr;
  });
  // Limits are held between 20 and 500, with 200 when none is given: 5, 0 and -3 become 20, 10000
  // becomes 500, and 321 passes unchanged.
  struct Case {
    std::string query;
    std::string limit;
  } cases[] = {{"", "200"}, {"&limit=5", "20"}, {"&limit=0", "20"}, {"&limit=-3", "20"}, {"&limit=10000", "500"}, {"&limit=321", "321"}};
  for (const auto& c : cases) {
    // %22 in the query decodes to a quote, which must then show up escaped inside the expression
    // sent to the page.
    auto r = get("/api/am/history?account_id=a1&session_id=t%221" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"events":[],"status":"idle"})");
    auto ex = exprs("a1");
    EXPECT_NE(std::find(ex.begin(), ex.end(), "window.__zr.history(\"t\\\"1\", " + c.limit + ")"), ex.end()) << c.query;
  }
  // A limit that is not a number is refused as malformed, unlike one out of range, which is
  // quietly clamped.
  EXPECT_EQ(get("/api/am/history?account_id=a1&session_id=x&limit=abc").status, 422);
  // A thread the page does not list has no status.
  EXPECT_EQ(get("/api/am/history?account_id=a1&session_id=zzz").json()["status"], "");
}

TEST_F(RoutesTest, HistoryDeclinesPromptsOnlyWhileAThreadWrittenIntoRuns) {
  std::string status = "running";
  Json prompts = Json::array();
  // Status and prompts are captured by reference, so the test can change what the page answers
  // between requests without scripting it again.
  script("a1", [&](const std::string& e) -> Json {
    if (e.rfind("window.__zr.history(", 0) == 0) return Json{{"events", Json::array()}};
    if (e == "window.__zr.sessions()") return Json::array({Json{{"id", "t1"}, {"status", status}}});
    if (e == "window.__zr.approvals()") return prompts;
    return Json{{"ok", true}};
  });
  // Collects the decide calls made so far. Calls from earlier requests stay in the list, so an
  // unchanged size means that the latest request declined nothing.
  auto decides = [&] {
    std::vector<std::string> ids;
    for (auto& e : exprs("a1"))
      if (e.rfind("window.__zr.decide(", 0) == 0) ids.push_back(e);
    return ids;
  };
  // Running, but nothing was ever sent from here: nothing is asked, nothing declined.
  EXPECT_EQ(get("/api/am/history?account_id=a1&session_id=t1").json()["status"], "running");
  auto ex = exprs("a1");
  // With no send time recorded for the account, the route does not even ask the page for its
  // prompts.
  EXPECT_EQ(std::count(ex.begin(), ex.end(), "window.__zr.approvals()"), 0);

  // Prompts count from 5000 ms before this send time. p-old is 5001 ms earlier and is left alone,
  // while p-edge is exactly 5000 ms earlier and is declined.
  const std::int64_t sent = 1'800'000'000'000;
  async::run_on_loop([&] { allmedia::_last_send["a1"] = sent; });
  prompts = Json::parse(R"([{"id":"p-old","at":1799999994999,"options":["allow","deny"],"rev":1},
                             {"id":"p-edge","at":1799999995000,"options":["allow","deny"],"rev":2},
                             {"id":"p-new","at":1800000001000,"rev":1},
                             {"id":"p-nodeny","at":1800000001000,"options":["allow"],"rev":1}])");
  get("/api/am/history?account_id=a1&session_id=t1");
  // p-new lists no options and is declined all the same, while p-nodeny offers a list without
  // "deny" and is skipped. The last argument is the prompt's own rev, 2 and 1 here.
  EXPECT_EQ(decides(), (std::vector<std::string>{"window.__zr.decide(\"p-edge\", 'deny', 2)",
                                                  "window.__zr.decide(\"p-new\", 'deny', 1)"}));
  // Once the thread is idle again nothing more is declined.
  status = "idle";
  get("/api/am/history?account_id=a1&session_id=t1");
  // Still the two calls from the running phase: the request made while the thread was idle added
  // none, although the same prompts were still on offer.
  EXPECT_EQ(decides().size(), 2u);
}

TEST_F(RoutesTest, HistoryThatIsNotAnObjectIsAServerFailure) {
  script("a1", [](const std::string& e) -> Json {
    if (e.rfind("window.__zr.history(", 0) == 0) return Json::array();
    return Json::array();
  });
  auto r = get("/api/am/history?account_id=a1&session_id=t1");
  // An answer of the wrong shape is reported as 500, unlike the 400 refusals used for bad requests
  // and for failures reported by the page.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
}

TEST_F(RoutesTest, ThreadOperationsBuildQuotedExpressions) {
  script("a1", [](const std::string&) -> Json { return Json{{"ok", false}}; });
  // The id holds a quote and a backslash, the two characters that would break out of a JavaScript
  // string literal. qid is the same id as it must appear in the expressions.
  const std::string id = "id\"\\x";
  const std::string qid = "\"id\\\"\\\\x\"";
  std::string long_title(200, 'a');
  // Three bytes are replaced by three letters, so the title is still 200 characters long but has
  // more bytes. The cut at 120 characters leaves those 3 letters and 117 times "a".
  long_title.replace(0, 3, "Đẹp");  // multi-byte letters count as one character each
  // Titles lose their outer blanks but keep the inner newline, written as an escape. Pin and unpin
  // share one page helper and differ in its last argument.
  struct Case {
    Json body;
    std::string expr;
  } cases[] = {
      {{{"op", "rename"}, {"title", "  Tên \"mới\"\\\n dòng 2 \t"}}, "window.__zr.renameSession(" + qid + ", \"Tên \\\"mới\\\"\\\\\\n dòng 2\")"},
      {{{"op", "rename"}, {"title", long_title}}, "window.__zr.renameSession(" + qid + ", \"Đẹp" + std::string(117, 'a') + "\")"},
      {{{"op", "delete"}}, "window.__zr.deleteSession(" + qid + ")"},
      {{{"op", "pin"}}, "window.__zr.pinSession(" + qid + ", true)"},
      {{{"op", "unpin"}}, "window.__zr.pinSession(" + qid + ", false)"},
      {{{"op", "seen"}}, "window.__zr.markSeen(" + qid + ")"},
      {{{"op", "cancel"}}, "window.__zr.cancel(" + qid + ")"},
  };
  // Cases are taken by copy because the account and session ids are added to the body inside the
  // loop.
  for (auto c : cases) {
    c.body["account_id"] = "a1";
    c.body["session_id"] = id;
    auto r = post("/api/am/session", c.body);
    EXPECT_EQ(r.status, 200) << c.body.dump();
    EXPECT_EQ(r.body, R"({"ok":true})");  // the page helper's own answer is not examined
    EXPECT_EQ(exprs("a1").back(), c.expr);
  }
  const auto calls = exprs("a1").size();
  // The unknown account is paired with an unknown operation on purpose: the answer is 400 for the
  // operation, not 404, so the operation is checked first.
  auto r = post("/api/am/session", Json{{"account_id", "ghost"}, {"session_id", "t"}, {"op", "archive"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Thao tác không hợp lệ");
  // A title of blanks is empty after trimming and is refused. Without that check the thread would
  // be renamed to an empty text.
  r = post("/api/am/session", Json{{"account_id", "a1"}, {"session_id", "t"}, {"op", "rename"}, {"title", " \n\t "}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Chưa nhập tên mới");
  // Neither refusal reached the page: the number of recorded calls is the same as before them.
  EXPECT_EQ(exprs("a1").size(), calls);
  EXPECT_EQ(post("/api/am/session", Json{{"account_id", "a1"}, {"op", "pin"}}).status, 422);
}

TEST_F(RoutesTest, DeleteTurnNeedsMusesConfirmation) {
  Json answer;
  // The script reads answer by reference, so each case only has to assign it before its request.
  script("a1", [&](const std::string&) { return answer; });
  // A missing "deleted" list becomes an empty one in the reply. A null answer is refused just like
  // ok false, so silence from the page does not count as a deletion.
  struct Case {
    Json answer;
    int status;
    std::string body;
  } cases[] = {
      {Json{{"ok", true}, {"deleted", {"e1", "e2"}}}, 200, R"({"ok":true,"deleted":["e1","e2"]})"},
      {Json{{"ok", true}}, 200, R"({"ok":true,"deleted":[]})"},
      {Json{{"ok", false}}, 400, R"({"detail":"Muse không xoá được lượt chat này"})"},
      {Json(), 400, R"({"detail":"Muse không xoá được lượt chat này"})"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto r = post("/api/am/delete_turn", Json{{"account_id", "a1"}, {"message_id", "m\"1"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(exprs("a1").back(), "window.__zr.deleteTurn(\"m\\\"1\")");
}

TEST_F(RoutesTest, OpenChromeOpensTheThreadOrTheStartPage) {
  ::setenv("TARVO_MUSE_HOST", "muse.localhost:4443", 1);
  script("a1", [](const std::string&) { return Json(); });
  EXPECT_EQ(post("/api/am/open_chrome", Json{{"account_id", "a1"}}).body, R"({"ok":true})");
  // Slashes and the blank in the id are percent-encoded, so "ab/../c d" stays a single path
  // segment and cannot lead to another page of the host.
  EXPECT_EQ(post("/api/am/open_chrome", Json{{"account_id", "a1"}, {"session_id", "ab/../c d"}}).status, 200);
  async::run_on_loop([&] {
    // Addresses are noted in call order: the start page for the request without a session id, then
    // the thread.
    EXPECT_EQ(fake("a1").opened, (std::vector<std::string>{"https://muse.localhost:4443/",
                                                            "https://muse.localhost:4443/thread/ab%2F..%2Fc%20d"}));
  });
  auto r = post("/api/am/open_chrome", Json{{"account_id", "ghost"}, {"session_id", "t"}});
  // This route answers 400 for an unknown account, with its own wording, where the session and
  // send routes answer 404.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "Không mở được Chrome: Tài khoản tạo hội thoại này đã bị xoá");
  ::unsetenv("TARVO_MUSE_HOST");
}

// ---- sending

class SendTest : public RoutesTest {
 protected:
  // The base setup comes first because both the dir folder and the account a1 are needed here. The
  // script reads the reply member at call time, so a test can change it between requests.
  void SetUp() override {
    RoutesTest::SetUp();
    png = dir / "ref.png";
    routes_test::put(png, unb64(PNG_B64));
    script("a1", [this](const std::string& e) -> Json {
      if (e.rfind("window.__zr.send(", 0) == 0) return reply;
      return nullptr;
    });
  }
  Json reply = Json{{"ok", true}, {"sessionId", "new-thread"}};
  fs::path png;
};

TEST_F(SendTest, ImageModeWithOnlyAPictureSendsThePrefixAndTheFollowLine) {
  // Of the three references one is a picture, one does not exist and one is a folder. The request
  // still succeeds with the picture alone, so unusable references are dropped without an error.
  auto r = post("/api/am/send", Json{{"account_id", "a1"}, {"mode", "image"}, {"ratio", "16:9"}, {"refs", {png.string(), (dir / "missing.png").string(), dir.string()}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"session_id":"new-thread"})");
  Json args = send_args("a1");
  // With no text typed, the follow line takes the place of the prompt beneath the mode prefix.
  EXPECT_EQ(args[0], "[Tạo ảnh · tỷ lệ 16:9 ngang]\nLàm theo tham chiếu đính kèm");
  ASSERT_EQ(args[1].size(), 1u);
  // Both sides are decoded before comparing, so the check is about the file's bytes and not the
  // form of the base64 text.
  EXPECT_EQ(unb64(args[1][0]["dataBase64"].get<std::string>()), unb64(PNG_B64));
  // A null third argument means that a new thread is started.
  EXPECT_EQ(args[2], nullptr);
}

TEST_F(SendTest, ModesAndThreads) {
  // Each case pairs a request with the page's reply, then gives the text and thread id the page
  // must receive and the id the client must get back.
  struct Case {
    Json body;
    Json reply;
    std::string text;
    Json sid;
    std::string out_sid;
  } cases[] = {
      // chat: trimmed, otherwise as typed; an empty session id starts a new thread
      {{{"text", " \n hello\n  world \t"}, {"session_id", ""}}, {{"ok", true}, {"sessionId", "n1"}}, "hello\n  world", nullptr, "n1"},
      // video with a ratio the table does not know keeps the ratio text
      {{{"mode", "video"}, {"ratio", "21:9"}, {"text", "a cat"}}, {{"ok", true}, {"sessionId", "n2"}}, "[Tạo video · tỷ lệ 21:9]\na cat", nullptr, "n2"},
      // any other mode is chat
      {{{"mode", "remix"}, {"text", "as is"}, {"session_id", nullptr}}, {{"ok", true}, {"sessionId", "n3"}}, "as is", nullptr, "n3"},
      // continuing X without an id in the reply answers X
      {{{"text", "more"}, {"session_id", "X"}}, {{"ok", true}}, "more", "X", "X"},
  };
  for (auto c : cases) {
    c.body["account_id"] = "a1";
    // Must be set before the post, because the scripted page reads it while the request is
    // running.
    reply = c.reply;
    auto r = post("/api/am/send", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["session_id"], c.out_sid);
    Json args = send_args("a1");
    EXPECT_EQ(args[0], c.text);
    EXPECT_EQ(args[1], Json::array());
    // An empty session id and a null one both reach the page as null, while "X" is passed on as it
    // is.
    EXPECT_EQ(args[2], c.sid);
  }
  // The send time is kept in whole milliseconds: t times 1000 with the fraction dropped. The
  // history route compares the times of prompts with this value.
  EXPECT_EQ(async::run_on_loop([] { return allmedia::_last_send.at("a1"); }), static_cast<std::int64_t>(t * 1000));
}

TEST_F(SendTest, RefusalsAndTheirOrder) {
  // Nothing to send is refused before the account is looked up.
  for (Json body : {Json{{"account_id", "ghost"}, {"text", "  "}},
                    Json{{"account_id", "a1"}, {"refs", {(dir / "none.png").string()}}}}) {
    // The first body names an unknown account but gets 400 and not 404, so the content check runs
    // first. The second has one reference, which does not exist, so nothing is left to send.
    auto r = post("/api/am/send", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail(r), "Chưa nhập nội dung");
  }
  auto r = post("/api/am/send", Json{{"account_id", "ghost"}, {"text", "x"}});
  EXPECT_EQ(r.status, 404);
  // The lookup failed before the attempt was noted, so no send time may exist for an account that
  // does not exist.
  EXPECT_FALSE(async::run_on_loop([] { return allmedia::_last_send.count("ghost") > 0; }));

  // A new thread and an accepted reply without its id: refused with the reply in the text.
  reply = Json{{"ok", true}};
  // No session id was given and the reply has none, so there is no thread to report. The same
  // reply is accepted when an existing thread is continued, because its id is already known.
  r = post("/api/am/send", Json{{"account_id", "a1"}, {"text", "x"}});
  EXPECT_EQ(r.status, 400);
  // The reply is quoted with a blank after each colon and comma, unlike the compact bodies the
  // routes send, so the text has to match this spacing exactly.
  EXPECT_EQ(detail(r), R"(Muse không nhận yêu cầu: {"ok": true})");
  reply = Json::parse(R"({"ok": false, "reason": "too_large"})");
  r = post("/api/am/send", Json{{"account_id", "a1"}, {"text", "Đi"}, {"session_id", "S"}});
  EXPECT_EQ(detail(r), R"(Muse không nhận yêu cầu: {"ok": false, "reason": "too_large"})");
  // The attempt's time is kept even though Muse refused.
  EXPECT_TRUE(async::run_on_loop([] { return allmedia::_last_send.count("a1") > 0; }));

  EXPECT_EQ(post("/api/am/send", Json{{"text", "x"}}).status, 422);
  EXPECT_EQ(post("/api/am/send", Json{{"account_id", "a1"}, {"refs", "a.png"}}).status, 422);
}

// ---- keeping a grabbed frame

class SaveFrameTest : public RoutesTest {
 protected:
  // The references folder comes from the program's own paths and not from dir, so other test
  // processes may use it too. The process id in the file names keeps them apart. The frame's bytes
  // include a zero and values that are not UTF-8, so a copy made as text would show.
  void SetUp() override {
    RoutesTest::SetUp();
    refs = zrstudio::paths::REFS();
    tag = std::to_string(::getpid());
    good = refs / ("frame_" + tag + "a.jpg");
    routes_test::put(good, std::string("JPEG") + '\0' + "\xff\xd8 bytes");
  }
  // Runs even when a test stopped early, and the error code overload keeps a file that is already
  // gone from throwing. Files outside dir have to be removed by hand here.
  void TearDown() override {
    std::error_code ec;
    for (auto& p : made) fs::remove_all(p, ec);
    fs::remove(good, ec);
    RoutesTest::TearDown();
  }
  // A file or folder of this test inside the references folder or its data folder.
  fs::path mine(const fs::path& p) {
    made.push_back(p);
    return p;
  }
  // An empty label is left out of the body, which is how the tests ask for a copy without a label.
  Res save(const std::string& path, const std::string& label = "") {
    Json body{{"path", path}};
    if (!label.empty()) body["label"] = label;
    return post("/api/am/save_frame", body);
  }
  fs::path all_media() const { return dir / "out" / "All_Media"; }

  fs::path refs, good;
  std::string tag;
  std::vector<fs::path> made;
};

const std::string NOT_A_FRAME = "Chỉ lưu được khung hình đã bắt (frame_*.jpg) trong thư mục tham chiếu";

TEST_F(SaveFrameTest, OnlyAGrabbedFrameDirectlyInTheReferencesFolderIsAccepted) {
  const fs::path outside = dir / ("frame_" + tag + "o.jpg");
  routes_test::put(outside, "secret");
  // A well-formed frame name one level above the references folder, there to be reached through
  // "..".
  const fs::path beside = mine(refs.parent_path() / ("frame_" + tag + "p.jpg"));
  routes_test::put(beside, "beside");
  const fs::path link_out = mine(refs / ("frame_" + tag + "l.jpg"));
  fs::create_symlink(outside, link_out);
  const fs::path link_in = mine(refs / ("frame_" + tag + "m.jpg"));
  // This link points at a real frame in the right folder and is refused all the same: links are
  // turned down whatever their target.
  fs::create_symlink(good, link_in);
  const fs::path sub = mine(refs / ("sub" + tag));
  routes_test::put(sub / ("frame_" + tag + "s.jpg"), "nested");
  const fs::path folder = mine(refs / ("frame_" + tag + "d.jpg"));
  fs::create_directories(folder);
  const fs::path fifo = mine(refs / ("frame_" + tag + "f.jpg"));
  // A named pipe with a valid frame name. Opening it for reading in the usual way would wait for a
  // writer, so the route must check the file type before it opens the path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path copy = mine(refs / (tag + "abcdef.jpg"));  // a local copy, not a frame
  routes_test::put(copy, "copy");
  const fs::path png = mine(refs / ("frame_" + tag + "a.png"));
  routes_test::put(png, "png");

  // The last case has a valid name and place but no file, and gets its own message. The others
  // fail on name, place or file type and share one text, so the reply does not tell which rule
  // refused them.
  struct Case {
    std::string path, detail;
  } cases[] = {
      {outside.string(), NOT_A_FRAME},
      {(refs / ".." / beside.filename()).string(), NOT_A_FRAME},
      // ".." is refused even where it would lead back to a real frame
      {(refs / ".." / refs.filename() / good.filename()).string(), NOT_A_FRAME},
      {(refs / "." / good.filename()).string(), NOT_A_FRAME},
      {link_out.string(), NOT_A_FRAME},
      {link_in.string(), NOT_A_FRAME},
      {(sub / ("frame_" + tag + "s.jpg")).string(), NOT_A_FRAME},
      {folder.string(), NOT_A_FRAME},
      {fifo.string(), NOT_A_FRAME},
      {copy.string(), NOT_A_FRAME},
      {png.string(), NOT_A_FRAME},
      {(refs / "frame_.jpg").string(), NOT_A_FRAME},
      {(refs / ("frame_" + tag + " x.jpg")).string(), NOT_A_FRAME},
      {good.filename().string(), NOT_A_FRAME},  // relative
      {"", NOT_A_FRAME},
      {"/etc/passwd", NOT_A_FRAME},
      {(refs / ("frame_" + tag + "zz.jpg")).string(), "Không tìm thấy khung hình đã bắt"},
  };
  for (const auto& c : cases) {
    Res r = save(c.path);
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.path;
  }
  // Nothing was made in the output folder, and nothing refused was touched.
  EXPECT_FALSE(fs::exists(all_media()));
  EXPECT_EQ(routes_test::slurp(outside), "secret");
  EXPECT_TRUE(fs::is_symlink(link_out));
  EXPECT_EQ(routes_test::slurp(beside), "beside");

  EXPECT_EQ(post("/api/am/save_frame", Json::object()).status, 422);
  EXPECT_EQ(post("/api/am/save_frame", Json{{"path", 5}}).status, 422);
  // The label may be left out, but an explicit null is refused as malformed even with a good path.
  EXPECT_EQ(post("/api/am/save_frame", Json{{"path", good.string()}, {"label", nullptr}}).status, 422);
}

TEST_F(SaveFrameTest, CopiesTheFrameIntoAllMediaUnderAFreeName) {
  const std::string bytes = routes_test::slurp(good);
  Json first, second;
  // Both saves within one second (retried in the rare case the clock turned over between them).
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A retry starts from an empty folder: the last attempt's copies would take the free names.
    fs::remove_all(all_media());
    Res r = save(good.string(), "Mèo trong vũ trụ 1 480ms");
    ASSERT_EQ(r.status, 200) << r.body;
    first = r.json();
    second = save(good.string(), "Mèo trong vũ trụ 1 480ms").json();
    // Characters 10 to 24 are the time stamp, after the 10 characters of "All_Media/". Equal
    // stamps mean both saves fell in the same second, which the "_2" check below depends on.
    if (first["saved"][0].get<std::string>().substr(10, 15) == second["saved"][0].get<std::string>().substr(10, 15)) break;
  }
  ASSERT_EQ(first["saved"].size(), 1u);
  const std::string s0 = first["saved"][0];
  // All_Media/, the stamp (8 digits, "_", 6 digits), the number 01 and the label's slug.
  const std::string end = "_01_Meo_trong_vu_tru_1_480ms.jpg";
  ASSERT_EQ(s0.size(), 10 + 15 + end.size()) << s0;
  EXPECT_EQ(s0.substr(0, 10), "All_Media/");
  // Position 18 is 10 for the folder plus 8 date digits, so it holds the underscore. The other 14
  // positions must be digits.
  for (std::size_t i = 10; i < 25; ++i) EXPECT_TRUE(i == 18 ? s0[i] == '_' : std::isdigit(static_cast<unsigned char>(s0[i]))) << s0;
  EXPECT_EQ(s0.substr(25), end);
  // The second copy finds the first name taken and gets "_2" before the extension. Dropping the
  // last 4 characters removes ".jpg" so that the suffix can go in between.
  EXPECT_EQ(second["saved"], Json::array({s0.substr(0, s0.size() - 4) + "_2.jpg"}));
  EXPECT_EQ(first["folder"], fs::absolute(all_media()).string());
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(routes_test::slurp(dir / "out" / s0), bytes);
  EXPECT_EQ(routes_test::slurp(dir / "out" / second["saved"][0].get<std::string>()), bytes);
  // The frame itself stays where it was, as it was.
  EXPECT_EQ(routes_test::slurp(good), bytes);
  auto logs = routes_test::log_texts();
  // The log line names the same absolute folder as the reply, along with the number of files
  // saved.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[All Media] Đã lưu 1 file vào " + first["folder"].get<std::string>()), logs.end());

  // Without a label the frame's own name labels the copy.
  Json plain = save(good.string()).json();
  const std::string s2 = plain["saved"][0];
  // Only the tail is compared because the stamp varies: 4 characters for "_01_" plus the length of
  // the frame's file name.
  EXPECT_EQ(s2.substr(s2.size() - good.filename().string().size() - 4), "_01_" + good.filename().string()) << s2;
}

}  // namespace
