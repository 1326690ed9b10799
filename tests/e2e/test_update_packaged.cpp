// The update check and the usage report of the program as users run it: the packaged test build
// (built with this build tree's test key), the same build made without a key, and the development
// build, each started with --server against the update and report server stand-in.
#include <signal.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "app_harness.h"
#include "file_column.h"
#include "held_display.h"
#include "testca.h"
#include "update_standin.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string SIG_REFUSED =
    "Không kiểm tra được bản mới: Bản cập nhật trên máy chủ không có chữ ký hợp lệ — bỏ qua";

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct ProgramRun {
  zrtest::UpdateStandin server{ZR_UPDATE_TEST_KEY};
  zrtest::TempDir tmp;
  std::unique_ptr<zrtest::AppHarness> app;
  std::chrono::steady_clock::time_point started;

  // `before_start` may change the store or the program's folder before the program starts.
  explicit ProgramRun(const std::string& binary,
                      const std::function<void(ProgramRun&)>& before_start = {}) {
    write(tmp.path() / "v2" / "tarvo-video-forvex", std::string(1000, 'p'));
    write(tmp.path() / "v2" / "lib" / "libx.so", "abc");
    server.store(tmp.path() / "v2", "0.3.23", "Sửa lỗi nhỏ");
    app = std::make_unique<zrtest::AppHarness>(binary);
    if (before_start) before_start(*this);
    app->env["TARVO_UPDATE_URL"] = server.update_url();
    app->env["TARVO_STATS_URL"] = server.report_url();
    app->env["TARVO_STATS_DEV"] = std::nullopt;
    app->env["HOME"] = tmp.path().string();
    started = std::chrono::steady_clock::now();
    app->start({"--server"});
    if (!app->wait_port()) throw std::runtime_error("program did not start: " + app->err());
  }
  ~ProgramRun() {
    app->stop();
    // Sanitizer builds report faults on standard error.
    const std::string err = app->err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err.substr(0, 4000);
  }

  zrtest::HttpReply get(const std::string& target) { return zrtest::http(app->port(), "GET", target); }
  json detail_of(const zrtest::HttpReply& r) { return json::parse(r.body, nullptr, false).value("detail", json()); }

  json wait_reports(std::size_t n, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    json got;
    do {
      got = server.requests_to("/report");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return got;
  }
};

// What a process that should have ended is doing: each thread's name, state and kernel wait, and
// its children, so that a failure says where it hangs.
std::string process_state(pid_t pid) {
  std::string out;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc / "task", ec)) {
    std::string stat = zrtest::read_file(t.path() / "stat");
    auto rp = stat.rfind(')');
    out += "  thread " + t.path().filename().string() + " " + zrtest::read_file(t.path() / "comm").substr(0, 15) +
           " state " + (rp != std::string::npos && rp + 2 < stat.size() ? stat.substr(rp + 2, 1) : "?") + " wait " +
           zrtest::read_file(t.path() / "wchan") + "\n";
  }
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = zrtest::read_file(e.path() / "stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 >= stat.size()) continue;
    if (std::atol(stat.c_str() + rp + 4) != pid) continue;
    std::string cmd = zrtest::read_file(e.path() / "cmdline");
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    out += "  child " + e.path().filename().string() + " " + cmd.substr(0, 200) + "\n";
  }
  return out;
}

// Checks for the update and downloads it: the update state once the download has ended ("ready"
// when it went well).
json download_update(int port) {
  if (zrtest::http(port, "GET", "/api/update/check").status != 200) return json{{"state", "the check failed"}};
  if (zrtest::http(port, "POST", "/api/update/download", "{}").status != 200)
    return json{{"state", "the download was refused"}};
  json st;
  zrtest::eventually(
      [&] {
        st = json::parse(zrtest::http(port, "GET", "/api/update/status").body, nullptr, false);
        return st.is_object() && (st["state"] == "ready" || st["state"] == "error");
      },
      30s, 100ms);
  return st;
}

