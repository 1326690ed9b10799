// Download, staging and installation of an update against the update server stand-in, in a
// program folder of the test's own (the packaged behaviour, with this build tree's test key).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "app_harness.h"
#include "testca.h"
#include "update_standin.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/install.h"
#include "zrstudio/update/updater.h"

namespace fs = std::filesystem;
using namespace zrstudio;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

zrtest::UpdateStandin* server = nullptr;
zrtest::TempDir* root = nullptr;
fs::path base;

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}
std::string read(const fs::path& p) { return zrtest::read_file(p); }

// The old version in the program folder, the new one in the store.
const std::map<std::string, std::string> OLD = {
    {"tarvo.so", std::string(300, 'a')}, {"lib/one.so", "one-old"}, {"lib/two.so", "two-old"},
    {"res/three.txt", "three-old"}, {"libstale.so", "stale"}};
const std::map<std::string, std::string> NEW = {
    {"tarvo.so", std::string(300, 'a')}, {"lib/one.so", "one-new!"}, {"lib/two.so", "two-new!"},
    {"res/three.txt", "three-new!"}, {"relaunch.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/data/relaunched\"\n"}};

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new zrtest::TempDir();
    server = new zrtest::UpdateStandin(ZR_UPDATE_TEST_KEY);
    base = root->path() / "app";
    fs::create_directories(base);
    paths::init_for_tests(base);
    setenv("TARVO_UPDATE_URL", server->update_url().c_str(), 1);
    const auto key = nlohmann::json::parse(zrtest::read_file(ZR_UPDATE_TEST_KEY));
    update::install({true, key["pub"].get<std::string>()});
    updater::_set_program_name("relaunch.sh");
  }
  static void TearDownTestSuite() {
    delete server;
    delete root;
  }
  void SetUp() override {
    updater::_before_rename = nullptr;
    server->mode({{"files", "ok"}});
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename() != "data") fs::remove_all(e.path());
    fs::remove_all(updater::STAGE());
    for (const auto& [p, d] : OLD) write(base / p, d);
    write(base / "data" / "keep.old-tarvo", "user file");
    for (const auto& [p, d] : NEW) write(root->path() / "v2" / p, d);
    server->store(root->path() / "v2", "0.3.23", "");
    const auto r = updater::check();
    ASSERT_EQ(r["available"], true);
  }
  // Starts the download and waits for its end state.
  updater::State download() {
    updater::start_download();
    zrtest::eventually(
        [] {
          auto s = updater::state();
          return s.state == "ready" || s.state == "error";
        },
        20s, 50ms);
    return updater::state();
  }
  std::size_t file_requests() { return server->requests().size() - manifest_requests(); }
  std::size_t manifest_requests() { return server->requests_to("/updates/latest-linux.json").size(); }
  std::size_t fetched_since(std::size_t before) {
    std::size_t n = 0;
    auto all = server->requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i]["url"].get<std::string>().rfind("/updates/files/", 0) == 0) ++n;
    return n;
  }
  void expect_old() {
    for (const auto& [p, d] : OLD) EXPECT_EQ(read(base / p), d) << p;
    EXPECT_FALSE(fs::exists(base / "relaunch.sh"));
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      if (e.path().parent_path() == base / "data") continue;
      EXPECT_EQ(e.path().string().find(".old-tarvo"), std::string::npos) << e.path();
    }
  }
};

}  // namespace

TEST_F(Install, OnlyChangedFilesAreFetchedAndStaged) {
  // All current: nothing fetched, "ready" with 0 files.
  for (const auto& [p, d] : NEW) write(base / p, d);
  auto before = server->requests().size();
  auto s = download();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.message, "Đã tải xong bản 0.3.23 (0 file)");
  EXPECT_EQ(fetched_since(before), 0u);
  EXPECT_EQ(read(updater::STAGE() / "manifest.json"),
            R"({"version": "0.3.23", "files": [], "all": ["lib/one.so", "lib/two.so", "relaunch.sh", "res/three.txt", "tarvo.so"]})");

  // One byte changed at the same size: exactly that file.
  write(base / "lib/one.so", "one-new?");
  before = server->requests().size();
  s = download();
  EXPECT_EQ(s.state, "ready") << s.message;
  EXPECT_EQ(s.message, "Đã tải xong bản 0.3.23 (1 file)");
  EXPECT_EQ(fetched_since(before), 1u);
  EXPECT_EQ(read(updater::STAGE() / "lib/one.so"), "one-new!");
  EXPECT_FALSE(fs::exists(updater::STAGE() / "lib/one.so.gz"));
}

