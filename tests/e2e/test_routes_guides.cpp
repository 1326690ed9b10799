// Guides list (fetched over HTTPS from a loopback stand-in whose certificate comes from a test CA
// handed to the trust set-up, with the local cache as fallback) and opening links.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "simple_http.h"
#include "test_routes_harness.h"
#include "time_limits.h"
#include "testca.h"
#include "zrstudio/api/guides.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/http_client.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

const char* GUIDES_PATH = "/api/tarvo_guides.php";

class Guides : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fresh_db();
    certs = new zrtest::TempDir();
    ca = new zrtest::TestCa(certs->path() / "ca");
    // The platform store knows nothing here: only the bundle can make the stand-in trusted.
    put(certs->path() / "empty.pem", "");
    http_client::set_platform_store(certs->path() / "empty.pem");
    http_client::set_trust_bundle(ca->ca_pem());
    standin = new zrtest::SimpleHttp({.tls = zrtest::CertPair{ca->server_cert(), ca->server_key()}});
    setenv("TARVO_GUIDES_URL", standin->url(GUIDES_PATH).c_str(), 1);
    // A stand-in for the desktop's opener that writes down the arguments it was given.
    fs::create_directories(certs->path() / "bin");
    // The script writes one argument per line to a temporary name and renames it at the end, so a
    // test that waits for the file does not see it half written.
    put(certs->path() / "bin" / "xdg-open",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + (certs->path() / "opened.tmp").string() +
            "\"\nmv \"" + (certs->path() / "opened.tmp").string() + "\" \"" + (certs->path() / "opened").string() +
            "\"\n");
    fs::permissions(certs->path() / "bin" / "xdg-open", fs::perms::owner_all);
    // Put in front, so that a lookup of xdg-open finds the script before the desktop's real one.
    setenv("PATH", ((certs->path() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    server = new Server([](api::App& a) { api::register_guides(a); });
  }
  static void TearDownTestSuite() {
    delete server;
    delete standin;
    delete ca;
    delete certs;
    http_client::set_trust_bundle(std::nullopt);
    http_client::set_platform_store(std::nullopt);
  }
  void SetUp() override {
    std::error_code ec;
    fs::remove(api::GUIDES_CACHE(), ec);
    // Null once ServerDownAfterAGoodFetchServesTheCache has run.
    if (standin) {
      standin->clear_routes();
      standin->clear_requests();
    }
  }
  static void answer(const std::string& body, int status = 200) {
    standin->clear_routes();
    standin->add_route({{"path", GUIDES_PATH}, {"status", status}, {"body", body},
                        {"headers", {{"Content-Type", "application/json"}}}});
  }
  static ojson guides() {
    auto r = server->get("/api/guides");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }
  static std::optional<std::string> cache() {
    if (!fs::exists(api::GUIDES_CACHE())) return std::nullopt;
    return slurp(api::GUIDES_CACHE());
  }

  static zrtest::TempDir* certs;
  static zrtest::TestCa* ca;
  static zrtest::SimpleHttp* standin;
  static Server* server;
};
zrtest::TempDir* Guides::certs = nullptr;
zrtest::TestCa* Guides::ca = nullptr;
zrtest::SimpleHttp* Guides::standin = nullptr;
Server* Guides::server = nullptr;

// The member n and the top-level member beside guides show what is passed on: the reply keeps n
// but drops the other, while the cache keeps both.
const std::string DOC = R"({"guides":[{"title":"Hướng dẫn tạo video","url":"https://example.com/a","n":2}],"khác":true})";

}  // namespace

TEST_F(Guides, NothingFetchedAndNoCacheGivesAnEmptyOfflineList) {
  EXPECT_EQ(server->get("/api/guides").body, R"({"guides":[],"offline":true})");
  EXPECT_FALSE(cache());
}

TEST_F(Guides, FetchedListIsServedAndCached) {
  answer(DOC);
  auto r = server->get("/api/guides");
  EXPECT_EQ(r.body, R"({"guides":[{"title":"Hướng dẫn tạo video","url":"https://example.com/a","n":2}],"offline":false})");
  auto reqs = standin->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], GUIDES_PATH);
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "TarvoVideoForvex/0.3.22");
  // The whole document, non-ASCII written as itself.
  ASSERT_TRUE(cache());
  EXPECT_EQ(ojson::parse(*cache()), ojson::parse(DOC));
  EXPECT_NE(cache()->find("Hướng dẫn"), std::string::npos);
  EXPECT_FALSE(fs::exists(api::GUIDES_CACHE() + ".tmp"));
}

