// The HTTP server and application core over real loopback connections: routing, parameters,
// validation, envelopes, the caller guard, file replies with ranges, concurrency, keep-alive
// and the server's life cycle.
#include "time_limits.h"
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "http_test_client.h"
#include "zrstudio/api/app.h"
#include "zrstudio/api/records.h"
#include "zrstudio/api/server.h"
#include "zrstudio/base/async.h"

using namespace zrstudio;
using api::ojson;
using api::ParamType;
using api::Reply;
using api::Request;
using zrtest::HttpTestClient;

namespace {

namespace fs = std::filesystem;

// State shared between the test thread and the route handlers. It lives on the heap behind g for
// the whole ApiServer suite, so counts and files left by one test are still there for the next.
// The two flags are atomic because handlers write them on server threads while tests read them.
struct Shared {
  std::promise<void> release;  // lets the blocking handler go
  // Must stay below release: members are initialised in declaration order, and this one takes its
  // future from that promise. A promise gives out its future once, so it is shared here and any
  // number of handlers can wait on it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking_entered{false};
  std::atomic<int> handler_calls{0};
  fs::path dir;
};
// Valid from SetUpTestSuite to the end of TearDownTestSuite. Handlers dereference it without a
// check, so it must be set before the server starts and deleted after its thread has ended.
Shared* g = nullptr;

// Registers one small route per behaviour under test. Handlers may return a Reply, a bare JSON
// object or an awaitable; a bare object is sent as it stands, while api::ok puts "ok":true in
// front of its members.
void build_routes(api::App& app) {
  app.get("/plain", [](Request&) { return api::ok({{"n", 0}}); });
  app.get("/coro", [](Request&) -> boost::asio::awaitable<Reply> { co_return api::ok({{"where", "loop"}}); });
  // {pid} takes a single path segment, so /items/a/b does not match and answers 404.
  app.get("/items/{pid}", [](Request& r) { return ojson{{"pid", r.param("pid")}}; });
  // {rel:path} takes the rest of the path, slashes included, but not an empty rest. Without w in
  // the query the handler sees the default 240.
  app.get("/thumb/{rel:path}", [](Request& r) { return ojson{{"rel", r.param("rel")}, {"w", r.q_int("w")}}; })
      .query("w", ParamType::Int, ojson(240));
  app.get("/logs", [](Request& r) {
       // Counts entries into the handler, so a test can prove that a refused request was answered
       // before reaching it. /lang adds to the same counter.
       g->handler_calls++;
       return ojson{{"since", r.q_int("since")}};
     }).query("since", ParamType::Int, ojson(0));
  // Text parameter without a default, which makes it required: leaving it out answers 422 with a
  // "missing" issue.
  app.get("/tasks", [](Request& r) { return ojson{{"project_id", r.q_text("project_id")}}; })
      .query("project_id", ParamType::Text);
  app.post("/pick", [](Request& r) { return ojson{{"video", r.q_bool("video")}}; })
      .query("video", ParamType::Bool, ojson(false));
  app.post("/lang", [](Request& r) {
       g->handler_calls++;
       return api::ok({{"lang", r.body_as<api::LangIn>().lang}});
     }).body<api::LangIn>();
  app.post("/tasks", [](Request& r) {
       auto& in = r.body_as<api::CreateIn>();
       return api::ok({{"fields", api::fields_of(in)}});
     }).body<api::CreateIn>();
  app.post("/proxies/check", [](Request& r) {
       // The cast to a reference needs exactly the type that read_proxy_ids stored; any other type
       // throws std::bad_any_cast. An empty value stands for an absent or null body and is echoed
       // as null.
       auto& ids = std::any_cast<api::ProxyIds&>(r.record);
       return ojson{{"ids", ids ? ojson(*ids) : ojson(nullptr)}};
     }).body_with(api::read_proxy_ids);
  app.post("/boom", [](Request&) -> Reply { throw std::runtime_error("đĩa hỏng: boom"); });
  app.post("/boom-empty", [](Request&) -> Reply { throw std::runtime_error(""); });
  app.post("/coro-boom", [](Request&) -> boost::asio::awaitable<Reply> {
    // The unreachable co_return below is what makes this lambda a coroutine. Without it the lambda
    // would be a plain function that throws while being called, and the path where the exception
    // comes out of the awaited coroutine would go untested.
    throw std::runtime_error("coroutine failed");
    co_return api::ok();
  });
  app.get("/nan", [](Request&) { return ojson{{"x", std::numeric_limits<double>::quiet_NaN()}}; });
  // The return type has to be written out because every path throws and the compiler would
  // otherwise deduce void. Codes other than 404, 400 and 413 fall through to the last line, which
  // is how /refuse/500 gets its text.
  app.get("/refuse/{code}", [](Request& r) -> Reply {
    int code = std::stoi(r.param("code"));
    if (code == 404) throw api::HttpRefusal(404);
    if (code == 400) throw api::HttpRefusal(400, "Không có tác vụ");
    if (code == 413) throw api::HttpRefusal(413, ojson{{"too_big", 3}, {"limit", 2}});
    throw api::HttpRefusal(code, "Không thay được file: x");
  });
  app.get("/vi", [](Request&) { return ojson{{"detail", "Không có tác vụ"}}; });
  app.get("/file/{name}", [](Request& r) { return Reply::send_file(g->dir / r.param("name")); });
  app.get("/block", [](Request&) {
    // Set before the wait, so a test that sees the flag knows the handler is running and about to
    // block. It stays there until release is fulfilled.
    g->blocking_entered = true;
    g->released.wait();
    return api::ok();
  });
  auto grp = app.group("/api/autofilm");
  // The empty pattern answers the group's prefix itself, POST /api/autofilm.
  grp.post("", [](Request&) { return ojson{{"route", "start"}}; });
  // This path also fits /{jid} below; the tests expect the literal segment to win, so "current"
  // must never arrive as a jid.
  grp.get("/current", [](Request&) { return ojson{{"route", "current"}}; });
  grp.get("/{jid}", [](Request& r) { return ojson{{"route", "job"}, {"jid", r.param("jid")}}; });
}

// Runs one server on its own thread for all the tests of the suite, each of which opens its own
// client connections to port_. Because the server and the counters are shared, tests compare
// handler_calls with a value taken at their start instead of with an absolute number.
class ApiServer : public ::testing::Test {
 protected:
  // The order matters: g exists before any handler can run, routes and hooks are registered before
  // serve starts, and the function returns once the port is known, so the first test can connect
  // at once.
  static void SetUpTestSuite() {
    g = new Shared;
    // The process id keeps test processes running at the same time out of each other's folder.
    g->dir = fs::temp_directory_path() / ("zr_api_server_" + std::to_string(::getpid()));
    fs::create_directories(g->dir);
    app_ = new api::App("test");
    build_routes(*app_);
    app_->on_startup([]() -> boost::asio::awaitable<void> {
      startup_ran_ = true;
      co_return;
    });
    app_->on_shutdown([]() -> boost::asio::awaitable<void> {
      shutdown_ran_ = true;
      co_return;
    });
    stop_ = new api::StopSignal;
    std::promise<uint16_t> got;
    auto fut = got.get_future();
    api::ServeOptions o;
    // Port 0 lets the system pick a free port; the number really bound arrives through
    // on_listening.
    o.port = 0;
    o.on_listening = [&got](uint16_t p) {
      // Stored before the port is handed over, so the value is already settled when SetUpTestSuite
      // returns. It records whether the startup hook had run by the time the server began to
      // listen.
      listening_after_startup_ = startup_ran_.load();
      got.set_value(p);
    };
    // The options are captured by value because o is a local of this function and the server
    // outlives it. The app and the stop signal are passed by reference and must live until the
    // thread is joined.
    thread_ = new std::thread([o] { api::serve(*app_, o, *stop_); });
    port_ = fut.get();
  }
  // Asks the server to stop and joins its thread before anything is freed, since serve still uses
  // the app and the signal and handlers still use g. The shutdown flag can be checked after the
  // join because the hook runs before serve returns. The folder is removed before g, which holds
  // its path.
  static void TearDownTestSuite() {
    stop_->request();
    thread_->join();
    EXPECT_TRUE(shutdown_ran_.load());
    delete thread_;
    delete stop_;
    delete app_;
    fs::remove_all(g->dir);
    delete g;
  }