// The copy an installation started in the program's folder (-1 when none came up).
pid_t wait_new_copy(const zrtest::AppHarness& app, pid_t old_pid) {
  pid_t found = -1;
  zrtest::eventually(
      [&] {
        for (pid_t p : zrtest::pids_with_arg("--after-update"))
          if (p != old_pid && zrtest::read_file("/proc/" + std::to_string(p) + "/cmdline").find(app.dir().string()) !=
                                  std::string::npos)
            found = p;
        return found > 0;
      },
      30s, 100ms);
  return found;
}

std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

TEST(UpdatePackaged, ChecksTheSignedManifestAndReportsEightSecondsAfterStart) {
  ProgramRun run("tarvo-video-forvex-packaged");
  const auto t_check = std::time(nullptr);
  auto r = run.get("/api/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::size_t total = 1000 + 3;
  EXPECT_EQ(r.body, "{\"ok\":true,\"available\":true,\"current\":\"0.3.22\",\"version\":\"0.3.23\","
                    "\"notes\":\"Sửa lỗi nhỏ\",\"size\":" + std::to_string(total) + "}");
  auto manifests = run.server.requests_to("/updates/latest-linux.json");
  ASSERT_GE(manifests.size(), 1u);
  const json& m = manifests.back();
  const std::string url = m["url"];
  const long long t = std::stoll(url.substr(url.find("?t=") + 3));
  EXPECT_LE(std::llabs(t - static_cast<long long>(t_check)), 2);
  EXPECT_EQ(m["headers"]["user-agent"], "TarvoVideoForvex/0.3.22");
  EXPECT_EQ(m["headers"]["cache-control"], "no-cache");

  r = run.get("/api/update/status");
  ASSERT_EQ(r.status, 200);
  json st = json::parse(r.body);
  EXPECT_EQ(st["state"], "idle");
  EXPECT_EQ(st["version"], "0.3.23");
  EXPECT_EQ(st["notes"], "Sửa lỗi nhỏ");
  EXPECT_GT(st["checked_at"].get<double>(), 0);
  EXPECT_FALSE(st.contains("latest"));

  // Every way a manifest can fail its signature gives the same refusal; the state stays.
  json signed_m = run.server.store(run.tmp.path() / "v2", "0.3.24", "x")["manifest"];
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  };
  json changed = signed_m;
  changed["notes"] = "y";
  json unsigned_m = signed_m;
  unsigned_m.erase("sig");
  json short_sig = signed_m;
  short_sig["sig"] = b64(std::string(63, 'k'));
  json bad_both = signed_m;
  bad_both["files"][0]["path"] = "a/../b";
  std::string with_float = signed_m.dump();
  with_float.insert(1, "\"ratio\":0.5,");
  json bad_path = json::object({{"version", "0.3.24"}, {"files", {{{"path", "a/../b"}, {"size", 1}}}}});
  Case cases[] = {
      {"changed value", changed.dump(), SIG_REFUSED},
      {"missing sig", unsigned_m.dump(), SIG_REFUSED},
      {"63-byte sig", short_sig.dump(), SIG_REFUSED},
      {"float", with_float, SIG_REFUSED},
      {"bad signature and bad path", bad_both.dump(), SIG_REFUSED},
  };
  for (const auto& c : cases) {
    run.server.raw_manifest(c.text);
    r = run.get("/api/update/check");
    EXPECT_EQ(r.status, 502) << c.name;
    EXPECT_EQ(run.detail_of(r), c.detail) << c.name;
  }
  run.server.manifest(bad_path, /*sign=*/true);
  r = run.get("/api/update/check");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(run.detail_of(r), "Không kiểm tra được bản mới: Đường dẫn lạ trong bản cập nhật: a/../b");
  for (const char* mode : {"html", "500"}) {
    run.server.mode({{"manifest", mode}});
    r = run.get("/api/update/check");
    EXPECT_EQ(r.status, 502) << mode;
    EXPECT_EQ(run.detail_of(r).get<std::string>().rfind("Không kiểm tra được bản mới: ", 0), 0u) << mode;
  }
  run.server.mode({{"manifest", "ok"}});
  st = json::parse(run.get("/api/update/status").body);
  EXPECT_EQ(st["version"], "0.3.23");  // failed checks left the state alone

  // The report goes out about 8 s after start, byte for byte.
  auto reports = run.wait_reports(1, 40s);
  ASSERT_EQ(reports.size(), 1u);
  const auto after = std::chrono::milliseconds(static_cast<long long>(reports[0]["at"].get<double>())) -
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()) +
                     (std::chrono::steady_clock::now() - run.started);
  EXPECT_GT(after, 7s);
  EXPECT_LT(after, 25s);  // a loaded machine may start the program slowly
  const std::string body = reports[0]["body"];
  ASSERT_EQ(body.size(), std::string("{\"install\": \"\", \"version\": \"0.3.22\", \"days\": []}").size() + 32) << body;
  const std::string id = body.substr(13, 32);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(body, "{\"install\": \"" + id + "\", \"version\": \"0.3.22\", \"days\": []}");
  EXPECT_EQ(reports[0]["headers"]["user-agent"], "TarvoVideoForvex/0.3.22");
  EXPECT_EQ(reports[0]["headers"]["content-type"], "application/json");

  // A manifest of the running version offers nothing and clears the newer one.
  run.server.store(run.tmp.path() / "v2", "0.3.22", "");
  r = run.get("/api/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["available"], false);
  st = json::parse(run.get("/api/update/status").body);
  EXPECT_TRUE(st["version"].is_null());
  EXPECT_EQ(st["notes"], "");
}