TEST_F(Guides, BadAnswersFallBackToTheUntouchedCache) {
  answer(DOC);
  guides();
  const std::string kept = *cache();
  // The first two carry a perfectly good document, so the status alone must reject them; the other
  // three come with 200 and fail on their content.
  for (auto [body, status] : std::vector<std::pair<std::string, int>>{
           {DOC, 500}, {DOC, 404}, {"not json {", 200}, {"", 200}, {"<not utf-8>", 200}}) {
    // This text is a marker and is not sent. The real body is given in base64, because the byte it
    // needs is not valid UTF-8 and cannot stand in a JSON string.
    if (body == "<not utf-8>") {
      standin->clear_routes();
      standin->add_route({{"path", GUIDES_PATH}, {"body_base64", "eyJndWlkZXMiOlsi/yJdfQ=="}});  // {"guides":["\xff"]}
    } else {
      answer(body, status);
    }
    auto j = guides();
    EXPECT_EQ(j["offline"], true) << status << " " << body;
    EXPECT_EQ(j["guides"], ojson::parse(DOC)["guides"]);
    EXPECT_EQ(*cache(), kept);
  }
}

TEST_F(Guides, DocumentWithoutGuidesListsNothingOnline) {
  // A valid document without a list still counts as a successful fetch: it is reported as online
  // and replaces the cache.
  answer(R"({"khác":[1,2]})");
  EXPECT_EQ(server->get("/api/guides").body, R"({"guides":[],"offline":false})");
  EXPECT_EQ(ojson::parse(*cache()), ojson::parse(R"({"khác":[1,2]})"));
  // A top level that is not an object lists nothing too, also from the cache.
  answer("[1,2,3]");
  EXPECT_EQ(server->get("/api/guides").body, R"({"guides":[],"offline":false})");
  // The failure sends the request to the cache, which by now holds a document without guides, so
  // the list stays empty but offline turns true.
  answer("x", 500);
  EXPECT_EQ(server->get("/api/guides").body, R"({"guides":[],"offline":true})");
}

TEST_F(Guides, DamagedCacheWhileOffline) {
  answer("x", 503);
  for (std::string bad : {"", "{\"guides\":[1,", "\xff\xfe"}) {
    put(api::GUIDES_CACHE(), bad);
    EXPECT_EQ(server->get("/api/guides").body, R"({"guides":[],"offline":true})");
  }
}

TEST_F(Guides, UntrustedOrWrongHostCertificatesAreRefused) {
  // Each pair breaks one rule: the first names the right host but is not issued by the test CA,
  // the second is issued by it for another host.
  auto self = zrtest::TestCa::self_signed(certs->path() / "self", {"IP:127.0.0.1", "DNS:localhost"});
  auto wrong = ca->issue("wrong", {"DNS:other.example"});
  for (auto pair : {self, wrong}) {
    zrtest::SimpleHttp bad({.tls = pair});
    bad.add_route({{"path", GUIDES_PATH}, {"body", DOC}});
    EXPECT_THROW(api::fetch_guides(bad.url(GUIDES_PATH)), std::exception);
    // The refusal must come in the TLS handshake, before a request is sent, although a good answer
    // was ready.
    EXPECT_TRUE(bad.requests().empty());
    EXPECT_FALSE(cache());
  }
  // The same server is trusted by its name too, and only through the bundle handed to the trust set-up.
  answer(DOC);
  EXPECT_EQ(api::fetch_guides(standin->url_for_host("localhost", GUIDES_PATH)), ojson::parse(DOC));
  http_client::set_trust_bundle(std::nullopt);
  EXPECT_THROW(api::fetch_guides(standin->url(GUIDES_PATH)), std::exception);
  http_client::set_trust_bundle(ca->ca_pem());
}

TEST_F(Guides, FetchFailuresAreRaised) {
  EXPECT_THROW(api::fetch_guides(""), std::exception);
  std::string closed = standin->url(GUIDES_PATH);
  {
    // Lives just for this block: after it the address points to a port where this server no longer
    // listens.
    zrtest::SimpleHttp gone({.tls = zrtest::CertPair{ca->server_cert(), ca->server_key()}});
    closed = gone.url(GUIDES_PATH);
  }
  EXPECT_THROW(api::fetch_guides(closed), std::exception);
  EXPECT_FALSE(cache());
}

namespace {

// {"guides":[],"m0":0,"m1":0,...}: an object of n members.
std::string many_members(std::size_t n) {
  std::string s = R"({"guides":[])";
  for (std::size_t i = 0; i < n; ++i) s += ",\"m" + std::to_string(i) + "\":0";
  return s + "}";
}

// Sets a time limit of the fetch for one test.
struct LimitFor {
  // A reference to the real limit, so the change reaches the server's fetches too; was keeps the
  // old value, read before the constructor body overwrites it.
  std::chrono::milliseconds& limit;
  std::chrono::milliseconds was;
  LimitFor(std::chrono::milliseconds& l, std::chrono::milliseconds v) : limit(l), was(l) { l = v; }
  // Runs on a failed assertion's early return as well, so a shortened limit does not leak into the
  // next test.
  ~LimitFor() { limit = was; }
};

}  // namespace

