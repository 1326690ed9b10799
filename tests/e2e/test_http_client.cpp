// The HTTP client against real loopback servers (tests/standins/simple_http.js) with test CAs.
#include "zrstudio/base/http_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "simple_http.h"
#include "testca.h"
#include "zrstudio/base/files.h"

using namespace zrstudio;
namespace hc = zrstudio::http_client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shared across the suite: two unrelated CAs, a self-signed certificate and a certificate for
// another host name, and one server for each.
struct World {
  zrtest::TempDir dir;
  std::unique_ptr<zrtest::TestCa> ca1, ca2;
  zrtest::CertPair self, wrong_host, ca2_server;
  fs::path empty_store, garbage_bundle, both;
  std::unique_ptr<zrtest::SimpleHttp> plain, tls1, tls2, tls_self, tls_wrong;

  World() {
    ca1 = std::make_unique<zrtest::TestCa>(dir.path() / "ca1",
                                           std::vector<std::string>{"DNS:guides.localhost"});
    ca2 = std::make_unique<zrtest::TestCa>(dir.path() / "ca2");
    self = zrtest::TestCa::self_signed(dir.path() / "self", {"IP:127.0.0.1", "DNS:localhost"});
    wrong_host = ca1->issue("wrong", {"DNS:other.example"});
    empty_store = dir.path() / "empty.pem";
    files::atomic_write(empty_store, "");
    garbage_bundle = dir.path() / "garbage.pem";
    files::atomic_write(garbage_bundle,
                        "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    plain = std::make_unique<zrtest::SimpleHttp>();
    tls1 = std::make_unique<zrtest::SimpleHttp>(
        zrtest::SimpleHttp::Options{zrtest::CertPair{ca1->server_cert(), ca1->server_key()}});
    tls2 = std::make_unique<zrtest::SimpleHttp>(
        zrtest::SimpleHttp::Options{zrtest::CertPair{ca2->server_cert(), ca2->server_key()}});
    tls_self = std::make_unique<zrtest::SimpleHttp>(zrtest::SimpleHttp::Options{self});
    tls_wrong = std::make_unique<zrtest::SimpleHttp>(zrtest::SimpleHttp::Options{wrong_host});
    for (auto* s : {tls1.get(), tls2.get(), tls_self.get(), tls_wrong.get()})
      s->add_route({{"path", "/hello"}, {"body", "xin chào"}});
  }
};

World* world = nullptr;

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    world->plain->clear_routes();
    world->plain->clear_requests();
    hc::set_trust_bundle(std::nullopt);
    hc::set_platform_store(std::nullopt);
  }
  void TearDown() override {
    hc::set_trust_bundle(std::nullopt);
    hc::set_platform_store(std::nullopt);
  }
  zrtest::SimpleHttp& srv() { return *world->plain; }

  static hc::Limits quick() {
    hc::Limits l;
    l.connect = 5s;
    l.idle = 5s;
    return l;
  }
  static hc::HttpError::Kind kind_of_failure(const hc::Request& r) {
    try {
      hc::request(r);
    } catch (const hc::HttpError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no error for " << r.url;
    return hc::HttpError::Kind::Other;
  }
};

// ---- Plain calls ----------------------------------------------------------------------------

TEST_F(HttpClient, GetReturnsStatusHeadersAndBodyAndSendsHeaders) {
  srv().add_route({{"path", "/guides"},
                   {"body", "[{\"t\":\"Hướng dẫn\"}]"},
                   {"headers", {{"Content-Type", "application/json"}, {"X-Extra", " v "}}}});
  const auto r = hc::get(srv().url("/guides?lang=vi"), {{"User-Agent", "TarvoTest/1"}}, quick());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.body, "[{\"t\":\"Hướng dẫn\"}]");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("X-EXTRA"), "v");
  EXPECT_EQ(r.header("missing"), std::nullopt);
  const auto reqs = srv().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["url"], "/guides?lang=vi");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "TarvoTest/1");
}

