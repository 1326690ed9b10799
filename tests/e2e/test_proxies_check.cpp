// Proxy checks through real loopback proxies: a forward proxy that demands Basic credentials
// (tests/standins/basic_proxy.js) in front of a stand-in IP-geolocation service, stand-ins that
// answer the proxied request themselves, a port nobody listens on and one that never answers.
// Covers the pool check route, the account's proxy test, and that a password never shows.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simple_http.h"
#include "test_routes_harness.h"
#include "zrstudio/api/account_routes.h"
#include "zrstudio/api/proxy_routes.h"
#include "zrstudio/base/async.h"

extern char** environ;

using namespace routes_test;
using namespace zrstudio;

namespace {

// tests/standins/basic_proxy.js with the credentials it accepts.
class BasicProxy {
 public:
  // Starts node with a copy of this process's environment plus the two credentials, then blocks
  // until the script prints its port, so a constructed object can take requests at once.
  BasicProxy(const std::string& user, const std::string& pass) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("PROXY_USER=" + user);
    env_text.push_back("PROXY_PASS=" + pass);
    // These pointers reach into the strings of env_text, so nothing may be added to that vector
    // from here until the spawn; growing it could move the strings. posix_spawnp needs the closing
    // null pointer.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string script = std::string(ZR_TEST_SRC_DIR) + "/tests/standins/basic_proxy.js";
    std::string node = "node";
    std::vector<char*> argv{node.data(), script.data(), nullptr};

    // Close-on-exec keeps the original pipe descriptors out of the child; only the dup2 copies on
    // 0 and 1 survive the exec. Otherwise node would hold the write end of its own stdin and could
    // not see it close.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data());
    // The parent gives up the child's two ends right after the spawn. If it kept the write end of
    // out_pipe, the read loop below would get no end of file when node exits early.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    if (rc != 0) throw std::runtime_error("cannot start node");
    std::string line;
    // The line may arrive in pieces, so reads are joined until a newline. A 30 s silence, an error
    // or end of file leaves the loop with a partial line, which the prefix check then reports.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char buf[128];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    // "LISTENING " is 10 characters long, so for "LISTENING 40123\n" substr(10) begins at the
    // number, and stoi stops at the newline.
    if (line.rfind("LISTENING ", 0) != 0) throw std::runtime_error("proxy stand-in did not start: " + line);
    port_ = std::stoi(line.substr(10));
  }
  // SIGTERM goes out before waitpid, so the wait does not depend on node ending by itself; waitpid
  // then reaps the child so that no zombie stays behind.
  ~BasicProxy() {
    ::close(stdin_fd_);
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(out_fd_);
  }
  int port() const { return port_; }
  // Every request the proxy received: [{method, url, auth}].
  ojson seen() const { return call("GET", "http://127.0.0.1:" + std::to_string(port_) + "/__seen").json(); }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1, out_fd_ = -1, port_ = 0;
};