TEST_F(Install, DamagedOrOversizedDownloadsEndInErrorAndChangeNothing) {
  for (const char* mode : {"corrupt", "bomb"}) {
    server->mode({{"files", mode}});
    auto s = download();
    EXPECT_EQ(s.state, "error") << mode;
    EXPECT_EQ(s.message, "Tải bản cập nhật lỗi: File tải về bị hỏng: lib/one.so") << mode;
    EXPECT_LT(s.progress, 100);
    // Nothing bigger than the signed size was written.
    for (const auto& e : fs::recursive_directory_iterator(updater::STAGE()))
      if (e.is_regular_file()) EXPECT_LT(e.file_size(), 1u << 20) << e.path();
    expect_old();
    EXPECT_THROW(updater::apply_and_restart(), updater::UpdateError) << mode;
    expect_old();
  }
  server->mode({{"files", "cut"}});
  auto s = download();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message.rfind("Tải bản cập nhật lỗi: ", 0), 0u);
  expect_old();
}

TEST_F(Install, AppliesRetiresStaleCodeAndRelaunches) {
  ASSERT_EQ(download().state, "ready");
  updater::apply_and_restart();
  for (const auto& [p, d] : NEW) EXPECT_EQ(read(base / p), d) << p;
  EXPECT_EQ(read(base / "lib/one.so.old-tarvo"), "one-old");
  EXPECT_FALSE(fs::exists(base / "libstale.so"));
  EXPECT_EQ(read(base / "libstale.so.old-tarvo"), "stale");
  EXPECT_FALSE(fs::exists(updater::STAGE()));
  EXPECT_EQ(fs::status(base / "relaunch.sh").permissions() & fs::perms::all, fs::perms(0755));
  // The new copy was started with --after-update.
  zrtest::eventually([&] { return fs::exists(base / "data/relaunched"); }, 5s, 50ms);
  EXPECT_EQ(read(base / "data/relaunched"), "--after-update\n");
  // The next start deletes what was set aside, never inside data/.
  updater::cleanup_old(base);
  EXPECT_FALSE(fs::exists(base / "lib/one.so.old-tarvo"));
  EXPECT_FALSE(fs::exists(base / "libstale.so.old-tarvo"));
  EXPECT_EQ(read(base / "data/keep.old-tarvo"), "user file");
}

TEST_F(Install, AFailingRenamePutsEveryFileBack) {
  for (int fail_at : {3, 6}) {
    ASSERT_EQ(download().state, "ready");
    updater::_before_rename = [fail_at](int n) {
      if (n == fail_at) throw std::runtime_error("injected failure");
    };
    try {
      updater::apply_and_restart();
      ADD_FAILURE() << "installed despite the failure";
    } catch (const updater::UpdateError& e) {
      EXPECT_STREQ(e.what(), "injected failure");
    }
    updater::_before_rename = nullptr;
    expect_old();
  }
}

TEST_F(Install, AKillBetweenRenamesLeavesAllOldAfterTheNextStart) {
  for (int kill_at = 2; kill_at <= 7; ++kill_at) {
    ASSERT_EQ(download().state, "ready");
    const pid_t pid = fork();
    if (pid == 0) {
      updater::_before_rename = [kill_at](int n) {
        if (n == kill_at) ::kill(::getpid(), SIGKILL);
      };
      try {
        updater::apply_and_restart();
      } catch (...) {
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_at;
    updater::recover_interrupted();
    expect_old();
    EXPECT_FALSE(fs::exists(paths::DATA() / "update-journal.json"));
  }
}

TEST_F(Install, AnEditedStagedListIsRefused) {
  struct {
    const char* name;
    std::string added;
  } cases[] = {{"parent path", "../evil"}, {"unlisted file", "extra.so"}};
  for (const auto& c : cases) {
    ASSERT_EQ(download().state, "ready");
    auto staged = json_text::parse(read(updater::STAGE() / "manifest.json"));
    staged["files"].push_back(c.added);
    write(updater::STAGE() / c.added, "evil");
    write(updater::STAGE() / "manifest.json", staged.dump());
    try {
      updater::apply_and_restart();
      ADD_FAILURE() << c.name;
    } catch (const updater::UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), "File lạ trong bản đã tải: " + c.added) << c.name;
    }
    expect_old();
    EXPECT_FALSE(fs::exists(base / "extra.so"));
    EXPECT_FALSE(fs::exists(root->path() / "evil"));
  }
}

TEST_F(Install, NothingToDownloadIsRefused) {
  updater::update_state([](updater::State& s) { s.latest.reset(); });
  try {
    updater::start_download();
    FAIL();
  } catch (const updater::UpdateError& e) {
    EXPECT_STREQ(e.what(), "Chưa có bản mới để tải");
  }
}