  static inline api::App* app_ = nullptr;
  static inline api::StopSignal* stop_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline std::atomic<bool> startup_ran_{false}, shutdown_ran_{false}, listening_after_startup_{false};
};

TEST_F(ApiServer, StartupHookRanBeforeListening) { EXPECT_TRUE(listening_after_startup_.load()); }

TEST_F(ApiServer, NotFoundAndWrongMethodBodies) {
  HttpTestClient c(port_);
  auto r = c.get("/api/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // The path is known but not for this method, so the answer is 405, whereas an unknown path gives
  // 404.
  r = c.request("DELETE", "/plain");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  // A trailing slash is another path.
  EXPECT_EQ(c.get("/plain/").status, 404);
}

TEST_F(ApiServer, OkEnvelopeAndCoroutineRoute) {
  HttpTestClient c(port_);
  auto r = c.get("/plain");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"n":0})");
  EXPECT_EQ(c.get("/coro").body, R"({"ok":true,"where":"loop"})");
  // HEAD on a GET route: the headers only, with the length of the body.
  auto h = c.request("HEAD", "/plain");
  EXPECT_EQ(h.status, 200);
  // 17 is the byte length of {"ok":true,"n":0}, the body that GET sends for the same path.
  EXPECT_EQ(h.header("content-length").value_or(""), "17");
  EXPECT_EQ(h.body, "");
}

