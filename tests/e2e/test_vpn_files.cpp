// The VPN extension's copy in the data folder, fetched from a loopback HTTPS stand-in of the
// extension update service (tests/standins/simple_http.js) serving packages signed at test time.
#include "test_util.h"
#include "zrstudio/engine/vpn.h"

#include "crx3.h"
#include "simple_http.h"
#include "testca.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
namespace vpn = zrstudio::engine::vpn;
namespace hc = zrstudio::http_client;
using zrtest::crx3::TestKey;
using zrtest::crx3::ZipEntry;
using namespace std::chrono_literals;

namespace {

using zrtest::slurp;
using zrtest::b64;



const std::string MANIFEST = R"({"manifest_version": 3, "name": "VPN", "version": "2.0"})";

// Built once for the whole suite, because it makes a certificate authority, two RSA keys and an
// HTTPS server. Packages signed with `key` carry the extension id the tests ask for; `other` signs
// packages that are well formed but belong to a different id. Member order matters: `ca` writes
// into `dir` and `store` uses the certificate from `ca`, so they are created in that order and
// destroyed in reverse.
struct World {
    zrtest::TempDir dir;
    std::unique_ptr<zrtest::TestCa> ca;
    std::unique_ptr<zrtest::SimpleHttp> store;
    TestKey key = TestKey::rsa();
    TestKey other = TestKey::rsa();
    World() {
        ca = std::make_unique<zrtest::TestCa>(dir.path() / "ca");
        // The server certificate comes from this CA. SetUp gives the same CA to the HTTP client as
        // its trust bundle, and without that pairing the TLS handshake would fail before a test
        // reached its subject.
        store = std::make_unique<zrtest::SimpleHttp>(
            zrtest::SimpleHttp::Options{zrtest::CertPair{ca->server_cert(), ca->server_key()}});
    }
};
World* world = nullptr;

class VpnFiles : public ::testing::Test {
protected:
    fs::path tmp, dir;
    vpn::Options opt;
    std::vector<std::string> lines;
    vpn::LogFn log = [this](const std::string& l) { lines.push_back(l); };

    static void SetUpTestSuite() {
        // TearDownTestSuite sets the pointer back to null after deleting, so a repeated run of the
        // suite in one process builds a new World here instead of using a deleted one.
        if (!world) world = new World();
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/zr_vpn_files_XXXXXX";
        tmp = mkdtemp(tmpl);
        // The folder is named here but not created, so the first-use test also covers creating its
        // parents. Its depth matters to the path escape case: "../../escaped.txt" seen from here
        // is tmp/data/escaped.txt, which is still inside the folder TearDown removes.
        dir = tmp / "data" / "extensions" / "touchvpn";
        // The wanted id is derived from the signing key, which is why a package signed with
        // `world->other` has to be refused.
        opt.ext_id = world->key.id();
        opt.ext_dir = dir;
        hc::set_trust_bundle(world->ca->ca_pem());
        setenv(vpn::EXT_HOST_ENV, ("127.0.0.1:" + std::to_string(world->store->port())).c_str(), 1);
        // The server outlives the single test. Routes or requests left from the previous one would
        // answer the wrong package and upset checks such as reqs[0] and the counts from
        // package_requests.
        world->store->clear_routes();
        world->store->clear_requests();
    }
    // The environment variable and the trust bundle belong to the process, so they are put back
    // for whatever test runs next.
    void TearDown() override {
        unsetenv(vpn::EXT_HOST_ENV);
        hc::set_trust_bundle(std::nullopt);
        fs::remove_all(tmp);
    }

    // The service answers the update query with a redirect to the package, as the real one does.
    void serve(const std::string& body) {
        world->store->add_route({{"path", "/service/update2/crx"}, {"redirect", world->store->url("/pkg/ext.crx")}});
        // The package is binary and the route is described in JSON, so the body travels as base64.
        // One successful download therefore makes two requests: the query, then this path. Nothing
        // is cleared here, so a test that serves several bodies clears the routes first.
        world->store->add_route({{"path", "/pkg/ext.crx"},
                                 {"body_base64", b64(body)},
                                 {"headers", {{"Content-Type", "application/x-chrome-extension"}}}});
    }
    // The version goes into both the manifest and the panel page. A test can then tell which
    // package was installed by reading the page: good_crx("3.0") leaves "<p>3.0</p>".
    std::string good_crx(const std::string& version = "2.0") {
        auto zip = zrtest::crx3::zip_entries(
            {{"manifest.json", R"({"manifest_version": 3, "name": "VPN", "version": ")" + version + "\"}"},
             {"panel/index.html", "<p>" + version + "</p>"}});
        return zrtest::crx3::pack(zip, {{&world->key}});
    }
    // Plants an installed copy whose stamp file is `age` old. The modification time has to be set
    // after the text is written, because writing would move it to now again. The text "1.0" would
    // mean 1970 if read as a time, yet a copy aged six days passes as fresh, so the file's time is
    // what counts.
    void old_copy(std::chrono::hours age) {
        fs::create_directories(dir);
        std::ofstream(dir / "manifest.json") << "{\"old\": true}";
        std::ofstream(dir / ".downloaded") << "1.0";
        fs::last_write_time(dir / ".downloaded", fs::file_time_type::clock::now() - age);
    }
    // Counts update queries and not package fetches, so a download attempt that fails after the
    // query is still counted.
    size_t package_requests() {
        size_t n = 0;
        for (auto& r : world->store->requests())
            if (r["path"] == "/service/update2/crx") ++n;
        return n;
    }
};

}  // namespace