TEST_F(HttpClient, PostAndPutSendTheBodyAsGiven) {
  srv().add_route({{"prefix", "/"}, {"echo", true}});
  const std::string json = R"({"install_id":"abc","n":3})";
  auto r = hc::post(srv().url("/stats"), json, {{"Content-Type", "application/json"}}, quick());
  EXPECT_EQ(r.status, 200);
  r = hc::put(srv().url("/put"), "raw bytes", {}, quick());
  r = hc::post(srv().url("/empty"), "", {}, quick());
  const auto reqs = srv().requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["body"], json);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["body"], "raw bytes");
  // No content type is invented when the caller gives none, and no "Expect: 100-continue".
  EXPECT_FALSE(reqs[1]["headers"].contains("content-type"));
  EXPECT_FALSE(reqs[1]["headers"].contains("expect"));
  EXPECT_EQ(reqs[2]["method"], "POST");
  EXPECT_EQ(reqs[2]["headers"]["content-length"], "0");
}

TEST_F(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  srv().add_route({{"path", "/gone"}, {"status", 404}, {"body", "không có"}});
  srv().add_route({{"path", "/boom"}, {"status", 500}});
  EXPECT_EQ(hc::get(srv().url("/gone")).status, 404);
  EXPECT_EQ(hc::get(srv().url("/gone")).body, "không có");
  EXPECT_FALSE(hc::get(srv().url("/boom")).ok());
}

TEST_F(HttpClient, ConnectionRefusedIsAConnectFailure) {
  hc::Request r;
  r.url = "http://127.0.0.1:1/x";
  r.limits = quick();
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Connect);
  r.url = "ftp://127.0.0.1/x";  // only http and https are spoken
  EXPECT_ANY_THROW(hc::request(r));
}

TEST_F(HttpClient, BodyLimitStopsOversizedAnswers) {
  srv().add_route({{"path", "/big"}, {"size", 100000}});
  hc::Request r;
  r.url = srv().url("/big");
  r.max_body = 1000;
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::TooLarge);
  r.max_body = 100000;
  EXPECT_EQ(hc::request(r).body.size(), 100000u);
}

// ---- Time limits ----------------------------------------------------------------------------

TEST_F(HttpClient, IdleLimitEndsASilentServerButNotASlowSteadyOne) {
  srv().add_route({{"path", "/silent"}, {"hang", true}});
  srv().add_route({{"path", "/steady"}, {"size", 60}, {"chunk_size", 10}, {"chunk_delay_ms", 150}});
  hc::Request r;
  r.url = srv().url("/silent");
  r.limits.idle = 300ms;
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Timeout);
  // Takes longer than the idle limit in all, but bytes keep coming.
  r.url = srv().url("/steady");
  r.limits.idle = 1500ms;
  EXPECT_EQ(hc::request(r).body, "012345678901234567890123456789012345678901234567890123456789");
}

TEST_F(HttpClient, TotalLimitEndsEvenASteadyTransfer) {
  srv().add_route({{"path", "/steady"}, {"size", 100}, {"chunk_size", 10}, {"chunk_delay_ms", 150}});
  hc::Request r;
  r.url = srv().url("/steady");
  r.limits.idle = 5s;
  r.limits.total = 400ms;
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Timeout);
}

TEST_F(HttpClient, CancelFlagAbortsAWaitingCall) {
  srv().add_route({{"path", "/silent"}, {"hang", true}});
  std::atomic<bool> cancel{false};
  hc::Request r;
  r.url = srv().url("/silent");
  r.limits.idle = 30s;
  r.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Aborted);
  t.join();
}

// ---- Redirects ------------------------------------------------------------------------------