TEST_F(ApiServer, PathParametersAndRestOfPath) {
  HttpTestClient c(port_);
  // Targets are sent percent-encoded or as raw UTF-8, and the handler must see decoded text:
  // %E1%BA%BF is the three UTF-8 bytes of ế, so ti%E1%BA%BFng arrives as "tiếng".
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/items/ab12", 200, R"({"pid":"ab12"})"},
      {"/items/a%20b", 200, R"({"pid":"a b"})"},
      {"/items/ti%E1%BA%BFng", 200, R"({"pid":"tiếng"})"},
      {"/items/a/b", 404, R"({"detail":"Not Found"})"},
      {"/thumb/Dự%20án/clip%201.png", 200, R"({"rel":"Dự án/clip 1.png","w":240})"},
      {"/thumb/p/a/b.png?w=100", 200, R"({"rel":"p/a/b.png","w":100})"},
      {"/thumb/", 404, R"({"detail":"Not Found"})"},
      {"/api/autofilm/current", 200, R"({"route":"current"})"},
      {"/api/autofilm/17a2b", 200, R"({"route":"job","jid":"17a2b"})"},
  };
  for (const auto& k : cases) {
    auto r = c.get(k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  auto r = c.post("/api/autofilm");
  EXPECT_EQ(r.body, R"({"route":"start"})");
}

TEST_F(ApiServer, QueryParametersConvertOrRefuse) {
  HttpTestClient c(port_);
  // Snapshot of the shared counter; /pick and /tasks do not touch it, so the difference at the end
  // comes from /logs alone.
  int before = g->handler_calls;
  // The bodies are compared byte for byte, so member order counts too. In a+b%26c the plus becomes
  // a space and %26 becomes an ampersand that belongs to the value and does not start a new
  // parameter. 1.5 is refused, not cut to 1, and TRUE shows that letter case does not matter for
  // booleans.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/logs", 200, R"({"since":0})"},
      {"GET", "/logs?since=42", 200, R"({"since":42})"},
      {"GET", "/logs?since=-3", 200, R"({"since":-3})"},
      {"GET", "/logs?since=abc", 422,
       R"({"detail":[{"type":"int_parsing","loc":["query","since"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
      {"GET", "/logs?since=1.5", 422,
       R"({"detail":[{"type":"int_parsing","loc":["query","since"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"1.5"}]})"},
      {"GET", "/tasks", 422,
       R"({"detail":[{"type":"missing","loc":["query","project_id"],"msg":"Field required","input":null}]})"},
      {"GET", "/tasks?project_id=a+b%26c", 200, R"({"project_id":"a b&c"})"},
      {"POST", "/pick", 200, R"({"video":false})"},
      {"POST", "/pick?video=true", 200, R"({"video":true})"},
      {"POST", "/pick?video=TRUE", 200, R"({"video":true})"},
      {"POST", "/pick?video=0", 200, R"({"video":false})"},
      {"POST", "/pick?video=maybe", 422,
       R"({"detail":[{"type":"bool_parsing","loc":["query","video"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}]})"},
  };
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // The handler ran only for the three good /logs calls.
  EXPECT_EQ(g->handler_calls - before, 3);
}

TEST_F(ApiServer, BodyRecordsAreValidatedBeforeTheHandler) {
  HttpTestClient c(port_);
  int before = g->handler_calls;
  // Each issue echoes the offending input: the whole object when a member is missing, the value
  // itself when its type is wrong. Unknown members such as "note" are ignored, so the last case is
  // the one that reaches the handler, which gives the difference of 1 below.
  struct Case {
    const char* body;
    int status;
    const char* reply;
  } cases[] = {
      {"", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"{}", 422, R"({"detail":[{"type":"missing","loc":["body","lang"],"msg":"Field required","input":{}}]})"},
      {R"({"lang":5})", 422,
       R"({"detail":[{"type":"string_type","loc":["body","lang"],"msg":"Input should be a valid string","input":5}]})"},
      {R"({"lang":null})", 422,
       R"({"detail":[{"type":"string_type","loc":["body","lang"],"msg":"Input should be a valid string","input":null}]})"},
      {R"([1])", 422,
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
      {R"({"lang":"en","note":"ignored"})", 200, R"({"ok":true,"lang":"en"})"},
  };
  for (const auto& k : cases) {
    auto r = c.post("/lang", k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.reply) << k.body;
  }
  EXPECT_EQ(g->handler_calls - before, 1);

  // Not JSON at all: one json_invalid issue with the reading position and the reader's message.
  auto r = c.post("/lang", "{");
  // ASSERT, not EXPECT: the lines below index into the parsed detail and would be meaningless on
  // another reply.
  ASSERT_EQ(r.status, 422);
  auto j = ojson::parse(r.body);
  ASSERT_EQ(j["detail"].size(), 1u);
  const auto& issue = j["detail"][0];
  EXPECT_EQ(issue["type"], "json_invalid");
  EXPECT_EQ(issue["loc"][0], "body");
  // For a body that cannot be parsed the second part of loc is a number, not a field name: with
  // the single character "{" the reading position is 1.
  EXPECT_EQ(issue["loc"][1], 1);
  EXPECT_EQ(issue["msg"], "JSON decode error");
  EXPECT_EQ(issue["input"], ojson::object());
  // The reader's wording is left open; it has to be a non-empty string and nothing more.
  EXPECT_TRUE(issue["ctx"]["error"].is_string());
  EXPECT_FALSE(issue["ctx"]["error"].get<std::string>().empty());
}

TEST_F(ApiServer, EveryIssueOfARecordIsReportedInFieldOrder) {
  HttpTestClient c(port_);
  // Four faults in one body: project_id is absent, prompts is a string instead of a list, ratio is
  // null though it must be text, and ref_group is 2.5 though it must be whole. cont_session
  // accepts null and so adds no issue.
  auto r = c.post("/tasks", R"({"kind":"image","prompts":"one","ratio":null,"ref_group":2.5,"cont_session":null})");
  ASSERT_EQ(r.status, 422);
  auto d = ojson::parse(r.body)["detail"];
  std::vector<std::string> types, fields;
  for (auto& i : d) {
    types.push_back(i["type"]);
    // loc is ["body", field], so index 1 is the field's name.
    fields.push_back(i["loc"][1]);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"project_id", "prompts", "ratio", "ref_group"}));
  EXPECT_EQ(types, (std::vector<std::string>{"missing", "list_type", "string_type", "int_from_float"}));
  // The missing issue carries the object that lacks the member.
  EXPECT_EQ(d[0]["input"]["kind"], "image");

  // Defaults fill what is left out; optional fields take null.
  r = c.post("/tasks", R"({"project_id":"p1","kind":"video","prompts":["a","b"],"cont_session":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto f = ojson::parse(r.body)["fields"];
  EXPECT_EQ(f["ratio"], "9:16");
  EXPECT_EQ(f["mode"], "free");
  EXPECT_EQ(f["ref_mode"], "pair");
  EXPECT_EQ(f["ref_group"], 1);
  EXPECT_EQ(f["rotate_label"], "bộ đồ");
  EXPECT_EQ(f["use_characters"], true);
  EXPECT_EQ(f["run"], true);
  EXPECT_TRUE(f["cont_session"].is_null());
  EXPECT_EQ(f["prompts"], ojson::array({"a", "b"}));

  // A list item of the wrong type is named by its position.
  r = c.post("/tasks", R"({"project_id":"p","kind":"image","prompts":["a",3]})");
  // loc gains a third part, the zero-based index: 3 is the second item, hence 1.
  EXPECT_EQ(r.body,
            R"({"detail":[{"type":"string_type","loc":["body","prompts",1],"msg":"Input should be a valid string","input":3}]})");
}

// No body and a literal null mean the same to the handler, while an object is refused even if it
// has an "ids" list inside.
TEST_F(ApiServer, ProxyCheckBodyIsAListOrNothing) {
  HttpTestClient c(port_);
  EXPECT_EQ(c.post("/proxies/check").body, R"({"ids":null})");
  EXPECT_EQ(c.post("/proxies/check", "null").body, R"({"ids":null})");
  EXPECT_EQ(c.post("/proxies/check", R"(["a","b"])").body, R"({"ids":["a","b"]})");
  auto r = c.post("/proxies/check", R"({"ids":["a"]})");
  EXPECT_EQ(r.status, 422);
}

TEST_F(ApiServer, RefusalsAndTheCatchAll) {
  HttpTestClient c(port_);
  // Covers two kinds of failure: an HttpRefusal keeps its own status and detail, text or object,
  // while any other exception becomes a 500 with "ok":false and the exception's text, even when
  // that text is empty.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/refuse/404", 404, R"({"detail":"Not Found"})"},
      {"GET", "/refuse/400", 400, R"({"detail":"Không có tác vụ"})"},
      {"GET", "/refuse/413", 413, R"({"detail":{"too_big":3,"limit":2}})"},
      // A 500 raised by a handler itself has no "ok" member.
      {"GET", "/refuse/500", 500, R"({"detail":"Không thay được file: x"})"},
      {"POST", "/boom", 500, R"({"ok":false,"detail":"đĩa hỏng: boom"})"},
      {"POST", "/boom-empty", 500, R"({"ok":false,"detail":""})"},
      {"POST", "/coro-boom", 500, R"({"ok":false,"detail":"coroutine failed"})"},
      {"GET", "/vi", 200, R"({"detail":"Không có tác vụ"})"},
  };
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.body) << k.target;
  }
  // A number that JSON cannot hold fails the reply instead of writing something else.
  auto r = c.get("/nan");
  EXPECT_EQ(r.status, 500);
  // Just the "ok" member is checked, since the detail is the JSON writer's own message.
  EXPECT_EQ(ojson::parse(r.body)["ok"], false);
  // The connection still serves after failures.
  EXPECT_EQ(c.get("/plain").status, 200);
  // One connect for the whole test shows that none of the errors above made the server or the
  // client drop the connection.
  EXPECT_EQ(c.connects(), 1);
}