// A loopback port that accepts connections (the kernel's backlog) and never answers.
class SilentPort {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. With listen but no accept, a client's connect succeeds and its request then waits
  // without an answer.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nobody listening.
int closed_port() {
  // The port number is read before p is destroyed; the destructor then closes the socket, so a
  // later connect to that port is refused instead of left waiting.
  SilentPort p;
  return p.port();
}

// Everything written to stdout and stderr (where the technical log goes in a test run) while it
// lives.
class CaptureOutput {
 public:
  // Flushing first sends text already buffered to the old destination rather than into the
  // capture. The file name depends only on the process id, so two captures must not live at the
  // same time.
  CaptureOutput() {
    file_ = fs::temp_directory_path() / ("zr_capture_" + std::to_string(::getpid()) + ".txt");
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Can run twice, by hand and again from the destructor; saved_out_ at -1 makes the second run
  // skip the restore. Only the first call returns the captured text, because it removes the file.
  std::string finish() {
    if (saved_out_ >= 0) {
      // Buffered text has to reach the file before descriptors 1 and 2 are switched back, or it
      // would appear on the terminal and be missing from the result.
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(saved_out_, 1);
      ::dup2(saved_err_, 2);
      ::close(saved_out_);
      ::close(saved_err_);
      saved_out_ = saved_err_ = -1;
    }
    std::string text = slurp(file_);
    std::error_code ec;
    fs::remove(file_, ec);
    return text;
  }
  ~CaptureOutput() { finish(); }

 private:
  fs::path file_;
  int saved_out_ = -1, saved_err_ = -1;
};

// The "@" in the user name means an address written as user:password@host holds several of them,
// and only the last one separates the credentials from the host.
const std::string kUser = "ops@team";
// Every character that would break a proxy address written as text.
const std::string kSecret = "Sentinel/#?@:pw-ĐƯ";
const ojson kGeo = {{"status", "success"}, {"country", "Việt Nam"}, {"countryCode", "VN"}, {"query", "203.0.113.9"}};

class ProxyCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_base();
    // The 12 s limit per wait becomes 0.6 s here.
    async::set_time_scale(0.05);
    geo = new zrtest::SimpleHttp();
    geo->add_route({{"path", "/json/"}, {"body", kGeo.dump()}, {"headers", {{"Content-Type", "application/json"}}}});
    // The base address ends in a slash, and the tests expect "json/?fields=..." directly after it.
    // The port is known only once geo exists.
    setenv("TARVO_IPGEO_URL", ("http://127.0.0.1:" + std::to_string(geo->port()) + "/").c_str(), 1);
    proxy = new BasicProxy(kUser, kSecret);
    server = new Server([](api::App& a) {
      api::register_account_routes(a);
      api::register_proxy_routes(a);
    });
  }
  // The server goes first because its checks are what use the proxy and geo. The variable and the
  // time scale are put back for whatever runs later in the same process.
  static void TearDownTestSuite() {
    delete server;
    delete proxy;
    delete geo;
    server = nullptr;
    proxy = nullptr;
    geo = nullptr;
    unsetenv("TARVO_IPGEO_URL");
    async::set_time_scale(1.0);
  }
  // Clearing geo's requests lets a test count only its own. The record of the shared proxy is not
  // cleared, so tests search it by credentials instead of counting its entries.
  void SetUp() override {
    fresh_db();
    geo->clear_requests();
  }

  // Adds a proxy row directly (the store protects the password) and returns its id.
  static std::string add_proxy(const std::string& host, int port, const std::string& user = "",
                               const std::string& pass = "", double created = 0) {
    // The counter gives each row a later created_at than the one before (1001, 1002, ...), so rows
    // have a definite order without relying on the clock. A created value of 0 means "use the
    // counter".
    static double t = 1000;
    std::string id = db::new_id();
    db::x("INSERT INTO proxies(id, label, host, port, username, password, created_at) VALUES(?,?,?,?,?,?,?)",
          {id, "", host, port, user, pass, created ? created : ++t});
    return id;
  }
  static ojson proxy_row(const std::string& id) { return db::one("SELECT * FROM proxies WHERE id=?", {id}).value(); }
  static Res check(const std::string& body) {
    return body.empty() ? call("POST", server->url("/api/proxies/check")) : server->post("/api/proxies/check", body);
  }

  static zrtest::SimpleHttp* geo;
  static BasicProxy* proxy;
  static Server* server;
};
zrtest::SimpleHttp* ProxyCheck::geo = nullptr;
BasicProxy* ProxyCheck::proxy = nullptr;
Server* ProxyCheck::server = nullptr;

// A dead row has its ping, ip and country empty but still carries checked_at, which tells a failed
// check from a proxy that was not checked.
void expect_dead(const ojson& row) {
  EXPECT_EQ(row["status"], "dead") << row.dump();
  EXPECT_TRUE(row["ping_ms"].is_null());
  EXPECT_EQ(row["ip"], "");
  EXPECT_EQ(row["country"], "");
  EXPECT_TRUE(row["checked_at"].is_number());
}

