// The VPN connection in a real Chromium (through the test "chrome" shim on PATH) with a small
// extension of our own (tests/standins/vpn_ext) whose panel has the same elements as the real
// one. The extension is packed and signed at test time and fetched from a loopback HTTPS stand-in
// of the update service, so the whole road runs: download, check, unpack, load, panel, connect.
#include "coro_test.h"
#include "test_util.h"
#include "zrstudio/engine/vpn.h"

#include "crx3.h"
#include "simple_http.h"
#include "testca.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/base/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vpn = zrstudio::engine::vpn;
namespace chrome = zrstudio::engine::chrome;
namespace cdp = zrstudio::engine::cdp;
using Json = nlohmann::ordered_json;
using zrtest::crx3::TestKey;
using namespace std::chrono_literals;

namespace {

using zrtest::sleep_ms;
using zrtest::run;

using zrtest::slurp;
using zrtest::pids_with;
using zrtest::b64;






class VpnConnect : public ::testing::Test {
protected:
    fs::path tmp;
    std::string saved_path, saved_home;
    bool had_home = false;
    TestKey key = TestKey::rsa();
    vpn::Options opt;
    std::vector<std::string> lines;
    std::mutex lines_mu;  // the file step logs from a pool thread
    vpn::LogFn log = [this](const std::string& l) {
        std::lock_guard<std::mutex> g(lines_mu);
        lines.push_back(l);
    };

    void SetUp() override {
        char tmpl[] = "/tmp/zr_vpn_e2e_XXXXXX";
        tmp = mkdtemp(tmpl);
        fs::create_directories(tmp / "home");
        const char* p = std::getenv("PATH");
        saved_path = p ? p : "";
        const char* h = std::getenv("HOME");
        had_home = h != nullptr;
        saved_home = h ? h : "";
        std::string shim = std::string(ZR_TEST_SRC_DIR) + "/tests/support/chrome-shim";
        setenv("PATH", (shim + ":" + saved_path).c_str(), 1);
        setenv("HOME", (tmp / "home").c_str(), 1);
        chrome::set_profiles_root(tmp / "profiles");
        chrome::USER_TABS.clear();
        opt.ext_id = key.id();
        opt.ext_dir = tmp / "data" / "extensions" / "touchvpn";
        // Every fixed wait of the VPN layer at a fifth of its length.
        zrstudio::async::set_time_scale(0.2);
    }

    void TearDown() override {
        zrstudio::async::set_time_scale(1.0);
        unsetenv(vpn::EXT_HOST_ENV);
        zrstudio::http_client::set_trust_bundle(std::nullopt);
        for (int round = 0; round < 3; ++round) {
            auto pids = pids_with(tmp.string());
            if (pids.empty()) break;
            for (int pid : pids) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(200ms);
        }
        setenv("PATH", saved_path.c_str(), 1);
        if (had_home) setenv("HOME", saved_home.c_str(), 1);
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }

    // The stand-in extension with its panel behaviour replaced by `cfg`, packed and signed.
    std::string package(const Json& cfg) {
        fs::path src = tmp / ("ext_src_" + std::to_string(lines.size()));
        fs::copy(fs::path(ZR_TEST_SRC_DIR) / "tests" / "standins" / "vpn_ext", src, fs::copy_options::recursive);
        if (!cfg.is_null())
            std::ofstream(src / "panel" / "config.js", std::ios::trunc)
                << "window.VPN_CFG = " << zrstudio::json_text::compact(cfg) << ";\n";
        return zrtest::crx3::pack(zrtest::crx3::zip_folder(src), {{&key}});
    }
    // Puts the package in place as a fresh copy, as an earlier download would have.
    void install(const std::string& crx) {
        fs::create_directories(opt.ext_dir.parent_path());
        vpn::_unpack(crx, opt.ext_dir, key.id());
        zrstudio::files::atomic_write(opt.ext_dir / ".downloaded", "1.0");
    }

    // The panel tabs the browser still has, waiting a little for a closing one to go.
    asio::awaitable<size_t> panel_tabs(int port) {
        size_t n = 0;
        for (int i = 0; i < 20; ++i) {
            n = 0;
            for (auto& t : cdp::list_targets(port))
                if (t.value("url", std::string()).find("chrome-extension://" + key.id() + "/panel/") == 0) ++n;
            if (n == 0) break;
            co_await sleep_ms(100);
        }
        co_return n;
    }