TEST_F(ApiServer, OnlyThisMachinesPageMayCall) {
  const std::string port = std::to_string(port_);
  // Three rules are checked here. Host must name a loopback address or localhost together with the
  // server's real port. Sec-Fetch-Site, when sent, must not be cross-site or same-site. A POST
  // must have a local Origin if it sends one, and a JSON content type. A foreign Origin on a plain
  // GET is let through.
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {"localhost host", "GET", {{"Host", "localhost:" + port}}, "", 200},
      {"ipv6 host", "GET", {{"Host", "[::1]:" + port}}, "", 200},
      {"rebinding host", "GET", {{"Host", "evil.example:" + port}}, "", 403},
      {"other port", "GET", {{"Host", "127.0.0.1:1"}}, "", 403},
      {"no port", "GET", {{"Host", "127.0.0.1"}}, "", 403},
      {"cross-site fetch", "GET", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"same-site fetch", "GET", {{"Sec-Fetch-Site", "same-site"}}, "", 403},
      {"same-origin fetch", "GET", {{"Sec-Fetch-Site", "same-origin"}}, "", 200},
      {"own origin post", "POST", {{"Origin", "http://127.0.0.1:" + port}}, R"({"lang":"vi"})", 200},
      {"localhost origin post", "POST", {{"Origin", "http://localhost:" + port}}, R"({"lang":"vi"})", 200},
      {"foreign origin post", "POST", {{"Origin", "http://evil.example"}}, R"({"lang":"vi"})", 403},
      {"null origin post", "POST", {{"Origin", "null"}}, R"({"lang":"vi"})", 403},
      {"foreign origin get", "GET", {{"Origin", "http://evil.example"}}, "", 200},
      {"form post", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "lang=vi", 415},
      {"text post", "POST", {{"Content-Type", "text/plain"}}, R"({"lang":"vi"})", 415},
      {"json with charset", "POST", {{"Content-Type", "application/json; charset=utf-8"}}, R"({"lang":"vi"})", 200},
  };
  int before = g->handler_calls;
  int expected_calls = 0;
  for (auto& k : cases) {
    // A fresh client for each case, so no connection state carries over from a refused request.
    HttpTestClient c(port_);
    bool post = std::string(k.method) == "POST";
    auto r = c.request(k.method, post ? "/lang" : "/plain", k.body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.body;
    // Only /lang counts its calls, so GET cases are left out. With the statuses in the table this
    // comes to 3: the two local origins and the JSON type with a charset.
    if (post && r.status == 200) ++expected_calls;
    EXPECT_FALSE(r.header("access-control-allow-origin").has_value()) << k.name;
    if (r.status == 403 || r.status == 415) {
      EXPECT_TRUE(ojson::parse(r.body)["detail"].is_string()) << k.name;
    }
  }
  // Refused calls never reach the handler.
  EXPECT_EQ(g->handler_calls - before, expected_calls);
}