TEST(UpdatePackaged, ReportsSwitchedOffSendNothing) {
  ProgramRun run("tarvo-video-forvex-packaged");
  auto r = zrtest::http(run.app->port(), "POST", "/api/settings", R"({"stats_enabled": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(run.server.requests_to("/report").size(), 0u);
}

TEST(UpdatePackaged, BuildWithoutKeyRefusesEveryManifest) {
  ProgramRun run("tarvo-video-forvex-packaged-nokey");
  auto r = run.get("/api/update/check");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(run.detail_of(r), SIG_REFUSED);
}

TEST(UpdateDevelopment, DefaultBuildNeitherUpdatesNorReports) {
  ProgramRun run("tarvo-video-forvex");
  auto r = run.get("/api/update/check");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"available":false,"current":"0.3.22","dev":true})");
  json st = json::parse(run.get("/api/update/status").body);
  EXPECT_EQ(st["message"], "Bản chạy từ mã nguồn — không tự cập nhật");
  EXPECT_TRUE(st["version"].is_null());
  // Past the start-up check (5 s) and the first report time (8 s): nothing reached the server.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(run.server.requests().size(), 0u);
}

TEST(UpdateProduct, CarriesNoSigningCodeAndNoTestKey) {
  json key = json::parse(zrtest::read_file(ZR_UPDATE_TEST_KEY));
  std::string seed(64, '\0');
  std::size_t len = 0;
  const std::string seed_b64 = key["seed"];
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(seed.data()), seed.size(), seed_b64.data(),
                              seed_b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  seed.resize(len);
  for (const char* exe : {"tarvo-video-forvex", "tarvo-video-forvex-packaged"}) {
    const std::string bytes = zrtest::read_file(zrtest::bin_dir() / exe);
    ASSERT_FALSE(bytes.empty()) << exe;
    EXPECT_NE(bytes.find(std::string("crypto_sign_verify_detached") + '\0'), std::string::npos) << exe;
    for (const char* name : {"crypto_sign_detached", "crypto_sign_keypair", "crypto_sign_seed_keypair",
                             "crypto_sign_ed25519_detached", "crypto_sign_init", "EVP_DigestSign"})
      EXPECT_EQ(bytes.find(std::string(1, '\0') + name + '\0'), std::string::npos) << exe << " " << name;
    EXPECT_EQ(bytes.find(seed), std::string::npos) << exe;
    EXPECT_EQ(bytes.find(seed_b64), std::string::npos) << exe;
  }
}