TEST_F(HttpClient, LoopbackHttpRedirectsAreFollowedAndRewriteMethodsLikeBrowsers) {
  srv().add_route({{"prefix", "/final"}, {"echo", true}});
  srv().add_route({{"path", "/rel"}, {"redirect", "/final/rel"}});
  srv().add_route({{"path", "/see"}, {"redirect", "/final/see"}, {"status", 303}});
  srv().add_route({{"path", "/keep"}, {"redirect", "/final/keep"}, {"status", 307}});
  srv().add_route({{"path", "/other-host"}, {"redirect", srv().url_for_host("localhost", "/final/h")}});

  auto r = hc::get(srv().url("/rel"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, srv().url("/final/rel"));
  r = hc::post(srv().url("/see"), "data", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(nlohmann::json::parse(r.body)["method"], "GET");
  r = hc::post(srv().url("/keep"), "data", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(nlohmann::json::parse(r.body)["method"], "POST");
  EXPECT_EQ(nlohmann::json::parse(r.body)["body"], "data");
  // Credentials are not carried to another host.
  r = hc::get(srv().url("/other-host"), {{"Authorization", "Bearer tok"}, {"X-Keep", "1"}});
  const auto seen = nlohmann::json::parse(r.body)["headers"];
  EXPECT_FALSE(seen.contains("authorization"));
  EXPECT_EQ(seen["x-keep"], "1");

  hc::Request no_follow;
  no_follow.url = srv().url("/rel");
  no_follow.follow_redirects = false;
  const auto raw = hc::request(no_follow);
  EXPECT_EQ(raw.status, 302);
  EXPECT_EQ(raw.header("location"), "/final/rel");
}

TEST_F(HttpClient, RedirectsToPlainHttpElsewhereAreRefused) {
  srv().add_route({{"path", "/out"}, {"redirect", "http://example.invalid/x"}});
  srv().add_route({{"path", "/loop"}, {"redirect", "/loop"}});
  hc::Request r;
  r.url = srv().url("/out");
  r.limits = quick();
  try {
    hc::request(r);
    FAIL();
  } catch (const hc::HttpError& e) {
    EXPECT_EQ(e.kind(), hc::HttpError::Kind::Redirect);
    EXPECT_NE(std::string(e.what()).find("http://example.invalid/x"), std::string::npos);
  }
  r.url = srv().url("/loop");
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Redirect);
  EXPECT_EQ(srv().requests().size(), 12u);  // /out once, /loop 1 + 10 redirects, then stop

  // From https, not even a loopback http address is followed.
  hc::set_trust_bundle(world->ca1->ca_pem());
  world->tls1->add_route({{"path", "/down"}, {"redirect", srv().url("/x")}});
  r.url = world->tls1->url("/down");
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Redirect);
  EXPECT_EQ(srv().requests().size(), 12u);
}

TEST_F(HttpClient, RedirectFromHttpToHttpsIsFollowedWithTrust) {
  hc::set_trust_bundle(world->ca1->ca_pem());
  srv().add_route({{"path", "/up"}, {"redirect", world->tls1->url_for_host("localhost", "/hello")}});
  const auto r = hc::get(srv().url("/up"), {}, quick());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "xin chào");
}

// ---- Downloads ------------------------------------------------------------------------------

TEST_F(HttpClient, DownloadWritesThroughPartFileAndReportsProgress) {
  zrtest::TempDir dir;
  srv().add_route({{"path", "/file.crx"}, {"size", 300000}, {"chunk_size", 65536}, {"chunk_delay_ms", 20}});
  const fs::path dest = dir.path() / "ext.crx";
  files::atomic_write(dest, "old version");
  std::vector<std::uint64_t> seen;
  std::uint64_t total_seen = 0;
  hc::Request r;
  r.url = srv().url("/file.crx");
  const auto resp = hc::download(r, dest, [&](std::uint64_t done, std::uint64_t total) {
    // While the transfer runs only the .part file grows; the old file stays readable.
    EXPECT_EQ(files::read_file(dest), "old version");
    EXPECT_TRUE(fs::exists(dest.string() + ".part"));
    seen.push_back(done);
    total_seen = total;
    return true;
  });
  EXPECT_EQ(resp.status, 200);
  const std::string got = files::read_file(dest);
  ASSERT_EQ(got.size(), 300000u);
  EXPECT_EQ(got.substr(0, 12), "012345678901");
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 300000u);
  EXPECT_EQ(total_seen, 300000u);
}

