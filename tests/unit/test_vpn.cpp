// The VPN extension's file side without any outside program: location picking, the download
// address, and the package check and unpack with packages signed at test time.
#include "test_util.h"
#include "zrstudio/engine/vpn.h"

#include "coro_test.h"
#include "crx3.h"
#include "zrstudio/base/json_text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace vpn = zrstudio::engine::vpn;
using zrtest::crx3::Proof;
using zrtest::crx3::TestKey;
using zrtest::crx3::ZipEntry;

namespace {

using zrtest::slurp;


// Returns an empty string for input that EVP_DecodeBlock refuses. That function gives three bytes
// for every four characters, padding included: "TWE=" yields "Ma" and a zero byte, and the loop
// takes off one byte for the single "=".
std::string unbase64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) out.pop_back();
    return out;
}

// It has no "key" member, so a key found after unpacking was put there by _unpack. The accented
// name shows whether rewriting the manifest keeps the text whole.
const std::string MANIFEST = R"({"manifest_version": 3, "name": "Tên thử", "version": "1.0"})";

// Keys are slow to make: one set for the whole file.
const TestKey& ours() {
    static TestKey k = TestKey::rsa();
    return k;
}
// The same kind of key as ours but another pair: its signatures verify while its id differs, which
// separates WRONG_ID from BAD_SIGNATURE.
const TestKey& stranger() {
    static TestKey k = TestKey::rsa();
    return k;
}
// An elliptic-curve key, so that both signature kinds are covered next to the RSA pairs.
const TestKey& publisher() {
    static TestKey k = TestKey::ec();
    return k;
}

// "panel/" has a folder entry of its own, while "js/deep/" has none and must be made from the path
// of the file in it.
std::string good_zip() {
    return zrtest::crx3::zip_entries({{"manifest.json", MANIFEST},
                                      {"panel/", "", ZipEntry::Kind::Dir},
                                      {"panel/index.html", "<p>panel</p>"},
                                      {"js/deep/a.js", "console.log(1)"}});
}

class VpnUnpack : public ::testing::Test {
protected:
    fs::path tmp;
    fs::path dest;
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zr_vpn_unit_XXXXXX";
        tmp = mkdtemp(tmpl);
        dest = tmp / "extensions" / "touchvpn";
        fs::create_directories(dest.parent_path());
    }
    void TearDown() override {
        // The limit is a global that the refusal test lowers to 100000; without this reset a later
        // test in the same process could inherit it.
        vpn::MAX_UNPACKED_BYTES = 256u << 20;
        fs::remove_all(tmp);
    }
    // An earlier good copy, to see that a refused package leaves it alone.
    void old_copy() {
        fs::create_directories(dest);
        std::ofstream(dest / "manifest.json") << "{\"old\": true}";
        // No package in these tests holds old.js, so its presence tells an untouched or merged
        // folder from a replaced one.
        std::ofstream(dest / "old.js") << "old";
    }
};

}  // namespace

