// The proxy pool routes over the real server and a fresh database: import of pasted lines, the
// list (never a password), deleting one or every dead proxy, and the round-robin assignment.
#include "test_routes_harness.h"
#include "zrstudio/api/account_routes.h"
#include "zrstudio/api/proxy_routes.h"

using namespace routes_test;
using namespace zrstudio;

namespace {

// One server with the account and proxy routes serves the whole suite, while the database is
// renewed for each test. The helpers are static because they need only that shared server; most
// tests import lines, read the ids back in pool order and then refer to a proxy by its position in
// the imported text.
class ProxyPool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_base();
    server = new Server([](api::App& a) {
      api::register_account_routes(a);
      api::register_proxy_routes(a);
    });
  }
  static void TearDownTestSuite() {
    delete server;
    // If the suite is run again in the same process, as with --gtest_repeat, SetUpTestSuite
    // assigns a new server; until then no stale pointer remains.
    server = nullptr;
  }
  void SetUp() override { fresh_db(); }

  // Returns the parsed import reply. The status is checked with EXPECT because ASSERT contains a
  // plain return and does not compile in a function that returns a value.
  static ojson import(const std::string& text) {
    auto r = server->post("/api/proxies", ojson{{"text", text}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  static ojson list() {
    auto r = server->get("/api/proxies");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Accounts are made through the route, so the order of these calls is the order in which
  // assignment later deals proxies to them.
  static std::string add_account() {
    auto r = server->post("/api/accounts", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"].get<std::string>();
  }
  // Reads the ids through the list route, so after an import into an empty pool ids[k] belongs to
  // the k-th accepted line.
  static std::vector<std::string> ids_in_pool_order() {
    std::vector<std::string> out;
    // The reply is kept in a named variable: looping directly over list()["proxies"] would leave a
    // reference into a destroyed temporary before C++23.
    ojson j = list();
    for (auto& p : j["proxies"]) out.push_back(p["id"].get<std::string>());
    return out;
  }
  // Reads the column from the database, not from a route. An account without a proxy gives a JSON
  // null.
  static ojson account_proxy(const std::string& aid) {
    return db::one("SELECT proxy_id FROM accounts WHERE id=?", {aid}).value()["proxy_id"];
  }

  static Server* server;
};
Server* ProxyPool::server = nullptr;

// Contains the characters that separate parts of a URL or a proxy line. With "@" inside the
// password, the host has to be taken after the last "@"; cutting at the first would leave part of
// the password in the host.
const std::string kSecret = "Zq!secret/#?@:pw";

TEST_F(ProxyPool, ImportCountsAddedAndRefusedLinesAndKeepsTheTextOrder) {
  // Of the nine lines four are accepted, three refused and two blank. The line ends are mixed on
  // purpose: without a break at U+2028, the bad port and the lone label would merge into one
  // refused line and the count would be 2 instead of 3.
  const std::string text =
      "alice:" + kSecret + "@proxy-a.test:3128\r\n"   // credentials first, "@" in the password
      "proxy-b.test:8080:bob:pa:ss\n"                 // host first, ":" in the password
      "Nhà | proxy-c.test:1080\n"                     // a label
      "http://proxy-d.test:0080\r"                    // a scheme, leading zeros
      "   \n"                                         // blank: counted nowhere
      "# proxy-e.test:80\n"                           // a comment: counted as refused
      "proxy-f.test:80x\u2028"                        // a bad port, then a Unicode line separator
      "Only label |\n"
      "\n";
  auto r = import(text);
  // The refused lines come back as typed (trimmed), to be left in the box for fixing.
  EXPECT_EQ(r, (ojson{{"ok", true}, {"n", 4}, {"bad", 3},
                      {"refused", ojson::array({"# proxy-e.test:80", "proxy-f.test:80x", "Only label |"})}}));

  auto j = list();
  ASSERT_EQ(j.size(), 1u);
  auto& ps = j["proxies"];
  ASSERT_EQ(ps.size(), 4u);
  const std::vector<std::string> keys = {"id", "label", "host", "port", "username", "has_pass",
                                         "status", "ping_ms", "ip", "country", "checked_at"};
  // Comparing the full key list in order means that an added field, such as one exposing the
  // password, fails here too.
  for (auto& p : ps) {
    std::vector<std::string> got;
    for (auto it = p.begin(); it != p.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    // Import does not test a proxy, so the status is "unknown" and the measured values are still
    // empty.
    EXPECT_EQ(p["status"], "unknown");
    EXPECT_TRUE(p["ping_ms"].is_null());
    EXPECT_EQ(p["ip"], "");
    EXPECT_TRUE(p["checked_at"].is_null());
    EXPECT_EQ(p["id"].get<std::string>().size(), 12u);
  }
  EXPECT_EQ(ps[0]["host"], "proxy-a.test");
  EXPECT_EQ(ps[0]["port"], 3128);
  EXPECT_EQ(ps[0]["username"], "alice");
  // The flag is the number 1 or 0, not a JSON boolean; the JSON library treats true and 1 as
  // unequal.
  EXPECT_EQ(ps[0]["has_pass"], 1);
  EXPECT_EQ(ps[1]["host"], "proxy-b.test");
  EXPECT_EQ(ps[1]["username"], "bob");
  EXPECT_EQ(ps[1]["has_pass"], 1);
  EXPECT_EQ(ps[2]["label"], "Nhà");
  EXPECT_EQ(ps[2]["has_pass"], 0);
  EXPECT_EQ(ps[3]["host"], "proxy-d.test");
  // The port is stored as a number, so the typed "0080" comes back as 80.
  EXPECT_EQ(ps[3]["port"], 80);

  // The reply never carries a password; the store keeps it protected and gives it back whole.
  auto body = server->get("/api/proxies").body;
  // The field name is searched for as well as the value, so a renamed or a protected password
  // would not slip through unnoticed under that key.
  EXPECT_EQ(body.find("password"), std::string::npos);
  EXPECT_EQ(body.find(kSecret), std::string::npos);
  auto stored = db::one("SELECT password FROM proxies WHERE host='proxy-a.test'").value();
  EXPECT_NE(stored["password"], kSecret);
  EXPECT_EQ(db::reveal_password(stored["password"].get<std::string>()), kSecret);
  // In the host-first form only the first three colons separate fields: host, 8080 and bob are
  // split off, and everything after them, "pa:ss", is the password.
  auto b = db::proxy_row(db::one("SELECT * FROM proxies WHERE host='proxy-b.test'").value());
  EXPECT_EQ(b["password"], "pa:ss");
}

TEST_F(ProxyPool, EmptyTextsAddNothingAndBadBodiesAreRefused) {
  EXPECT_EQ(import(""), (ojson{{"ok", true}, {"n", 0}, {"bad", 0}, {"refused", ojson::array()}}));
  // Lines holding only blanks count neither as added nor as refused, so this reply equals the one
  // for an empty text.
  EXPECT_EQ(import(" \n\r\n\t\n"), (ojson{{"ok", true}, {"n", 0}, {"bad", 0}, {"refused", ojson::array()}}));
  EXPECT_EQ(server->post("/api/proxies", "{}").status, 422);
  EXPECT_EQ(server->post("/api/proxies", R"({"text": 5})").status, 422);
  // Valid JSON is not enough: the body must be an object with a string under "text", and a bare
  // array is refused like a missing or numeric field.
  EXPECT_EQ(server->post("/api/proxies", R"(["h:1"])").status, 422);
  // One check at the end covers all the calls above: none of them may have left a row.
  EXPECT_TRUE(list()["proxies"].empty());
}

TEST_F(ProxyPool, SameLineTwiceGivesTwoRows) {
  import("h.test:80\nh.test:80");
  auto ids = ids_in_pool_order();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(ProxyPool, FailingStoreKeepsNoLineOfTheImport) {
  // The trigger makes the second of three inserts fail. The first has already succeeded by then,
  // so zero rows at the end proves that the import is undone as a whole.
  db::x("CREATE TRIGGER refuse_boom BEFORE INSERT ON proxies WHEN NEW.host='boom.test' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = server->post("/api/proxies", ojson{{"text", "ok.test:1\nboom.test:2\nok2.test:3"}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["ok"], false);
  EXPECT_EQ(db::q("SELECT id FROM proxies").size(), 0u);
}

TEST_F(ProxyPool, DeletingAProxyClearsEveryAccountThatUsedIt) {
  import("a.test:1\nb.test:2");
  auto ids = ids_in_pool_order();
  std::string a1 = add_account(), a2 = add_account(), a3 = add_account();
  // Two accounts share the first proxy and one uses the second, so the delete must clear more than
  // one account and still leave an unrelated assignment alone.
  for (auto& [aid, pid] : std::vector<std::pair<std::string, std::string>>{{a1, ids[0]}, {a2, ids[0]}, {a3, ids[1]}})
    ASSERT_EQ(call("PATCH", server->url("/api/accounts/" + aid), ojson{{"proxy_id", pid}}.dump()).status, 200);

  auto r = server->del("/api/proxies/" + ids[0]);
  EXPECT_EQ(r.json(), (ojson{{"ok", true}}));
  EXPECT_TRUE(account_proxy(a1).is_null());
  EXPECT_TRUE(account_proxy(a2).is_null());
  EXPECT_EQ(account_proxy(a3), ids[1]);
  EXPECT_EQ(ids_in_pool_order(), std::vector<std::string>{ids[1]});
  // An id that names nothing is no error.
  EXPECT_EQ(server->del("/api/proxies/nothing").json(), (ojson{{"ok", true}}));
}

TEST_F(ProxyPool, DeleteDeadRemovesOnlyDeadProxies) {
  // With nothing to delete the route answers n = 0 and not an error.
  EXPECT_EQ(server->post("/api/proxies/delete-dead", "").json(), (ojson{{"ok", true}, {"n", 0}}));
  import("dead1.test:1\nalive.test:2\nunknown.test:3\ndead2.test:4");
  auto ids = ids_in_pool_order();
  db::x("UPDATE proxies SET status='dead' WHERE host LIKE 'dead%'");
  db::x("UPDATE proxies SET status='alive' WHERE host='alive.test'");
  std::string aid = add_account();
  // ids[3] is dead2, so the bulk delete must also clear references from accounts, as deleting a
  // single proxy does.
  db::update("accounts", aid, {{"proxy_id", ids[3]}});

  EXPECT_EQ(server->post("/api/proxies/delete-dead", "").json(), (ojson{{"ok", true}, {"n", 2}}));
  // The unchecked proxy survives along with the alive one: only the status "dead" is removed, and
  // the remaining order is unchanged.
  EXPECT_EQ(ids_in_pool_order(), (std::vector<std::string>{ids[1], ids[2]}));
  EXPECT_TRUE(account_proxy(aid).is_null());
}

TEST_F(ProxyPool, AssignDealsAliveProxiesRoundRobinOverAccountsInSeqOrder) {
  // Empty pool: refused and nothing written.
  std::string first = add_account();
  auto r = server->post("/api/proxies/assign", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json(), (ojson{{"detail", "Kho proxy trống"}}));
  EXPECT_TRUE(account_proxy(first).is_null());

  import("old-dead.test:1\np1.test:1\np2.test:2\np3.test:3\nunknown.test:4");
  auto ids = ids_in_pool_order();
  db::x("UPDATE proxies SET status='dead' WHERE host='old-dead.test'");
  db::x("UPDATE proxies SET status='alive' WHERE host IN ('p1.test','p2.test','p3.test')");
  // The first account was made before the pool was filled and comes first in the dealing order,
  // followed by the six added here.
  std::vector<std::string> accounts{first};
  for (int i = 0; i < 6; ++i) accounts.push_back(add_account());
  // Disabled accounts are dealt too; an earlier assignment is overwritten.
  db::update("accounts", accounts[2], {{"enabled", 0}});
  db::update("accounts", accounts[0], {{"proxy_id", ids[4]}});

  r = server->post("/api/proxies/assign", "");
  EXPECT_EQ(r.json(), (ojson{{"ok", true}, {"n", 7}}));
  // Once any proxy is alive, only alive ones are dealt, so ids[0] (dead) and ids[4] (unknown) do
  // not appear. Account i gets alive proxy i modulo 3: index 5 gets the third, and index 6 wraps
  // round to the first.
  const std::vector<std::string> want = {ids[1], ids[2], ids[3], ids[1], ids[2], ids[3], ids[1]};
  for (size_t i = 0; i < accounts.size(); ++i) EXPECT_EQ(account_proxy(accounts[i]), want[i]) << i;
}

TEST_F(ProxyPool, AssignWithoutAliveProxyDealsTheWholePool) {
  import("u1.test:1\nu2.test:2");
  auto ids = ids_in_pool_order();
  // One proxy is dead and the other unchecked, so none is alive and the route falls back to the
  // full pool, dead ones included. Three accounts over two proxies give positions 0, 1, 0.
  db::x("UPDATE proxies SET status='dead' WHERE host='u2.test'");
  std::string a = add_account(), b = add_account(), c = add_account();
  EXPECT_EQ(server->post("/api/proxies/assign", "").json(), (ojson{{"ok", true}, {"n", 3}}));
  EXPECT_EQ(account_proxy(a), ids[0]);
  EXPECT_EQ(account_proxy(b), ids[1]);
  EXPECT_EQ(account_proxy(c), ids[0]);
}

TEST_F(ProxyPool, AssignWithoutAccountsAnswersZero) {
  import("u1.test:1");
  // The pool holds a proxy because an empty one answers 400; having no accounts is a success with
  // n = 0.
  EXPECT_EQ(server->post("/api/proxies/assign", "").json(), (ojson{{"ok", true}, {"n", 0}}));
}

}  // namespace