TEST_F(ProxyCheck, WorkingProxyIsAliveAndEveryFailureIsDead) {
  SilentPort silent;
  zrtest::SimpleHttp list_answer, status_500, not_json;
  list_answer.add_route({{"prefix", "http://"}, {"body", "[1, 2]"}});
  // The body is a valid geolocation answer, so only the status code can make this proxy dead.
  status_500.add_route({{"prefix", "http://"}, {"status", 500}, {"body", kGeo.dump()}});
  not_json.add_route({{"prefix", "http://"}, {"body", "<html>hello</html>"}});

  // Imported through the route, as a user pastes it: credentials first, "@" in both parts.
  auto imp = server->post("/api/proxies",
                          ojson{{"text", "Tốt | " + kUser + ":" + kSecret + "@127.0.0.1:" + std::to_string(proxy->port())}}
                              .dump());
  ASSERT_EQ(imp.json()["n"], 1) << imp.body;
  std::string good = db::one("SELECT id FROM proxies").value()["id"].get<std::string>();
  std::string wrong_pass = add_proxy("127.0.0.1", proxy->port(), kUser, "not-the-password");
  std::string closed = add_proxy("127.0.0.1", closed_port());
  std::string hung = add_proxy("127.0.0.1", silent.port());
  std::string list = add_proxy("127.0.0.1", list_answer.port());
  std::string err = add_proxy("127.0.0.1", status_500.port());
  std::string html = add_proxy("127.0.0.1", not_json.port());

  auto r = check("");
  ASSERT_EQ(r.status, 200) << r.body;
  // Seven rows: the imported one plus six failures, which are a wrong password, a closed port, a
  // silent port, a list, a 500 and an HTML page.
  EXPECT_EQ(r.json(), (ojson{{"ok", true}, {"alive", 1}, {"total", 7}}));

  auto g = proxy_row(good);
  EXPECT_EQ(g["status"], "alive");
  EXPECT_EQ(g["ip"], "203.0.113.9");
  EXPECT_EQ(g["country"], "Việt Nam");
  EXPECT_TRUE(g["ping_ms"].is_number_integer());
  // Zero is allowed, since a loopback round trip can take less than a millisecond.
  EXPECT_GE(g["ping_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(g["checked_at"].is_number());
  for (const auto& id : {wrong_pass, closed, hung, list, err, html}) expect_dead(proxy_row(id));

  // The good check went through the proxy, with the password whole, to the service's path.
  auto seen = proxy->seen();
  // The record also holds the attempt with the wrong password, so entries are picked by
  // credentials. Without the flag, a loop that matched nothing would pass.
  bool good_seen = false;
  for (auto& s : seen)
    if (s["auth"] == kUser + ":" + kSecret) {
      good_seen = true;
      EXPECT_EQ(s["url"], "http://127.0.0.1:" + std::to_string(geo->port()) +
                              "/json/?fields=status,query,country,countryCode");
    }
  EXPECT_TRUE(good_seen) << seen.dump();
  // The service itself was reached once, through the good proxy.
  EXPECT_EQ(geo->requests().size(), 1u);
}

TEST_F(ProxyCheck, AnyJsonObjectCountsAsAlive) {
  zrtest::SimpleHttp failing_service;
  // The answer reports a failure and has neither query nor country, yet it is a JSON object that
  // came back through the proxy; the row is alive with both fields empty.
  failing_service.add_route({{"prefix", "http://"}, {"body", R"({"status":"fail","message":"private range"})"}});
  std::string id = add_proxy("127.0.0.1", failing_service.port());
  EXPECT_EQ(check("").json(), (ojson{{"ok", true}, {"alive", 1}, {"total", 1}}));
  auto row = proxy_row(id);
  EXPECT_EQ(row["status"], "alive");
  EXPECT_EQ(row["ip"], "");
  EXPECT_EQ(row["country"], "");
}

TEST_F(ProxyCheck, FloodingOrDrippingAnswersAreDeadAndLongValuesAreCut) {
  zrtest::SimpleHttp flood, drip, long_values;
  // A well-formed object, far larger than any answer of the service.
  flood.add_route({{"prefix", "http://"}, {"body", R"({"query":"203.0.113.9","pad":")" + std::string(1 << 20, 'p') + "\"}"}});
  // A byte every 200 ms: never silent for a whole wait, done only after many of them.
  drip.add_route({{"prefix", "http://"}, {"body", kGeo.dump()}, {"chunk_size", 1}, {"chunk_delay_ms", 200}});
  long_values.add_route(
      {{"prefix", "http://"}, {"body", ojson{{"query", std::string(5000, '9')}, {"country", "Việt Nam " + std::string(3000, 'c')}}.dump()}});
  const std::string flooded = add_proxy("127.0.0.1", flood.port());
  const std::string dripped = add_proxy("127.0.0.1", drip.port());
  const std::string long_id = add_proxy("127.0.0.1", long_values.port());
  auto r = check("");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (ojson{{"ok", true}, {"alive", 1}, {"total", 3}}));
  expect_dead(proxy_row(flooded));
  expect_dead(proxy_row(dripped));
  auto row = proxy_row(long_id);
  EXPECT_EQ(row["status"], "alive");
  EXPECT_EQ(row["ip"], std::string(64, '9'));
  // The cut is at 100 characters, not bytes: "Việt Nam " is 9 characters, leaving 91 for the "c"s.
  // Counted in UTF-8 bytes it is 11, which would leave 89.
  EXPECT_EQ(row["country"], "Việt Nam " + std::string(91, 'c'));
  EXPECT_LT(server->get("/api/proxies").body.size(), 2000u);
}