// A loopback port on which nothing listens.
int closed_port() {
    // The address is zeroed, so bind gets port 0 and the system picks a free one, which
    // getsockname then reads back. The socket is closed without ever listening, so a connection to
    // that port is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// The account client calls ensure with the product's defaults, written inside the co_await.
// Under g++ 12 the defaulted options argument was destroyed twice when that await ended, which
// aborted the program on its first account check with the VPN on; the call must end in an
// ordinary error, as often as it is made.
TEST(VpnEnsure, FailingCallWithTheDefaultsEndsInAnOrdinaryError) {
    const int port = closed_port();
    std::string location = "Japan - Tokyo";
    vpn::LogFn log = [](const std::string&) {};
    // The lambda captures by reference, so port, log and location have to outlive the coroutine.
    zrtest::run([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            std::string failure;
            try {
                // The options argument must stay left out and the call must stay inside the
                // co_await expression; with named options the test would no longer exercise the
                // default.
                co_await vpn::ensure(port, log, location);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_FALSE(failure.empty());
            // Cleared so that the first call's error text cannot stand in for a missing error from
            // the second.
            failure.clear();
            try {
                co_await vpn::ensure(port, nullptr);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            EXPECT_FALSE(failure.empty());
        }
    });
}

// Just the exact lower-case words "random" and "random-us" draw from the list; "Random" and an
// unlisted place are returned as written, and an unset or empty setting gives "Best Choice". The
// cities expected for "abc" and "xyz" pin the mapping, since an account must keep its location
// between calls.
TEST(VpnLocations, PickLocation) {
    struct Case {
        std::optional<std::string> setting;
        std::string account;
        std::string want;
    };
    const Case cases[] = {
        {"random", "abc", "Russia - Moscow"},
        {"random-us", "abc", "United States - Los Angeles"},
        {"random", "xyz", "United Kingdom - Manchester"},
        {"random-us", "xyz", "United States - San Jose"},
        {std::nullopt, "abc", "Best Choice"},
        {"", "abc", "Best Choice"},
        {"Best Choice", "abc", "Best Choice"},
        {"Japan - Tokyo", "abc", "Japan - Tokyo"},
        {"Random", "abc", "Random"},
        {"RANDOM-US", "abc", "RANDOM-US"},
        {"Mars - Olympus", "abc", "Mars - Olympus"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(vpn::pick_location(c.setting, c.account), c.want) << c.setting.value_or("<none>") << " / " << c.account;
        EXPECT_EQ(vpn::pick_location(c.setting, c.account), vpn::pick_location(c.setting, c.account));
    }
}

TEST(VpnLocations, RandomStaysInItsPoolForManyAccounts) {
    // Every account id lands on a row of the list; "random-us" only ever on a United States row,
    // and over many ids every row of the pool is used (no skew from a truncated digest).
    std::set<std::string> us, all;
    // 2000 ids over 28 rows are about 71 for each, and 400 for each of the 5 United States rows,
    // so a row left unused points to a skewed choice and not to chance.
    for (int i = 0; i < 2000; ++i) {
        std::string id = "acc" + std::to_string(i);
        auto a = vpn::pick_location("random", id);
        auto u = vpn::pick_location("random-us", id);
        EXPECT_NE(std::find(vpn::LOCATIONS.begin(), vpn::LOCATIONS.end(), a), vpn::LOCATIONS.end()) << a;
        EXPECT_EQ(u.rfind("United States - ", 0), 0u) << u;
        all.insert(a);
        us.insert(u);
    }
    // Both counts are written out and have to change when rows are added to the list or taken from
    // it.
    EXPECT_EQ(all.size(), 28u);
    EXPECT_EQ(us.size(), 5u);
}

TEST(VpnLocations, CrxUrlAndHostFromEnvironment) {
    // The variable may be inherited from the shell, so it is cleared before the default host is
    // checked, and again at the end for the tests that follow.
    unsetenv(vpn::EXT_HOST_ENV);
    EXPECT_EQ(vpn::_crx_url("140.0"),
              "https://clients2.google.com/service/update2/crx?response=redirect&prodversion=140.0"
              "&acceptformat=crx2,crx3&x=id%3Dbihmplhobchoageeokmgbdihknkjbknd%26uc");
    setenv(vpn::EXT_HOST_ENV, "127.0.0.1:4567", 1);
    EXPECT_EQ(vpn::_crx_url("156.0.1.2"),
              "https://127.0.0.1:4567/service/update2/crx?response=redirect&prodversion=156.0.1.2"
              "&acceptformat=crx2,crx3&x=id%3Dbihmplhobchoageeokmgbdihknkjbknd%26uc");
    unsetenv(vpn::EXT_HOST_ENV);
}

// Without a slash followed by digits the answer falls back to "140.0", which covers an empty text
// and "Chrome/" alike.
TEST(VpnLocations, ChromeVersionFromBrowserText) {
    const std::pair<std::string, std::string> cases[] = {
        {"Chrome/140.0.7339.80", "140.0.7339.80"},
        {"HeadlessChrome/156.0.1.2", "156.0.1.2"},
        {"Edg/x/121.5", "121.5"},  // the first slash followed by digits counts
        {"Brave", "140.0"},
        {"", "140.0"},
        {"Chrome/", "140.0"},
    };
    for (auto& [in, want] : cases) EXPECT_EQ(vpn::chrome_version(in), want) << in;
}

TEST_F(VpnUnpack, SignedPackageUnpacksWithItsKeyInTheManifest) {
    for (const TestKey* key : {&ours(), &publisher()}) {
        old_copy();
        // Stands for what an interrupted unpacking leaves behind: the next one has to cope with
        // the folder and still remove it.
        fs::create_directories(dest.string() + ".tmp/leftover");
        vpn::_unpack(zrtest::crx3::pack(good_zip(), {{key}}), dest, key->id());
        EXPECT_EQ(slurp(dest / "panel" / "index.html"), "<p>panel</p>");
        EXPECT_EQ(slurp(dest / "js" / "deep" / "a.js"), "console.log(1)");
        EXPECT_FALSE(fs::exists(dest / "old.js")) << "the new copy replaces the old one entirely";
        EXPECT_FALSE(fs::exists(dest.string() + ".tmp")) << "no temporary folder left beside";

        auto m = zrstudio::json_text::parse(slurp(dest / "manifest.json"));
        EXPECT_EQ(m["name"], "Tên thử");
        EXPECT_EQ(m["manifest_version"], 3);
        ASSERT_TRUE(m["key"].is_string());
        // The browser derives the unpacked copy's id from this key: it must be the expected id.
        EXPECT_EQ(vpn::id_of_key(unbase64(m["key"].get<std::string>())), key->id());
    }
}

TEST_F(VpnUnpack, StorePackageWithAPublisherProofIsAccepted) {
    // The store adds its own proof beside the developer's; the id is the developer key's.
    auto crx = zrtest::crx3::pack(good_zip(), {{&publisher()}, {&ours()}}, ours().id());
    // The publisher's proof comes first in the package, so taking the first key would give the
    // wrong one. The key has to be chosen by the id it yields.
    auto pkg = vpn::verify_crx(crx, ours().id());
    EXPECT_EQ(pkg.public_key, ours().public_der());
    vpn::_unpack(crx, dest, ours().id());
    EXPECT_TRUE(fs::is_regular_file(dest / "manifest.json"));
}

TEST_F(VpnUnpack, RefusedPackagesLeaveTheOldCopy) {
    const std::string id = ours().id();
    const std::string zip = good_zip();
    std::string tampered = zrtest::crx3::pack(zip, {{&ours()}});
    tampered[tampered.size() - 30] ^= 0x20;  // a byte of the archive after signing
    std::string long_header = zrtest::crx3::pack(zip, {{&ours()}});
    // Bytes 8 to 11 of a CRX3 file hold the header length, lowest byte first. Setting the two low
    // bytes to 0xff makes it at least 65535, far more than this small package holds.
    long_header[8] = '\xff';
    long_header[9] = '\xff';
    auto big = zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}, {"big.bin", std::string(300000, 'x')}});

    struct Case {
        std::string name;
        std::string crx;
        std::string error;
        std::uint64_t max_unpacked = 256u << 20;
    };
    // The errors show the order of the checks: file type, signatures, id, then the archive. The
    // path, size and manifest cases are therefore signed properly with our key, or they would stop
    // at an earlier error. One bad proof is enough to refuse a package whose other proof is good.
    const Case cases[] = {
        {"html page", "<!DOCTYPE html><html><body>Not found</body></html>", vpn::NOT_CRX},
        {"too short", "Cr", vpn::NOT_CRX},
        {"empty", "", vpn::NOT_CRX},
        {"crx2", zrtest::crx3::pack_crx2(zip, ours()), vpn::BAD_SIGNATURE},
        {"corrupt signature", zrtest::crx3::pack(zip, {{&ours(), true}}), vpn::BAD_SIGNATURE},
        {"archive changed after signing", tampered, vpn::BAD_SIGNATURE},
        {"unsigned", zrtest::crx3::pack(zip, {}, id), vpn::BAD_SIGNATURE},
        {"header longer than file", long_header, vpn::BAD_SIGNATURE},
        {"one bad proof among good", zrtest::crx3::pack(zip, {{&ours()}, {&publisher(), true}}), vpn::BAD_SIGNATURE},
        {"foreign key", zrtest::crx3::pack(zip, {{&stranger()}}), vpn::WRONG_ID},
        {"our key, other id", zrtest::crx3::pack(zip, {{&ours()}}, stranger().id()), vpn::WRONG_ID},
        {"other key claiming our id", zrtest::crx3::pack(zip, {{&stranger()}}, id), vpn::WRONG_ID},
        {"zip slip", zrtest::crx3::pack(zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}, {"../evil.txt", "x"}}), {{&ours()}}),
         vpn::BAD_PATH},
        {"nested zip slip",
         zrtest::crx3::pack(zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}, {"a/../../evil.txt", "x"}}), {{&ours()}}),
         vpn::BAD_PATH},
        {"absolute path",
         zrtest::crx3::pack(zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}, {"/tmp/zr_vpn_evil.txt", "x"}}), {{&ours()}}),
         vpn::BAD_PATH},
        {"symlink",
         zrtest::crx3::pack(zrtest::crx3::zip_entries({{"manifest.json", MANIFEST}, {"link", "/etc", ZipEntry::Kind::Symlink}}),
                            {{&ours()}}),
         vpn::BAD_PATH},
        {"oversized", zrtest::crx3::pack(big, {{&ours()}}), vpn::TOO_LARGE, 100000},
        {"no manifest", zrtest::crx3::pack(zrtest::crx3::zip_entries({{"sub/manifest.json", MANIFEST}}), {{&ours()}}),
         vpn::NO_MANIFEST},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, so that harm done by one case cannot show up as a failure of
        // the next.
        old_copy();
        vpn::MAX_UNPACKED_BYTES = c.max_unpacked;
        try {
            vpn::_unpack(c.crx, dest, id);
            ADD_FAILURE() << "accepted";
        } catch (const vpn::VpnError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(slurp(dest / "manifest.json"), "{\"old\": true}");
        EXPECT_EQ(slurp(dest / "old.js"), "old");
        // From extensions/touchvpn both "../evil.txt" and "a/../../evil.txt" lead to
        // extensions/evil.txt, and the same holds for a temporary folder beside it. The next line
        // looks one level higher.
        EXPECT_FALSE(fs::exists(tmp / "extensions" / "evil.txt"));
        EXPECT_FALSE(fs::exists(tmp / "evil.txt"));
        EXPECT_FALSE(fs::exists("/tmp/zr_vpn_evil.txt"));
    }
}