TEST_F(Guides, FloodingDrippingAndManyMemberAnswersFallBackToTheCache) {
  answer(DOC);
  guides();
  const std::string kept = *cache();
  // At 300 ms a byte, six or seven bytes arrive in these 2 seconds, so the dripping answer is
  // ended by the total limit.
  LimitFor total(api::FETCH_TOTAL, std::chrono::milliseconds(2000));
  struct Case {
    const char* name;
    ojson route;
  } cases[] = {
      {"a list far larger than any list of guides",
       {{"body", R"({"guides":[")" + std::string(3 << 20, 'x') + R"("]})"}}},
      // A byte every 300 ms: never silent long enough for the per-wait limit.
      {"an answer dripping a byte at a time", {{"body", DOC}, {"chunk_size", 1}, {"chunk_delay_ms", 300}}},
      {"an object of a hundred thousand members", {{"body", many_members(100000)}}},
  };
  for (auto& c : cases) {
    standin->clear_routes();
    c.route["path"] = GUIDES_PATH;
    standin->add_route(c.route);
    auto j = guides();
    EXPECT_EQ(j["offline"], true) << c.name;
    EXPECT_EQ(j["guides"], ojson::parse(DOC)["guides"]) << c.name;
    EXPECT_EQ(*cache(), kept) << c.name;
  }
}

TEST_F(Guides, ACacheTooLargeOrOfTooManyMembersListsNothing) {
  answer("x", 503);
  // Both are well-formed JSON, so size has to be the reason for refusal: the first has 300000
  // members in about 3.5 million bytes, the second one string of 5 MiB, 5242880 characters.
  for (const std::string& bad : {many_members(300000), R"({"guides":[")" + std::string(5 << 20, 'x') + R"("]})"}) {
    put(api::GUIDES_CACHE(), bad);
    EXPECT_EQ(server->get("/api/guides").body, R"({"guides":[],"offline":true})") << bad.size();
  }
}

TEST_F(Guides, HostsThatNeverAnswerLeaveTheDefaultPoolFree) {
  // More guides calls than the default pool has threads, each held by a host that never answers.
  LimitFor wait(api::FETCH_TIMEOUT, std::chrono::milliseconds(60000));
  LimitFor total(api::FETCH_TOTAL, std::chrono::milliseconds(2000));
  standin->clear_routes();
  standin->add_route({{"path", GUIDES_PATH}, {"hang", true}});
  // With 8 cores this is min(32, 12) + 2 = 14, with 32 or more it is 34. The inner max covers
  // hardware_concurrency returning 0, which then gives 7.
  const unsigned calls = std::min(32u, std::max(1u, std::thread::hardware_concurrency()) + 4) + 2;
  std::vector<std::thread> callers;
  for (unsigned i = 0; i < calls; ++i) callers.emplace_back([] { (void)server->get("/api/guides"); });
  ASSERT_TRUE(zrtest::eventually([] { return standin->requests().size() >= 3; }, std::chrono::seconds(10)));
  // Work of the user's own (a download, reference packing) still finds a thread at once.
  std::promise<void> ran;
  auto done = ran.get_future();
  boost::asio::post(async::default_pool(), [&ran] { ran.set_value(); });
  EXPECT_EQ(done.wait_for(zrtest::scaled(std::chrono::seconds(5))), std::future_status::ready);
  for (auto& t : callers) t.join();
  // The posted task refers to ran, a local, so the test must not return before it has run, even
  // when the check above failed.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) done.wait();
}

TEST_F(Guides, ServerDownAfterAGoodFetchServesTheCache) {
  answer(DOC);
  guides();
  delete standin;  // the maker's server goes away; later tests of this suite no longer use it
  standin = nullptr;
  auto j = guides();
  EXPECT_EQ(j["offline"], true);
  EXPECT_EQ(j["guides"], ojson::parse(DOC)["guides"]);
}

TEST_F(Guides, OpenUrlAcceptsOnlyWebAddresses) {
  const fs::path opened = certs->path() / "opened";
  // Among them are near misses: a leading space, a leading dash that an opener could read as an
  // option, and a single slash.
  for (std::string bad : {"ftp://x.example", "file:///etc/passwd", "mailto:a@b.example", " http://x.example",
                          "-http://x", "javascript:alert(1)", "https:/x", ""}) {
    auto r = server->post("/api/open-url", ojson({{"url", bad}}).dump());
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"detail":"Link không hợp lệ"})") << bad;
  }
  EXPECT_EQ(server->post("/api/open-url", "{}").status, 422);
  EXPECT_FALSE(fs::exists(opened));

  // The scheme is matched without regard to case. The space, $(id) and the semicolon would be
  // changed or split if a shell ever interpreted the address.
  for (std::string good : {"HTTPS://Example.com/a b?q=1&x=$(id)", "http://localhost:1/x;rm -rf /"}) {
    std::error_code ec;
    // Removes the previous round's file, or the wait below would end at once on old content.
    fs::remove(opened, ec);
    auto r = server->post("/api/open-url", ojson({{"url", good}}).dump());
    EXPECT_EQ(r.body, R"({"ok":true})");
    // The opener gets the address as its one argument, untouched.
    zrtest::eventually([&] { return fs::exists(opened); }, std::chrono::seconds(4));
    EXPECT_EQ(slurp(opened), good + "\n");
  }
}