    asio::awaitable<std::string> ensure_error(int port, std::string location, double timeout) {
        try {
            co_await vpn::ensure(port, log, location, timeout, opt);
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return std::string("<no error>");
    }
};

}  // namespace

TEST_F(VpnConnect, DownloadsConnectsSwitchesAndLeavesNoPanelTab) {
    zrtest::TempDir cadir;
    zrtest::TestCa ca(cadir.path() / "ca");
    zrtest::SimpleHttp store(zrtest::SimpleHttp::Options{zrtest::CertPair{ca.server_cert(), ca.server_key()}});
    zrstudio::http_client::set_trust_bundle(ca.ca_pem());
    setenv(vpn::EXT_HOST_ENV, ("127.0.0.1:" + std::to_string(store.port())).c_str(), 1);
    std::string crx = package(nullptr);
    store.add_route({{"path", "/service/update2/crx"}, {"redirect", store.url("/pkg/vpn.crx")}});
    store.add_route({{"path", "/pkg/vpn.crx"}, {"body_base64", b64(crx)}});

    run([&]() -> asio::awaitable<void> {
        chrome::ChromeInstance browser("acc_vpn");
        co_await browser.start(std::nullopt, false);
        int port = browser.port.value();

        // First call: downloads, loads, switches from the panel's location and connects.
        auto r1 = co_await vpn::ensure(port, log, "Japan - Tokyo", 30, opt);
        EXPECT_EQ(r1, vpn::EnsureResult("turned_on", "Japan - Tokyo"));
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "[VPN] Đã tải Touch VPN từ Chrome Web Store (" + std::to_string(crx.size() / 1024) + " KB)",
                             "[VPN] Đổi vị trí VPN: United States - New York → Japan - Tokyo",
                         }));
        auto q = store.requests();
        EXPECT_FALSE(q.empty());
        if (q.empty()) co_return;
        std::string ver = vpn::chrome_version(cdp::get_version(port)["Browser"].get<std::string>());
        EXPECT_NE(q[0]["url"].get<std::string>().find("prodversion=" + ver + "&"), std::string::npos) << q[0]["url"];
        EXPECT_EQ(co_await panel_tabs(port), 0u);
        EXPECT_TRUE(chrome::USER_TABS.empty());

        // Second call: already connected where wanted; nothing clicked, nothing downloaded.
        lines.clear();
        store.clear_requests();
        auto r2 = co_await vpn::ensure(port, log, "Japan - Tokyo", 30, opt);
        EXPECT_EQ(r2, vpn::EnsureResult("on", "Japan - Tokyo"));
        EXPECT_TRUE(lines.empty());
        EXPECT_TRUE(store.requests().empty());

        // A location the extension does not offer: it stays where it is.
        auto r3 = co_await vpn::ensure(port, log, "Mars - Olympus", 30, opt);
        EXPECT_EQ(r3, vpn::EnsureResult("on", "Japan - Tokyo"));
        EXPECT_EQ(lines, (std::vector<std::string>{"[VPN] Touch VPN không còn vị trí \"Mars - Olympus\", dùng Japan - Tokyo"}));

        // "Best Choice" has its own row here: it is clicked without waiting for the list.
        lines.clear();
        auto r4 = co_await vpn::ensure(port, log, vpn::BEST, 30, opt);
        EXPECT_EQ(r4, vpn::EnsureResult("turned_on", "Best Choice"));
        EXPECT_EQ(lines, (std::vector<std::string>{"[VPN] Đổi vị trí VPN: Japan - Tokyo → Best Choice"}));
        EXPECT_EQ(co_await panel_tabs(port), 0u);
        EXPECT_TRUE(chrome::USER_TABS.empty());
        co_await browser.stop();
    });
}