TEST_F(VpnFiles, FirstUseDownloadsUnpacksAndStamps) {
    std::string crx = good_crx();
    serve(crx);
    auto got = vpn::_ensure_files("156.0.1.2", log, opt);
    EXPECT_EQ(got, dir);
    EXPECT_EQ(slurp(dir / "panel" / "index.html"), "<p>2.0</p>");
    // The manifest packed by good_crx has no "key" field, so a string here must have been added
    // during installation. Chrome derives the id of an unpacked extension from that field.
    EXPECT_TRUE(zrstudio::json_text::parse(slurp(dir / "manifest.json"))["key"].is_string());
    ASSERT_TRUE(fs::is_regular_file(dir / ".downloaded"));
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(dir / ".downloaded");
    EXPECT_LT(age, 60s);
    // The stamp's text is the Unix time in seconds. std::stod would also accept a whole number, so
    // the decimal point is checked separately below.
    double stamped = std::stod(slurp(dir / ".downloaded"));
    EXPECT_NEAR(stamped, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);
    EXPECT_NE(slurp(dir / ".downloaded").find('.'), std::string::npos);

    ASSERT_EQ(lines.size(), 1u);
    // The size is a whole number of KB, rounded down: a package of 2500 bytes would be logged as 2
    // KB.
    EXPECT_EQ(lines[0], "[VPN] Đã tải Touch VPN từ Chrome Web Store (" + std::to_string(crx.size() / 1024) + " KB)");

    auto reqs = world->store->requests();
    ASSERT_GE(reqs.size(), 2u);
    // The raw URL is compared because the escaping matters. The value of x is itself a small
    // query, "id=<id>&uc", and its "=" and "&" are sent as %3D and %26 so that they stay inside x.
    // The browser version given to _ensure_files appears as prodversion.
    EXPECT_EQ(reqs[0]["url"], "/service/update2/crx?response=redirect&prodversion=156.0.1.2&acceptformat=crx2,crx3&x=id%3D" +
                                  world->key.id() + "%26uc");
    EXPECT_EQ(reqs[0]["headers"]["user-agent"], "Mozilla/5.0");
    EXPECT_EQ(reqs[1]["path"], "/pkg/ext.crx");
}

TEST_F(VpnFiles, FreshCopyIsUsedWithoutNetworkAndStaleCopyIsRefreshed) {
    // The newer package is on offer from the start, so zero requests below means the copy was
    // judged fresh, not that nothing could be fetched.
    serve(good_crx("3.0"));
    old_copy(24h * 6);
    EXPECT_EQ(vpn::_ensure_files("140.0", log, opt), dir);
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(slurp(dir / "manifest.json"), "{\"old\": true}");
    EXPECT_TRUE(lines.empty());

    // One minute past seven days. Together with the six-day case above, this places the limit
    // between the two ages.
    fs::last_write_time(dir / ".downloaded", fs::file_time_type::clock::now() - 24h * 7 - 1min);
    EXPECT_EQ(vpn::_ensure_files("140.0", log, opt), dir);
    EXPECT_EQ(package_requests(), 1u);
    EXPECT_EQ(slurp(dir / "panel" / "index.html"), "<p>3.0</p>");
    EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(dir / ".downloaded"), 60s);

    // A copy without its stamp counts as stale too.
    fs::remove(dir / ".downloaded");
    // The manifest is still in place here; only the stamp is gone. The request count is not reset
    // between the steps, so this second download brings it to 2.
    vpn::_ensure_files("140.0", log, opt);
    EXPECT_EQ(package_requests(), 2u);
}