TEST_F(ApiServer, FileRepliesHonourByteRanges) {
  std::string data;
  // The byte at offset i is the letter i % 26, so a range that starts one byte off gives different
  // content and not just a different length.
  for (int i = 0; i < 700000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is requested.
    std::ofstream(g->dir / "clip.mp4", std::ios::binary) << data;
  }
  HttpTestClient c(port_);
  auto r = c.get("/file/clip.mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type").value_or(""), "video/mp4");
  EXPECT_EQ(r.header("accept-ranges").value_or(""), "bytes");
  EXPECT_EQ(r.body.size(), data.size());
  EXPECT_TRUE(r.body == data);

  // first and count give the slice of data expected in the body. Range ends are inclusive, so 2-5
  // is 4 bytes and 100000-600000 is 500001. "-3" means the last 3 bytes, from 699997, and an end
  // past the file is clamped to 699999. A start at the file's size answers 416, while a reversed
  // range or an unknown unit is ignored and the whole file is sent with 200.
  struct Case {
    const char* range;
    int status;
    size_t first, count;
    std::string content_range;
  } cases[] = {
      {"bytes=2-5", 206, 2, 4, "bytes 2-5/700000"},
      {"bytes=699990-", 206, 699990, 10, "bytes 699990-699999/700000"},
      {"bytes=-3", 206, 699997, 3, "bytes 699997-699999/700000"},
      {"bytes=0-9999999", 206, 0, 700000, "bytes 0-699999/700000"},
      {"bytes=100000-600000", 206, 100000, 500001, "bytes 100000-600000/700000"},
      {"bytes=700000-", 416, 0, 0, "bytes */700000"},
      {"bytes=5-2", 200, 0, 700000, ""},
      {"pages=1-2", 200, 0, 700000, ""},
  };
  for (const auto& k : cases) {
    auto rr = c.request("GET", "/file/clip.mp4", "", {{"Range", k.range}});
    EXPECT_EQ(rr.status, k.status) << k.range;
    EXPECT_EQ(rr.header("content-range").value_or(""), k.content_range) << k.range;
    if (k.status != 416) {
      EXPECT_TRUE(rr.body == data.substr(k.first, k.count)) << k.range;
    }
  }
  // Validators: an unchanged file answers 304 without a body.
  auto etag = r.header("etag");
  ASSERT_TRUE(etag.has_value());
  auto lm = r.header("last-modified");
  ASSERT_TRUE(lm.has_value());
  // Sends back the validators from the first full reply; they still match because the file has not
  // been written since. A different tag, two lines below, gets the full file again.
  EXPECT_EQ(c.request("GET", "/file/clip.mp4", "", {{"If-None-Match", *etag}}).status, 304);
  EXPECT_EQ(c.request("GET", "/file/clip.mp4", "", {{"If-Modified-Since", *lm}}).status, 304);
  EXPECT_EQ(c.request("GET", "/file/clip.mp4", "", {{"If-None-Match", "\"other\""}}).status, 200);
  // The content type follows the name.
  std::ofstream(g->dir / "a.PNG", std::ios::binary) << "png";
  // The extension is matched without regard to case: .PNG gives image/png.
  EXPECT_EQ(c.get("/file/a.PNG").header("content-type").value_or(""), "image/png");
  // A file that vanished answers the catch-all.
  auto gone = c.get("/file/missing.mp4");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(ojson::parse(gone.body)["ok"], false);
  EXPECT_EQ(c.get("/plain").status, 200);
}