TEST_F(VpnConnect, PanelThatNeverConnectsFailsAndLeavesNoPanelTab) {
    Json cfg = {{"initialLocation", ""},
                {"locations", {"Japan - Tokyo", "Canada - Toronto", "Spain - Madrid"}},
                {"drawDelayMs", 200},
                {"connectMs", 200},
                {"neverConnect", true},
                {"noButton", false}};
    install(package(cfg));
    run([&]() -> asio::awaitable<void> {
        chrome::ChromeInstance browser("acc_vpn_fail");
        co_await browser.start(std::nullopt, false);
        int port = browser.port.value();

        // Re-clicks come at most every 2 s here (the 10 s gap scaled); 5 s allow one or two.
        auto err = co_await ensure_error(port, vpn::BEST, 5);
        EXPECT_EQ(err, "Touch VPN không kết nối được (trạng thái: disconnected big)");
        EXPECT_GE(lines.size(), 2u);
        if (lines.empty()) co_return;
        EXPECT_EQ(lines[0], "[VPN] Touch VPN không còn vị trí \"Best Choice\", dùng Best Choice");
        for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "[VPN] Touch VPN chưa kết nối, bấm Connect lại");
        EXPECT_LE(lines.size(), 3u) << "clicks closer together than the re-click gap";
        EXPECT_EQ(co_await panel_tabs(port), 0u);
        EXPECT_TRUE(chrome::USER_TABS.empty());

        // No time for the connect phase at all: nothing was read yet.
        lines.clear();
        EXPECT_EQ(co_await ensure_error(port, "Japan - Tokyo", 0), "Touch VPN không kết nối được (trạng thái: chưa tải xong)");
        EXPECT_EQ(lines, (std::vector<std::string>{"[VPN] Đổi vị trí VPN: ? → Japan - Tokyo"}));
        EXPECT_EQ(co_await panel_tabs(port), 0u);
        EXPECT_TRUE(chrome::USER_TABS.empty());

        // A copy the browser refuses to load: the user is told to reopen the account's browser.
        zrstudio::files::atomic_write(opt.ext_dir / "manifest.json", "{\"manifest_version\": 3}");
        std::string refused = co_await ensure_error(port, "Japan - Tokyo", 5);
        EXPECT_EQ(refused.rfind("Chrome không cho nạp tiện ích VPN (", 0), 0u) << refused;
        const std::string tail = "). Mở lại Chrome của tài khoản rồi thử lại.";
        EXPECT_TRUE(refused.size() > tail.size() && refused.compare(refused.size() - tail.size(), tail.size(), tail) == 0)
            << refused;
        EXPECT_TRUE(chrome::USER_TABS.empty());
        co_await browser.stop();
    });
}

TEST_F(VpnConnect, TwoBrowsersAtOnceShareOneDownload) {
    zrtest::TempDir cadir;
    zrtest::TestCa ca(cadir.path() / "ca");
    zrtest::SimpleHttp store(zrtest::SimpleHttp::Options{zrtest::CertPair{ca.server_cert(), ca.server_key()}});
    zrstudio::http_client::set_trust_bundle(ca.ca_pem());
    setenv(vpn::EXT_HOST_ENV, ("127.0.0.1:" + std::to_string(store.port())).c_str(), 1);
    store.add_route({{"path", "/service/update2/crx"}, {"redirect", store.url("/pkg/vpn.crx")}});
    // A slow package, so the second call surely arrives while the first one downloads.
    store.add_route({{"path", "/pkg/vpn.crx"}, {"body_base64", b64(package(nullptr))}, {"delay_ms", 800}});

    run([&]() -> asio::awaitable<void> {
        chrome::ChromeInstance a("acc_vpn_a"), b("acc_vpn_b");
        co_await a.start(std::nullopt, false);
        co_await b.start(std::nullopt, false);
        auto ex = co_await asio::this_coro::executor;
        auto fa = asio::co_spawn(ex, vpn::ensure(a.port.value(), log, "Germany - Frankfurt am Main", 30, opt), asio::use_future);
        auto fb = asio::co_spawn(ex, vpn::ensure(b.port.value(), log, "Germany - Frankfurt am Main", 30, opt), asio::use_future);
        while (fa.wait_for(0s) != std::future_status::ready || fb.wait_for(0s) != std::future_status::ready)
            co_await sleep_ms(50);
        EXPECT_EQ(fa.get(), vpn::EnsureResult("turned_on", "Germany - Frankfurt am Main"));
        EXPECT_EQ(fb.get(), vpn::EnsureResult("turned_on", "Germany - Frankfurt am Main"));

        size_t downloads = 0, loaded_lines = 0;
        for (auto& r : store.requests())
            if (r["path"] == "/pkg/vpn.crx") ++downloads;
        for (auto& l : lines)
            if (l.rfind("[VPN] Đã tải Touch VPN", 0) == 0) ++loaded_lines;
        EXPECT_EQ(downloads, 1u) << "the second caller waits for the first one's copy";
        EXPECT_EQ(loaded_lines, 1u);
        EXPECT_EQ(co_await panel_tabs(a.port.value()), 0u);
        EXPECT_EQ(co_await panel_tabs(b.port.value()), 0u);
        EXPECT_TRUE(chrome::USER_TABS.empty());
        co_await a.stop();
        co_await b.stop();
    });
}