TEST_F(ProxyCheck, CredentialsArePresentedOnlyWhenUserAndPasswordAreBothThere) {
  zrtest::SimpleHttp rec;
  // An empty object is enough to be alive, so both rows pass and the recorded requests can be
  // inspected.
  rec.add_route({{"prefix", "http://"}, {"body", "{}"}});
  add_proxy("127.0.0.1", rec.port(), "only-user", "");
  add_proxy("127.0.0.1", rec.port(), "", "only-password");
  EXPECT_EQ(check("").json()["alive"], 2);
  auto reqs = rec.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& q : reqs) {
    EXPECT_FALSE(q["headers"].contains("proxy-authorization")) << q.dump();
    EXPECT_EQ(q["url"], "http://127.0.0.1:" + std::to_string(geo->port()) + "/json/?fields=status,query,country,countryCode");
  }
}

TEST_F(ProxyCheck, BodySelectsTheProxiesToCheck) {
  EXPECT_EQ(check("").json(), (ojson{{"ok", true}, {"alive", 0}, {"total", 0}}));
  std::string a = add_proxy("127.0.0.1", closed_port());
  std::string b = add_proxy("127.0.0.1", closed_port());

  // A list in which no id is known checks nothing; it does not fall back to the whole pool as an
  // empty list does.
  EXPECT_EQ(check(R"(["nothing-here"])").json(), (ojson{{"ok", true}, {"alive", 0}, {"total", 0}}));
  EXPECT_EQ(proxy_row(a)["status"], "unknown");
  EXPECT_EQ(proxy_row(b)["status"], "unknown");

  // A repeated id is checked and counted once.
  EXPECT_EQ(check(ojson::array({a, a}).dump()).json()["total"], 1);
  EXPECT_EQ(proxy_row(a)["status"], "dead");
  EXPECT_EQ(proxy_row(b)["status"], "unknown");

  // An empty array and null both mean the whole pool, like a request with no body, so b gets its
  // first check here.
  EXPECT_EQ(check("[]").json()["total"], 2);
  EXPECT_EQ(check("null").json()["total"], 2);
  EXPECT_EQ(proxy_row(b)["status"], "dead");

  // An object, or an array holding something other than strings, is refused with 422.
  EXPECT_EQ(check(R"({"ids": []})").status, 422);
  EXPECT_EQ(check("[1]").status, 422);
}