TEST(UpdatePackaged, WindowRunInstallsClosesAndStartsTheNewCopy) {
  if (!zrtest::x11::available()) GTEST_SKIP() << "no display";
  zrtest::UpdateStandin server(ZR_UPDATE_TEST_KEY);
  zrtest::TempDir tmp;
  zrtest::AppHarness app("tarvo-video-forvex-packaged");
  // The new version: the program itself changed (a few bytes more), its window and image
  // modules too (still loadable: bytes after the end of a shared object are never read), and one
  // new library.
  const std::string exe_bytes = zrtest::read_file(app.exe());
  write(tmp.path() / "v2" / "tarvo-video-forvex-packaged", exe_bytes + "\n#new build\n");
  std::map<std::string, std::string> module_bytes;
  for (const char* m : zrtest::MODULE_FILES) {
    module_bytes[m] = zrtest::read_file(app.dir() / m) + "\n#new build\n";
    write(tmp.path() / "v2" / m, module_bytes[m]);
  }
  write(tmp.path() / "v2" / "lib" / "libnew.so", "new library");
  server.store(tmp.path() / "v2", "0.3.23", "");
  write(app.dir() / "libold.so", "a library the new version no longer ships");
  // The running release's list of its own files names it.
  write(app.dir() / "tarvo-files.json", R"(["tarvo-video-forvex-packaged", "libold.so"])");
  write(app.dir() / "data" / "x.old-tarvo", "the user's own file");
  app.env["TARVO_UPDATE_URL"] = server.update_url();
  app.env["TARVO_STATS_URL"] = server.report_url();
  app.env["HOME"] = tmp.path().string();
  // Sanitizer builds: what the desktop libraries keep until exit is theirs, not ours.
  app.env["LSAN_OPTIONS"] =
      "suppressions=" + (zrtest::src_dir() / "tests/support/lsan-window.supp").string() + ":print_suppressions=0";
  const pid_t old_pid = app.start();
  ASSERT_TRUE(app.wait_port(60s)) << app.err();

  json st = download_update(app.port());
  ASSERT_EQ(st["state"], "ready") << st.dump();
  EXPECT_EQ(st["message"], "Đã tải xong bản 0.3.23 (4 file)");

  auto r = zrtest::http(app.port(), "POST", "/api/update/apply", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The old process closes itself; the new one takes over the same port.
  auto code = app.wait_exit(30s);
  ASSERT_TRUE(code.has_value()) << "the old window process still runs:\n" << process_state(old_pid) << app.err().substr(0, 4000);
  EXPECT_EQ(*code, 0) << app.err().substr(0, 6000);
  EXPECT_EQ(zrtest::read_file(app.exe()), exe_bytes + "\n#new build\n");
  ASSERT_TRUE(zrtest::wait_port_state(app.port(), true, 60s));
  const pid_t new_pid = wait_new_copy(app, old_pid);
  ASSERT_GT(new_pid, 0);
  st = json::parse(zrtest::http(app.port(), "GET", "/api/update/status").body);
  EXPECT_EQ(st["current"], "0.3.22");
  // The new start deleted what the installation set aside, and left data/ alone.
  zrtest::eventually([&] { return !fs::exists(app.data() / "update-old"); }, 10s, 100ms);
  EXPECT_FALSE(fs::exists(app.data() / "update-old"));
  EXPECT_FALSE(fs::exists(app.dir() / "libold.so"));
  EXPECT_FALSE(fs::exists(app.dir() / "libold.so.old-tarvo"));
  EXPECT_FALSE(fs::exists(app.dir() / "tarvo-video-forvex-packaged.old-tarvo"));
  EXPECT_EQ(zrtest::read_file(app.dir() / "lib" / "libnew.so"), "new library");
  // The modules were replaced with the program, and the new window came from the new module.
  for (const auto& [m, bytes] : module_bytes) EXPECT_EQ(zrtest::read_file(app.dir() / m), bytes) << m;
  std::string maps;
  zrtest::eventually(
      [&] {
        maps = zrtest::read_file("/proc/" + std::to_string(new_pid) + "/maps");
        return maps.find((app.dir() / "tarvo-window.so").string()) != std::string::npos;
      },
      30s, 100ms);
  EXPECT_NE(maps.find((app.dir() / "tarvo-window.so").string()), std::string::npos)
      << zrtest::read_file("/proc/" + std::to_string(new_pid) + "/cmdline") << "\n" << maps.substr(0, 3000);
  EXPECT_EQ(maps.find("update-old"), std::string::npos);
  EXPECT_EQ(zrtest::read_file(app.dir() / "data" / "x.old-tarvo"), "the user's own file");
  zrtest::kill_pids({new_pid});
}

TEST(UpdatePackaged, AnInstallWhileTheWindowIsStillBeingMadeClosesItOnceItIsThere) {
  if (!zrtest::x11::available()) GTEST_SKIP() << "no display";
  // The program's display holds its connection: it serves its page, but its window is not made
  // until the test lets the display answer, so the whole update happens before the window exists.
  zrtest::x11::HeldDisplay display;
  zrtest::UpdateStandin server(ZR_UPDATE_TEST_KEY);
  zrtest::TempDir tmp;
  zrtest::AppHarness app("tarvo-video-forvex-packaged");
  const std::string exe_bytes = zrtest::read_file(app.exe());
  write(tmp.path() / "v2" / "tarvo-video-forvex-packaged", exe_bytes + "\n#new build\n");
  server.store(tmp.path() / "v2", "0.3.23", "");
  app.env["TARVO_UPDATE_URL"] = server.update_url();
  app.env["TARVO_STATS_URL"] = server.report_url();
  app.env["HOME"] = tmp.path().string();
  app.env["DISPLAY"] = display.display();
  if (!display.xauthority().empty()) app.env["XAUTHORITY"] = display.xauthority().string();
  app.env["LSAN_OPTIONS"] =
      "suppressions=" + (zrtest::src_dir() / "tests/support/lsan-window.supp").string() + ":print_suppressions=0";
  const pid_t old_pid = app.start();
  ASSERT_TRUE(app.wait_port(60s)) << app.err();
  ASSERT_TRUE(zrtest::eventually([&] { return display.connections() > 0; }, 30s, 20ms))
      << "the program never reached for its display";
  const json st = download_update(app.port());
  ASSERT_EQ(st["state"], "ready") << st.dump();
  ASSERT_EQ(zrtest::http(app.port(), "POST", "/api/update/apply", "{}").status, 200);
  // The program asks itself to close a moment (0.8 s) after that reply, and the request shows
  // nowhere while the window is being made: the display answers well after it. Should the
  // request come later still, the window is there by then and the test passes without having
  // shown the early case; it never fails for it.
  std::this_thread::sleep_for(zrtest::scaled(3s));
  EXPECT_TRUE(app.running()) << "the old copy ended before its window was made";
  display.release();
  auto code = app.wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the old window process still runs:\n" << process_state(old_pid) << app.err().substr(0, 4000);
  EXPECT_EQ(*code, 0) << app.err().substr(0, 6000);
  EXPECT_EQ(app.err().find("Mở giao diện bằng trình duyệt"), std::string::npos) << app.err().substr(0, 6000);
  // The new copy takes over the port.
  ASSERT_TRUE(zrtest::wait_port_state(app.port(), true, 60s)) << app.err().substr(0, 6000);
  const pid_t new_pid = wait_new_copy(app, old_pid);
  ASSERT_GT(new_pid, 0);
  EXPECT_EQ(zrtest::http(app.port(), "GET", "/api/update/status").status, 200);
  zrtest::kill_pids({new_pid});
}

TEST(UpdatePackaged, AManifestNestedAMillionLevelsDeepIsRefusedAndTheProgramLivesOn) {
  const std::string deep = "{\"sig\":\"" + std::string(86, 'A') + "==\",\"version\":\"0.3.30\",\"x\":" +
                           std::string(1000000, '[') + "1.5" + std::string(1000000, ']') + "}";
  // Served from the start: the program's own check 5 s after start meets it too.
  ProgramRun run("tarvo-video-forvex-packaged", [&](ProgramRun& r) { r.server.raw_manifest(deep); });
  for (int i = 0; i < 600 && run.server.requests_to("/updates/latest-linux.json").empty(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(run.server.requests_to("/updates/latest-linux.json").empty()) << "no check after start";
  auto r = run.get("/api/update/check");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(run.detail_of(r),
            "Không kiểm tra được bản mới: bản cập nhật trên máy chủ không đọc được (không phải JSON UTF-8)");
  EXPECT_EQ(run.server.requests_to("/updates/latest-linux.json").size(), 2u);
  r = run.get("/api/update/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(json::parse(r.body)["version"].is_null());
  EXPECT_TRUE(run.app->running());
}

TEST(UpdatePackaged, AServerRunStartsTheNewCopyAsAServerAndNeverOpensAWindow) {
  std::vector<pid_t> started;
  struct KillStarted {
    std::vector<pid_t>& pids;
    ~KillStarted() { zrtest::kill_pids(pids); }
  } kill_started{started};
  std::string exe_bytes;
  ProgramRun run("tarvo-video-forvex-packaged", [&](ProgramRun& r) {
    // The new version: the program itself changed.
    exe_bytes = zrtest::read_file(r.app->exe());
    write(r.tmp.path() / "v3" / "tarvo-video-forvex-packaged", exe_bytes + "\n#new build\n");
    r.server.store(r.tmp.path() / "v3", "0.3.23", "");
  });
  const pid_t old_pid = run.app->pid();
  const json st = download_update(run.app->port());
  ASSERT_EQ(st["state"], "ready") << st.dump();
  auto r = zrtest::http(run.app->port(), "POST", "/api/update/apply", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const pid_t new_pid = wait_new_copy(*run.app, old_pid);
  ASSERT_GT(new_pid, 0);
  started.push_back(new_pid);
  std::string cmd = zrtest::read_file("/proc/" + std::to_string(new_pid) + "/cmdline");
  const auto first_nul = cmd.find('\0');
  ASSERT_NE(first_nul, std::string::npos);
  EXPECT_EQ(fs::path(cmd.substr(0, first_nul)).filename(), run.app->exe().filename());
  EXPECT_EQ(cmd.substr(first_nul), std::string(1, '\0') + "--server" + '\0' + "--after-update" + '\0');
  EXPECT_EQ(zrtest::read_file(run.app->exe()), exe_bytes + "\n#new build\n");
  // The installation ends the server-only run as it closes a window run; the new copy then
  // serves the same port, still as a server.
  auto code = run.app->wait_exit(60s);
  ASSERT_TRUE(code.has_value()) << "the old server still runs:\n" << process_state(old_pid);
  EXPECT_EQ(*code, 0) << run.app->err().substr(0, 6000);
  ASSERT_TRUE(zrtest::wait_port_state(run.app->port(), true, 60s));
  r = run.get("/api/update/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(::kill(new_pid, 0), 0);
  // No window and no browser window, ever: the window module was never loaded, no browser
  // profile was made, no browser runs for this folder.
  const std::string maps = zrtest::read_file("/proc/" + std::to_string(new_pid) + "/maps");
  EXPECT_EQ(maps.find("tarvo-window.so"), std::string::npos);
  EXPECT_FALSE(fs::exists(run.app->data() / "appwindow"));
  EXPECT_TRUE(zrtest::pids_with_arg((run.app->data() / "appwindow").string()).empty());
}

// Once an update is installed the program only closes: a run asked for in the meantime launches
// no task (its send would be cut short by the close and sent again by the next copy). The new
// version's program here is a script that ends at once, so whatever starts a browser can only be
// the old program; the account's "browser" is a script that notes each start.
TEST(UpdatePackaged, NoTaskIsLaunchedOnceAnUpdateIsInstalled) {
  fs::path marker;
  ProgramRun run("tarvo-video-forvex-packaged", [&](ProgramRun& r) {
    write(r.tmp.path() / "v3" / "tarvo-video-forvex-packaged", "#!/bin/sh\nexit 0\n");
    r.server.store(r.tmp.path() / "v3", "0.3.23", "");
    const fs::path bin = r.tmp.path() / "bin";
    marker = r.tmp.path() / "browser-started";
    write(bin / "chrome", "#!/bin/sh\necho started >> '" + marker.string() + "'\nexit 1\n");
    fs::permissions(bin / "chrome", fs::perms(0755), fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    r.app->env["PATH"] = bin.string() + ":" + (path ? path : "");
    r.app->env["DISPLAY"] = std::nullopt;
  });
  const int port = run.app->port();
  ASSERT_EQ(zrtest::http(port, "POST", "/api/settings", R"({"touch_vpn": false})").status, 200);
  ASSERT_EQ(zrtest::http(port, "POST", "/api/accounts", "{}").status, 200);
  const json projects = json::parse(zrtest::http(port, "GET", "/api/projects").body);
  const std::string pid = projects["projects"].at(0)["id"];
  const json task = {{"project_id", pid}, {"kind", "image"}, {"prompts", {"một quả táo"}}, {"run", false}};
  auto r = zrtest::http(port, "POST", "/api/tasks", task.dump());
  ASSERT_EQ(r.status, 200) << r.body;

  const json st = download_update(port);
  ASSERT_EQ(st["state"], "ready") << st.dump();
  r = zrtest::http(port, "POST", "/api/update/apply", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Runs asked for until the program has closed.
  const json run_all = {{"project_id", pid}};
  std::optional<int> code;
  for (int i = 0; i < 600 && !code; ++i) {
    zrtest::http(port, "POST", "/api/run", run_all.dump(), 2s);
    code = run.app->wait_exit(100ms);
  }
  EXPECT_FALSE(fs::exists(marker)) << "a task was launched after the update was installed";
  ASSERT_TRUE(code.has_value()) << "the old server still runs:\n" << process_state(run.app->pid());
  EXPECT_EQ(*code, 0) << run.app->err().substr(0, 6000);
  EXPECT_EQ(zrtest::file_column(run.app->data() / "studio.db", "SELECT status FROM tasks"),
            std::vector<std::string>{"queued"});
}

// A quit while the update download waits on the store: the activity log says the download
// stopped, and nothing of it stays in the data folder.
TEST(UpdatePackaged, AQuitStopsTheDownloadWithALogLineAndLeavesNoFolder) {
  ProgramRun run("tarvo-video-forvex-packaged");
  const int port = run.app->port();
  run.server.mode({{"files", "slow"}, {"slowMs", 30000}});
  ASSERT_EQ(zrtest::http(port, "GET", "/api/update/check").status, 200);
  ASSERT_EQ(zrtest::http(port, "POST", "/api/update/download", "{}").status, 200);
  ASSERT_TRUE(zrtest::eventually(
      [&] {
        for (const auto& r : run.server.requests())
          if (r["url"].get<std::string>().rfind("/updates/files/", 0) == 0) return true;
        return false;
      },
      30s, 50ms));
  EXPECT_TRUE(fs::exists(run.app->data() / "update-parts"));
  ASSERT_EQ(run.app->stop(30s), 0) << run.app->err().substr(0, 6000);
  EXPECT_FALSE(fs::exists(run.app->data() / "update"));
  EXPECT_FALSE(fs::exists(run.app->data() / "update-parts"));
  EXPECT_EQ(zrtest::file_column(run.app->data() / "studio.db", "SELECT text FROM logs WHERE text LIKE '%dừng tải%'"),
            std::vector<std::string>{"[CẬP NHẬT] Đã dừng tải bản cập nhật vì app đang tắt."});
}