TEST_F(HttpClient, FailedDownloadsKeepTheOldFileAndLeaveNoPart) {
  zrtest::TempDir dir;
  const fs::path dest = dir.path() / "update.gz";
  srv().add_route({{"path", "/missing"}, {"status", 404}, {"body", "nope"}});
  srv().add_route({{"path", "/stalls"}, {"size", 100000}, {"chunk_size", 1000}, {"chunk_delay_ms", 2000}});
  srv().add_route({{"path", "/big"}, {"size", 200000}, {"chunk_size", 10000}, {"chunk_delay_ms", 10}});
  srv().add_route({{"path", "/via"}, {"redirect", "/big"}});

  struct Case {
    std::string path;
    hc::HttpError::Kind kind;
    bool abort_in_progress;
  };
  const std::vector<Case> cases = {
      {"/missing", hc::HttpError::Kind::Status, false},
      {"/stalls", hc::HttpError::Kind::Timeout, false},
      {"/big", hc::HttpError::Kind::Aborted, true},
  };
  for (const auto& c : cases) {
    files::atomic_write(dest, "previous");
    hc::Request r;
    r.url = srv().url(c.path);
    r.limits.idle = 400ms;
    try {
      hc::download(r, dest, [&](std::uint64_t done, std::uint64_t) {
        return !(c.abort_in_progress && done >= 20000);
      });
      ADD_FAILURE() << c.path;
    } catch (const hc::HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.path << ": " << e.what();
      if (c.kind == hc::HttpError::Kind::Status) {
        EXPECT_EQ(e.status(), 404);
      }
    }
    EXPECT_EQ(files::read_file(dest), "previous") << c.path;
    EXPECT_FALSE(fs::exists(dest.string() + ".part")) << c.path;
  }
  // A redirect's own body never ends up in the file.
  hc::Request r;
  r.url = srv().url("/via");
  hc::download(r, dest);
  EXPECT_EQ(fs::file_size(dest), 200000u);
}

TEST_F(HttpClient, ChunkedAnswersWithoutLengthAreReadWhole) {
  zrtest::TempDir dir;
  srv().add_route({{"path", "/stream"}, {"size", 50000}, {"no_length", true}, {"chunk_size", 7000},
                   {"chunk_delay_ms", 5}});
  // A sequence: the first call is refused, the next ones served.
  srv().add_route({{"path", "/stream"}, {"status", 503}, {"times", 1}});
  EXPECT_EQ(hc::get(srv().url("/stream")).status, 503);
  const auto r = hc::get(srv().url("/stream"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 50000u);
  EXPECT_EQ(r.header("content-length"), std::nullopt);

  std::uint64_t last_done = 0, last_total = 1;
  hc::Request req;
  req.url = srv().url("/stream");
  hc::download(req, dir.path() / "s.bin", [&](std::uint64_t done, std::uint64_t total) {
    last_done = done;
    last_total = total;
    return true;
  });
  EXPECT_EQ(fs::file_size(dir.path() / "s.bin"), 50000u);
  EXPECT_EQ(last_done, 50000u);
  EXPECT_EQ(last_total, 50000u);  // unknown while running, the final count at the end
}

TEST_F(HttpClient, HeadAsksForHeadersOnly) {
  srv().add_route({{"path", "/h"}, {"body", "body text"}, {"headers", {{"X-Size", "9"}}}});
  hc::Request r;
  r.method = "HEAD";
  r.url = srv().url("/h");
  const auto resp = hc::request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.header("x-size"), "9");
  EXPECT_EQ(srv().requests()[0]["method"], "HEAD");
}

// ---- Proxy ----------------------------------------------------------------------------------