TEST_F(ApiServer, BlockingPlainHandlerDoesNotHoldOthersUp) {
  g->blocking_entered = false;
  // Runs on its own thread because the request cannot return until the handler is released further
  // down.
  auto blocked = std::async(std::launch::async, [] {
    HttpTestClient c(port_);
    return c.get("/block");
  });
  // Without this wait the other requests might be served before /block was entered, and the test
  // would prove nothing.
  zrtest::eventually([&] { return g->blocking_entered.load(); }, std::chrono::milliseconds(2500), std::chrono::milliseconds(5));
  ASSERT_TRUE(g->blocking_entered.load());
  HttpTestClient other(port_);
  EXPECT_EQ(other.get("/plain").status, 200);
  EXPECT_EQ(other.get("/coro").status, 200);
  // A zero wait just polls: timeout means /block is still unanswered, so both replies above were
  // given while it was blocked. It has to come before release.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A promise can be fulfilled once; a second set_value on the same Shared would throw. After
  // this, /block no longer blocks for the rest of the suite.
  g->release.set_value();
  EXPECT_EQ(blocked.get().status, 200);
}

TEST_F(ApiServer, KeepAliveServesManyRequestsOnOneConnection) {
  HttpTestClient c(port_);
  for (int i = 0; i < 50; ++i) {
    // Alternates coroutine and plain handlers, so the connection has to survive switching between
    // the two kinds.
    auto r = c.get(i % 2 ? "/plain" : "/coro");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.keep_alive);
  }
  EXPECT_EQ(c.connects(), 1);
  // "Connection: close" is honoured.
  auto r = c.request("GET", "/plain", "", {{"Connection", "close"}});
  EXPECT_FALSE(r.keep_alive);
}