TEST_F(VpnFiles, RefusedDownloadKeepsTheOldCopyAndItsStamp) {
    auto zip = zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}});
    auto slip = zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}, {"../../escaped.txt", "x"}});
    // The first three rows are packages with one thing wrong: the signature, the signing key, or
    // an entry path that climbs out of the folder. The last is a web page sent in place of a
    // package. The text beside each row is the reason expected in the log.
    const std::pair<std::string, std::string> cases[] = {
        {zrtest::crx3::pack(zip, {{&world->key, true}}), vpn::BAD_SIGNATURE},
        {zrtest::crx3::pack(zip, {{&world->other}}), vpn::WRONG_ID},
        {zrtest::crx3::pack(slip, {{&world->key}}), vpn::BAD_PATH},
        {"<html><body>Service unavailable</body></html>", vpn::NOT_CRX},
    };
    for (auto& [body, text] : cases) {
        SCOPED_TRACE(text);
        lines.clear();
        world->store->clear_routes();
        serve(body);
        // Rewritten for each row at eight days old, past the limit, so a download is attempted
        // every time. The stamp's time is then read back from the disk, since the file system may
        // store it less precisely than it was set.
        old_copy(24h * 8);
        auto stamp_before = fs::last_write_time(dir / ".downloaded");
        EXPECT_EQ(vpn::_ensure_files("140.0", log, opt), dir);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("[VPN] Không tải được bản mới, dùng bản đã có: ") + text);
        EXPECT_EQ(slurp(dir / "manifest.json"), "{\"old\": true}");
        // With its time unchanged the copy remains stale, so the next call tries the download
        // again instead of trusting the old copy for another week.
        EXPECT_EQ(fs::last_write_time(dir / ".downloaded"), stamp_before);
        EXPECT_FALSE(fs::exists(tmp / "escaped.txt"));
        EXPECT_FALSE(fs::exists(tmp / "data" / "escaped.txt"));
    }
}

TEST_F(VpnFiles, FailureWithoutACopyIsAnError) {
    auto zip = zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}});
    serve(zrtest::crx3::pack(zip, {{&world->other}}));
    try {
        vpn::_ensure_files("140.0", log, opt);
        ADD_FAILURE() << "no error";
    } catch (const vpn::VpnError& e) {
        EXPECT_EQ(std::string(e.what()), "Không tải được Touch VPN: tiện ích tải về không đúng mã tiện ích");
    }
    // The refused package must leave nothing that looks like an installed copy. The next two parts
    // also rely on this, as they test failure with no copy to fall back on.
    EXPECT_FALSE(fs::exists(dir / "manifest.json"));

    // An error status and an unreachable service, with no copy at all.
    world->store->clear_routes();
    world->store->add_route({{"path", "/service/update2/crx"}, {"status", 404}, {"body", "nope"}});
    try {
        vpn::_ensure_files("140.0", log, opt);
        ADD_FAILURE() << "no error";
    } catch (const vpn::VpnError& e) {
        // rfind with position 0 matches only at the start, so comparing its result with 0 means
        // "begins with". The fixed prefix is checked this way and the reason after it is searched
        // for the status.
        EXPECT_EQ(std::string(e.what()).rfind("Không tải được Touch VPN: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
    setenv(vpn::EXT_HOST_ENV, "127.0.0.1:1", 1);
    try {
        vpn::_ensure_files("140.0", log, opt);
        ADD_FAILURE() << "no error";
    } catch (const vpn::VpnError& e) {
        EXPECT_GT(std::string(e.what()).size(), std::string("Không tải được Touch VPN: ").size());
        EXPECT_EQ(std::string(e.what()).rfind("Không tải được Touch VPN: ", 0), 0u) << e.what();
    }
    // Without a copy the failure reaches the caller as an exception, so nothing is logged as well.
    EXPECT_TRUE(lines.empty());
}

TEST_F(VpnFiles, OfflineWithACopyLogsAndKeepsIt) {
    setenv(vpn::EXT_HOST_ENV, "127.0.0.1:1", 1);
    // Thirty days is past the limit. A fresh copy would be returned without trying the network and
    // no line would be logged.
    old_copy(24h * 30);
    auto stamp_before = fs::last_write_time(dir / ".downloaded");
    EXPECT_EQ(vpn::_ensure_files("140.0", log, opt), dir);
    ASSERT_EQ(lines.size(), 1u);
    // Only the fixed beginning is compared, because the rest is the connection error's own text.
    EXPECT_EQ(lines[0].rfind("[VPN] Không tải được bản mới, dùng bản đã có: ", 0), 0u) << lines[0];
    EXPECT_EQ(fs::last_write_time(dir / ".downloaded"), stamp_before);
}