TEST_F(HttpClient, ProxyCredentialsTravelInTheProxyHeaderOnly) {
  // The stand-in acts as the proxy: it receives the absolute address and answers itself. The
  // target is a loopback port where nothing listens, so a call that skipped the proxy would fail.
  srv().add_route({{"prefix", "http://"}, {"echo", true}});
  hc::Request r;
  r.url = "http://proxied.localhost:1/json";
  r.limits = quick();
  r.proxy = hc::Proxy{"http://127.0.0.1:" + std::to_string(srv().port()), "user@x", "p@ss:w/rd"};
  auto resp = hc::request(r);
  EXPECT_EQ(resp.status, 200);
  auto reqs = srv().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["url"], "http://proxied.localhost:1/json");
  // base64("user@x:p@ss:w/rd")
  EXPECT_EQ(reqs[0]["headers"]["proxy-authorization"], "Basic dXNlckB4OnBAc3M6dy9yZA==");

  // Credentials written into the proxy address are taken out of it and sent the same way.
  srv().clear_requests();
  r.proxy = hc::Proxy{"http://bob:s%40cret@127.0.0.1:" + std::to_string(srv().port()), "", ""};
  hc::request(r);
  reqs = srv().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["proxy-authorization"], "Basic Ym9iOnNAY3JldA==");  // bob:s@cret
}

TEST_F(HttpClient, FailureMessagesNeverShowCredentials) {
  hc::Request r;
  r.url = "http://alice:topsecret1@127.0.0.1:1/x";
  r.limits = quick();
  r.proxy = hc::Proxy{"http://proxyuser:proxypass99@127.0.0.1:1", "", ""};
  try {
    hc::request(r);
    FAIL();
  } catch (const hc::HttpError& e) {
    const std::string all = std::string(e.what()) + " " + e.url();
    for (const char* secret : {"topsecret1", "proxypass99", "proxyuser", "alice"})
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
  }
  r.proxy = hc::Proxy{"http://127.0.0.1:1", "proxyuser", "proxypass99"};
  try {
    hc::request(r);
    FAIL();
  } catch (const hc::HttpError& e) {
    EXPECT_EQ(std::string(e.what()).find("proxypass99"), std::string::npos) << e.what();
  }
}

// ---- Trust ----------------------------------------------------------------------------------

struct TrustCase {
  const char* name;
  std::optional<int> platform;  // 0 empty store, 1 = ca1, 2 = ca2, none = the system default
  std::optional<int> bundle;    // 1 = ca1, 2 = ca2, 9 = a malformed file, 8 = a missing file
  int server;                   // 1 ca1, 2 ca2, 3 self-signed, 4 ca1 but for another host name
  bool accepted;
};

TEST_F(HttpClient, TrustIsThePlatformStoreAndTheBundleTogether) {
  auto file = [](int which) -> fs::path {
    switch (which) {
      case 0: return world->empty_store;
      case 1: return world->ca1->ca_pem();
      case 2: return world->ca2->ca_pem();
      case 9: return world->garbage_bundle;
      default: return world->dir.path() / "no-such-bundle.pem";
    }
  };
  auto server = [](int which) -> zrtest::SimpleHttp& {
    switch (which) {
      case 1: return *world->tls1;
      case 2: return *world->tls2;
      case 3: return *world->tls_self;
      default: return *world->tls_wrong;
    }
  };
  const std::vector<TrustCase> cases = {
      {"bundle root unknown to the platform", 2, 1, 1, true},
      {"empty platform store, bundle alone", 0, 1, 1, true},
      {"bundle root with the system store", std::nullopt, 1, 1, true},
      {"platform root alone", 1, std::nullopt, 1, true},
      {"platform root while a bundle is also set", 2, 1, 2, true},
      {"bundle root while the platform has another", 2, 1, 1, true},
      {"no set knows the root", 0, std::nullopt, 1, false},
      {"other CA only", 0, 2, 1, false},
      {"malformed bundle falls back to the platform", 1, 9, 1, true},
      {"malformed bundle adds nothing", 0, 9, 1, false},
      {"missing bundle falls back to the platform", 1, 8, 1, true},
      {"self-signed is refused", 1, 1, 3, false},
      {"certificate for another host is refused", 1, 1, 4, false},
  };
  for (const auto& c : cases) {
    hc::set_platform_store(c.platform ? std::optional<fs::path>(file(*c.platform)) : std::nullopt);
    hc::set_trust_bundle(c.bundle ? std::optional<fs::path>(file(*c.bundle)) : std::nullopt);
    hc::Request r;
    r.url = server(c.server).url("/hello");
    r.limits = quick();
    try {
      const auto resp = hc::request(r);
      EXPECT_TRUE(c.accepted) << c.name;
      EXPECT_EQ(resp.body, "xin chào") << c.name;
    } catch (const hc::HttpError& e) {
      EXPECT_FALSE(c.accepted) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), hc::HttpError::Kind::Tls) << c.name << ": " << e.what();
    }
  }
}