TEST(ReplyBuffers, KeptBuffersComeBackEmptyAndStayBounded) {
  namespace rb = api::reply_buffers;
  // Empties the store first, so that the exact byte counts below hold.
  rb::release();
  rb::give_back(std::string(1000, 's'));  // too small to keep
  EXPECT_EQ(rb::kept_bytes(), 0u);
  std::string big(3u << 20, 'L');
  // Read before the move, which leaves big unspecified. What is kept is counted by capacity, not
  // by length.
  const std::size_t cap = big.capacity();
  rb::give_back(std::move(big));
  EXPECT_EQ(rb::kept_bytes(), cap);
  // A short reply written into the kept buffer has only its own bytes.
  std::string next = rb::take(10);
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(next.capacity(), cap);
  // A buffer that has been taken belongs to the caller and is no longer counted.
  EXPECT_EQ(rb::kept_bytes(), 0u);
  next += "{\"ok\":1}";
  EXPECT_EQ(next, "{\"ok\":1}");
  // The smallest that fits is taken; a larger want than any kept grows one of them.
  rb::give_back(std::move(next));
  rb::give_back(std::string(1u << 20, 'm'));
  // The store holds a 3 MiB and a 1 MiB buffer; 600 KiB fits in both, and a capacity below cap
  // shows the smaller was chosen. The returned temporary is destroyed and not given back, so just
  // the 3 MiB buffer is left for the next line, where it is too small for 5 MiB.
  EXPECT_LT(rb::take(600u << 10).capacity(), cap);
  EXPECT_GE(rb::take(5u << 20).capacity(), 5u << 20);
  // However many come back at once, what is kept stays bounded.
  for (int i = 0; i < 100; ++i) rb::give_back(std::string(2u << 20, 'x'));
  EXPECT_GT(rb::kept_bytes(), 0u);
  EXPECT_LE(rb::kept_bytes(), 64u << 20);
  rb::release();
  EXPECT_EQ(rb::kept_bytes(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Life cycle without the shared server.

TEST(ApiServerLife, FailingStartupHookNeverListens) {
  api::App app("t");
  bool listened = false;
  app.on_startup([]() -> boost::asio::awaitable<void> {
    // The exception has to travel from the hook's coroutine out of serve to its caller. The
    // co_return that follows is never reached but makes the lambda a coroutine.
    throw std::runtime_error("no usage table");
    co_return;
  });
  api::StopSignal stop;
  api::ServeOptions o;
  o.on_listening = [&](uint16_t) { listened = true; };
  try {
    // Runs on the test's own thread, since it is expected to throw and not to block.
    api::serve(app, o, stop);
    FAIL() << "serve returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no usage table"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(listened);
}

TEST(ApiServerLife, BusyPortIsAClearFailure) {
  boost::asio::io_context ctx;
  // This constructor opens, binds and listens, so the port stays occupied until the end of the
  // test. Port 0 lets the system choose one that is free at this moment.
  boost::asio::ip::tcp::acceptor taken(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = taken.local_endpoint().port();
  api::App app("t");
  api::StopSignal stop;
  api::ServeOptions o;
  o.port = port;
  try {
    api::serve(app, o, stop);
    FAIL() << "serve returned";
  } catch (const std::runtime_error& e) {
    // The message must name the address and port, so that a user can tell which one is in use.
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
  }
}

// Holds one request open across the stop. The order proved is: stop requested, running request
// answered, shutdown hook run, serve returns.
TEST(ApiServerLife, StopLetsTheRunningRequestFinishThenRunsShutdown) {
  api::App app("t");
  std::promise<void> entered;
  std::promise<void> go;
  auto go_f = go.get_future().share();
  std::atomic<bool> shut{false};
  app.get("/slow", [&](Request&) {
    // Works for a single call of /slow, since fulfilling the promise again would throw.
    entered.set_value();
    go_f.wait();
    return api::ok();
  });
  app.on_shutdown([&]() -> boost::asio::awaitable<void> {
    shut = true;
    co_return;
  });
  api::StopSignal stop;
  std::promise<uint16_t> got;
  api::ServeOptions o;
  // Must be comfortably longer than the time the request is held below, about 50 ms, or the drain
  // could end before the reply is sent.
  o.drain = std::chrono::milliseconds(5000);
  o.on_listening = [&](uint16_t p) { got.set_value(p); };
  std::thread t([&] { api::serve(app, o, stop); });
  uint16_t port = got.get_future().get();
  auto slow = std::async(std::launch::async, [port] {
    HttpTestClient c(port);
    return c.get("/slow");
  });
  // The stop must come while the handler is running; requested earlier, it could overtake the
  // request and nothing would be left to drain.
  entered.get_future().wait();
  stop.request();
  // Gives the server time to act on the stop, so that a shutdown hook run too early would show in
  // the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shut.load());  // still draining the busy connection
  go.set_value();
  auto r = slow.get();
  EXPECT_EQ(r.status, 200);
  // A reply sent while stopping tells the client that the connection will not be reused.
  EXPECT_FALSE(r.keep_alive);
  t.join();
  EXPECT_TRUE(shut.load());
  // Nothing listens any more.
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket s(ctx);
  boost::system::error_code ec;
  // The error_code overload reports a refused connection in ec instead of throwing, and here that
  // error is the expected result.
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
}

// Mounts root/site and puts secret.txt one level above it, so a path that climbs out of the
// mounted folder would find a real file and show its text.
TEST(ApiServerLife, StaticFolderServesOnlyItsOwnFiles) {
  auto root = fs::temp_directory_path() / ("zr_api_static_" + std::to_string(::getpid()));
  fs::create_directories(root / "site" / "sub");
  std::ofstream(root / "secret.txt") << "secret";
  std::ofstream(root / "site" / "style.css") << "body{}";
  std::ofstream(root / "site" / "sub" / "index.html") << "<p>sub</p>";
  api::App app("t");
  app.get("/", [](Request&) { return Reply::html("<p>index</p>"); });
  app.mount_static(root / "site");
  api::StopSignal stop;
  std::promise<uint16_t> got;
  api::ServeOptions o;
  o.on_listening = [&](uint16_t p) { got.set_value(p); };
  std::thread t([&] { api::serve(app, o, stop); });
  {
    // The client lives in this inner block, so its connection is closed before the stop is
    // requested and the server has no open client to wait for.
    HttpTestClient c(got.get_future().get());
    EXPECT_EQ(c.get("/").body, "<p>index</p>");
    auto css = c.get("/style.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.header("content-type").value_or(""), "text/css; charset=utf-8");
    // A path ending in a slash is answered with the index.html of that folder.
    EXPECT_EQ(c.get("/sub/").body, "<p>sub</p>");
    // The climb is tried with plain dots, with encoded dots and with encoded slashes, which turn
    // into separators only after decoding. The 405 cases show that a path that exists refuses
    // other methods instead of denying that it is there.
    struct Case {
      const char* method;
      const char* target;
      int status;
    } cases[] = {
        {"GET", "/../secret.txt", 404},
        {"GET", "/%2e%2e/secret.txt", 404},
        {"GET", "/sub/..%2F..%2Fsecret.txt", 404},
        {"GET", "/nothing.js", 404},
        {"POST", "/style.css", 405},
        {"DELETE", "/", 405},
    };
    for (const auto& k : cases) {
      auto r = c.request(k.method, k.target);
      EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
      // Checked besides the status, so that an error reply quoting the file's content would fail
      // too.
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << k.target;
    }
  }
  stop.request();
  t.join();
  // The folder goes after the join, when no server thread can still be reading from it.
  fs::remove_all(root);
}

}  // namespace