TEST_F(ProxyCheck, AccountProxyTest) {
  auto add_account = [] { return server->post("/api/accounts", "").json()["id"].get<std::string>(); };
  const std::string none = add_account(), gone = add_account(), good = add_account(), down = add_account();
  // This account names a proxy id that has no row, which must give the same reply as an account
  // with no proxy.
  db::update("accounts", gone, {{"proxy_id", "removed-proxy"}});
  std::string good_proxy = add_proxy("127.0.0.1", proxy->port(), kUser, kSecret);
  std::string down_proxy = add_proxy("127.0.0.1", closed_port());
  db::update("accounts", good, {{"proxy_id", good_proxy}});
  db::update("accounts", down, {{"proxy_id", down_proxy}});

  for (const auto& aid : {none, gone, std::string("no-such-account")}) {
    auto r = server->post("/api/accounts/" + aid + "/test-proxy", "");
    EXPECT_EQ(r.status, 400) << aid;
    EXPECT_EQ(r.json(), (ojson{{"detail", "Tài khoản này chưa gán proxy"}}));
  }

  auto r = server->post("/api/accounts/" + good + "/test-proxy", "").json();
  // ojson keeps insertion order, so comparing the key list fixes the order of the reply's fields
  // as well as their names.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "ping", "ip", "country"}));
  EXPECT_EQ(r["status"], "alive");
  EXPECT_TRUE(r["ping"].is_number_integer());
  EXPECT_EQ(r["ip"], "203.0.113.9");
  EXPECT_EQ(r["country"], "Việt Nam");
  auto row = proxy_row(good_proxy);
  EXPECT_EQ(row["status"], "alive");
  // The row must hold the very ping the reply gave, so both come from one measurement.
  EXPECT_EQ(row["ping_ms"], r["ping"]);

  r = server->post("/api/accounts/" + down + "/test-proxy", "").json();
  EXPECT_EQ(r, (ojson{{"ok", true}, {"status", "dead"}, {"ping", nullptr}, {"ip", ""}, {"country", ""}}));
  expect_dead(proxy_row(down_proxy));
  // The account row is not touched by the test.
  EXPECT_EQ(db::one("SELECT status FROM accounts WHERE id=?", {down}).value()["status"], "unknown");
}

TEST_F(ProxyCheck, PasswordNeverShowsInRepliesLogsOrOutput) {
  // A proxy whose address a careless check would print, and a refused one.
  std::string bad_host = add_proxy("evil.test/x?", 80, kUser, kSecret);
  // The wrong password begins with the whole of kSecret, so the searches below would also find a
  // leak of this one.
  std::string refused = add_proxy("127.0.0.1", proxy->port(), kUser, kSecret + "-wrong");
  std::string good = add_proxy("127.0.0.1", proxy->port(), kUser, kSecret);
  std::string aid = server->post("/api/accounts", "").json()["id"].get<std::string>();
  db::update("accounts", aid, {{"proxy_id", refused}});

  std::string replies;
  std::string output;
  {
    // The capture covers only the requests; finish() runs before the assertions, so their failure
    // messages reach the real terminal.
    CaptureOutput cap;
    auto add = [&](const Res& r) { replies += r.body + "\n"; };
    add(server->post("/api/proxies", ojson{{"text", "127.0.0.1:1:" + kUser + ":" + kSecret}}.dump()));
    add(check(""));
    add(server->get("/api/proxies"));
    add(server->post("/api/accounts/" + aid + "/test-proxy", ""));
    add(server->get("/api/accounts"));
    add(server->post("/api/proxies/assign", ""));
    output = cap.finish();
  }
  // These rows show that the checks really ran, both the successful and the failing paths, so the
  // missing password below is not just the result of nothing having happened.
  EXPECT_EQ(proxy_row(good)["status"], "alive");
  expect_dead(proxy_row(bad_host));
  expect_dead(proxy_row(refused));

  EXPECT_EQ(replies.find(kSecret), std::string::npos) << replies;
  EXPECT_EQ(output.find(kSecret), std::string::npos) << output;
  for (auto& line : log_texts()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  // Nothing on the proxies' side saw the password in a request line either.
  for (auto& s : proxy->seen()) EXPECT_EQ(s["url"].get<std::string>().find(kSecret), std::string::npos);
}

}  // namespace