TEST_F(HttpClient, LoopbackNamesWorkWithTheTestCertificate) {
  hc::set_trust_bundle(world->ca1->ca_pem());
  for (const char* host : {"127.0.0.1", "localhost", "guides.localhost"}) {
    hc::Request r;
    r.url = world->tls1->url_for_host(host, "/hello");
    r.limits = quick();
    try {
      EXPECT_EQ(hc::request(r).body, "xin chào") << host;
    } catch (const hc::HttpError& e) {
      ADD_FAILURE() << host << ": " << e.what();
    }
  }
}

TEST_F(HttpClient, TrustStoreAtStartFindsTheShippedBundleOrGoesOnWithout) {
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path shipped = exe_dir / "certs" / "cacert.pem";
  ASSERT_FALSE(fs::exists(shipped)) << "leftover " << shipped;
  hc::set_platform_store(world->ca2->ca_pem());  // a platform store that does not know ca1

  // No bundle beside the program: the start goes on, and ca1's server is not trusted.
  EXPECT_NO_THROW(hc::trust_store());
  EXPECT_EQ(hc::trust_bundle(), std::nullopt);
  hc::Request r;
  r.url = world->tls1->url("/hello");
  r.limits = quick();
  EXPECT_EQ(kind_of_failure(r), hc::HttpError::Kind::Tls);

  // With the bundle shipped in the program's "certs" folder, its roots are trusted too.
  struct Cleanup {
    fs::path file;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(file, ec);
      fs::remove(file.parent_path(), ec);  // only when empty
    }
  } cleanup{shipped};
  files::ensure_dir(shipped.parent_path());
  fs::copy_file(world->ca1->ca_pem(), shipped);
  hc::trust_store();
  EXPECT_EQ(hc::trust_bundle(), shipped);
  EXPECT_EQ(hc::request(r).body, "xin chào");
}

// ---- Small pure helpers ---------------------------------------------------------------------

TEST(HttpClientHelpers, RedactAndLoopback) {
  EXPECT_EQ(hc::redact_url("http://u:p@h:1/a?b=c"), "http://h:1/a?b=c");
  EXPECT_EQ(hc::redact_url("https://h/a@b"), "https://h/a@b");  // an "@" in the path stays
  EXPECT_EQ(hc::redact_url("http://u:p@[::1]:8/"), "http://[::1]:8/");
  EXPECT_EQ(hc::redact_url("not a url"), "not a url");
  for (const char* h : {"127.0.0.1", "127.255.3.4", "localhost", "LOCALHOST", "x.localhost", "::1", "[::1]"})
    EXPECT_TRUE(hc::is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "127.0.0", "127.0.0.1.evil.com", "localhost.evil.com", "evillocalhost",
                        "10.0.0.1", "", "1270.0.0.1"})
    EXPECT_FALSE(hc::is_loopback_host(h)) << h;
}

}  // namespace
