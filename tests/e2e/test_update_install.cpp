// Download, staging and installation of an update against the update server stand-in, in a
// program folder of the test's own (the packaged behaviour, with this build tree's test key).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "app_harness.h"
#include "testca.h"
#include "update_standin.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/install.h"
#include "zrstudio/update/updater.h"

namespace fs = std::filesystem;
using namespace zrstudio;
using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

// Runs the updater inside the test process against a local server that signs its manifests, and
// judges the outcome by the bytes left on disk. The suite shares one server, one temporary folder
// and the updater's global state, so SetUp puts the OLD files back and offers NEW as version
// 0.3.23 before each test. A test then downloads into the stage and applies it from there; the
// check has to come before the download, and a further round needs a new download. Failures and
// kills are injected through hooks that the updater calls before a rename or an undo step.
zrtest::UpdateStandin* server = nullptr;
zrtest::TempDir* root = nullptr;
fs::path base;

// The temporary stream is destroyed at the end of its statement, so the data is flushed and the
// file closed before the caller goes on to read or serve it.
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

// Holds what the tests share: the folder and server are made once for the suite, while files,
// hooks and the offered version are set again for each test.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new zrtest::TempDir();
    server = new zrtest::UpdateStandin(ZR_UPDATE_TEST_KEY);
    // The program folder is one level below the temporary root, so the stores (v2, v3 and others)
    // and anything written through a parent path land outside it but still inside the test's own
    // folder.
    base = root->path() / "app";
    fs::create_directories(base);
    paths::init_for_tests(base);
    // The last argument replaces a value inherited from the environment, so the tests talk to this
    // server whatever the shell had set.
    setenv("TARVO_UPDATE_URL", server->update_url().c_str(), 1);
    const auto key = nlohmann::json::parse(zrtest::read_file(ZR_UPDATE_TEST_KEY));
    // The server was given the same key file, so the manifests it signs match this public half.
    update::install({true, key["pub"].get<std::string>()});
    // A restart then runs the installed script instead of a real program.
    updater::_set_program_name("relaunch.sh");
  }
  static void TearDownTestSuite() {
    delete server;
    delete root;
  }
  void SetUp() override {
    // A test that stops early on a failed ASSERT leaves its hooks set, and they would fire in the
    // next test.
    updater::_before_rename = nullptr;
    updater::_before_undo = nullptr;
    server->mode({{"files", "ok"}});
    // The data folder is spared here, so what the updater keeps for itself is removed by name
    // below. A journal left by an earlier test would otherwise have recovery undo files of this
    // one.
    for (const auto& e : fs::directory_iterator(base))
      if (e.path().filename() != "data") fs::remove_all(e.path());
    fs::remove_all(updater::STAGE());
    fs::remove(updater::STAGED_MANIFEST());
    fs::remove_all(updater::ASIDE());
    fs::remove(updater::INSTALLED_LIST());
    fs::remove(updater::JOURNAL());
    for (const auto& [p, d] : OLD) write(base / p, d);
    // The running release carries the list of its own files.
    ojson own = ojson::array();
    // Because libstale.so is in this list, an update may treat it as the product's own file and
    // retire it.
    for (const auto& [p, d] : OLD) own.push_back(p);
    write(base / updater::RELEASE_LIST, own.dump());
    // Has the suffix of a set-aside copy but belongs to the user, so no clean-up may touch it.
    write(base / "data" / "keep.old-tarvo", "user file");
    for (const auto& [p, d] : NEW) write(root->path() / "v2" / p, d);
    server->store(root->path() / "v2", "0.3.23", "");
    // Records the newer version in the updater's state, without which start_download refuses. A
    // failed ASSERT here makes gtest skip the test body.
    const auto r = updater::check();
    ASSERT_EQ(r["available"], true);
  }
  // Starts the download and waits for its end state.
  updater::State download() {
    // The wait below relies on this call moving the state off a "ready" or "error" left by an
    // earlier round before it returns. If 20 s pass without an end state, the current one is
    // returned and the caller's own check fails.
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
  // `before` is the length of the request log at an earlier moment, used as the index of the first
  // later request. Manifest requests made since then are not counted, as their URL has another
  // prefix.
  std::size_t fetched_since(std::size_t before) {
    std::size_t n = 0;
    auto all = server->requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (all[i]["url"].get<std::string>().rfind("/updates/files/", 0) == 0) ++n;
    return n;
  }
  void expect_old() {
    for (const auto& [p, d] : OLD) EXPECT_EQ(read(base / p), d) << p;
    // This name is in NEW but not in OLD, so the loop above would not notice it left behind.
    EXPECT_FALSE(fs::exists(base / "relaunch.sh"));
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      // Skips what lies directly in data, where the user's keep.old-tarvo is expected; anywhere
      // else that suffix means a leftover.
      if (e.path().parent_path() == base / "data") continue;
      EXPECT_EQ(e.path().string().find(".old-tarvo"), std::string::npos) << e.path();
    }
  }
};

}  // namespace

TEST_F(Install, OnlyChangedFilesAreFetchedAndStaged) {
  // All current: nothing fetched, "ready" with 0 files.
  for (const auto& [p, d] : NEW) write(base / p, d);
  // Taken after the check in SetUp, so that the manifest request made there lies before the mark.
  auto before = server->requests().size();
  auto s = download();
  EXPECT_EQ(s.state, "ready");
  EXPECT_EQ(s.progress, 100);
  EXPECT_EQ(s.message, "Đã tải xong bản 0.3.23 (0 file)");
  EXPECT_EQ(fetched_since(before), 0u);
  // "files" names what was staged, while "all" names the whole version, unchanged files included.
  // After an installation the latter is what the installed list holds.
  EXPECT_EQ(read(updater::STAGED_MANIFEST()),
            R"({"version": "0.3.23", "files": [], "all": ["lib/one.so", "lib/two.so", "relaunch.sh", "res/three.txt", "tarvo.so"]})");

  // One byte changed at the same size: exactly that file.
  write(base / "lib/one.so", "one-new?");
  before = server->requests().size();
  s = download();
  EXPECT_EQ(s.state, "ready") << s.message;
  EXPECT_EQ(s.message, "Đã tải xong bản 0.3.23 (1 file)");
  EXPECT_EQ(fetched_since(before), 1u);
  EXPECT_EQ(read(updater::STAGE() / "lib/one.so"), "one-new!");
  // The file travels compressed, and the packed form must not stay in the stage, where it could
  // pass for a file of the version.
  EXPECT_FALSE(fs::exists(updater::STAGE() / "lib/one.so.gz"));
}

TEST_F(Install, DamagedOrOversizedDownloadsEndInErrorAndChangeNothing) {
  for (const char* mode : {"corrupt", "bomb"}) {
    server->mode({{"files", mode}});
    auto s = download();
    EXPECT_EQ(s.state, "error") << mode;
    // tarvo.so is current, so lib/one.so is the first file in list order that has to be fetched,
    // and the one the message names.
    EXPECT_EQ(s.message, "Tải bản cập nhật lỗi: File tải về bị hỏng: lib/one.so") << mode;
    EXPECT_LT(s.progress, 100);
    // Nothing bigger than the signed size was written.
    for (const auto& e : fs::recursive_directory_iterator(updater::STAGE()))
      if (e.is_regular_file()) EXPECT_LT(e.file_size(), 1u << 20) << e.path();
    expect_old();
    // A failed download must not be installable: this has to throw before any file is moved, which
    // the second expect_old confirms.
    EXPECT_THROW(updater::apply_and_restart(), updater::UpdateError) << mode;
    expect_old();
  }
  server->mode({{"files", "cut"}});
  auto s = download();
  EXPECT_EQ(s.state, "error");
  // Tests for a prefix only: rfind with position 0 can match nowhere but at the start. The rest of
  // the text depends on how the broken transfer is reported.
  EXPECT_EQ(s.message.rfind("Tải bản cập nhật lỗi: ", 0), 0u);
  expect_old();
}

TEST_F(Install, AppliesRetiresStaleCodeAndRelaunches) {
  // The user's own code files beside the program are none of the update's business.
  write(base / "mine.so", "the user's library");
  write(base / "tool.py", "print('mine')");
  write(base / "scripts" / "helper.pyc", "mine too");
  ASSERT_EQ(download().state, "ready");
  updater::apply_and_restart();
  EXPECT_EQ(read(base / "mine.so"), "the user's library");
  EXPECT_EQ(read(base / "tool.py"), "print('mine')");
  EXPECT_EQ(read(base / "scripts" / "helper.pyc"), "mine too");
  // What is installed now is remembered for the next update.
  EXPECT_EQ(read(updater::INSTALLED_LIST()),
            R"(["lib/one.so", "lib/two.so", "relaunch.sh", "res/three.txt", "tarvo.so"])");
  for (const auto& [p, d] : NEW) EXPECT_EQ(read(base / p), d) << p;
  // Set-aside copies keep their relative path below ASIDE, so files of the same name in different
  // folders do not collide.
  EXPECT_EQ(read(updater::ASIDE() / "lib/one.so"), "one-old");
  EXPECT_FALSE(fs::exists(base / "libstale.so"));
  EXPECT_EQ(read(updater::ASIDE() / "libstale.so"), "stale");
  EXPECT_FALSE(fs::exists(updater::STAGE()));
  // The store's copy was created by write() without execute permission, so the mode has to be set
  // on the way into the program folder, or the restart could not run it.
  EXPECT_EQ(fs::status(base / "relaunch.sh").permissions() & fs::perms::all, fs::perms(0755));
  // The new copy was started with --after-update.
  zrtest::eventually([&] { return fs::exists(base / "data/relaunched"); }, 5s, 50ms);
  EXPECT_EQ(read(base / "data/relaunched"), "--after-update\n");
  // The next start deletes what was set aside, and nothing of the user's.
  updater::cleanup_old(base);
  EXPECT_FALSE(fs::exists(updater::ASIDE()));
  EXPECT_EQ(read(base / "mine.so"), "the user's library");
  // Clean-up goes by the set-aside folder and not by the suffix, so this file stays.
  EXPECT_EQ(read(base / "data/keep.old-tarvo"), "user file");
}

TEST_F(Install, AFailingRenamePutsEveryFileBack) {
  // One failure early and one late, so the undo is tried with few and with many files already
  // moved.
  for (int fail_at : {3, 6}) {
    ASSERT_EQ(download().state, "ready");
    updater::_before_rename = [fail_at](int n) {
      if (n == fail_at) throw std::runtime_error("injected failure");
    };
    try {
      updater::apply_and_restart();
      // ADD_FAILURE records the failure without leaving the test, so the state of the files is
      // still checked below.
      ADD_FAILURE() << "installed despite the failure";
    } catch (const updater::UpdateError& e) {
      // The hook throws a plain runtime_error; the updater puts the files back and passes the same
      // text on as an UpdateError.
      EXPECT_STREQ(e.what(), "injected failure");
    }
    updater::_before_rename = nullptr;
    expect_old();
  }
}

TEST_F(Install, AKillBetweenRenamesLeavesAllOldAfterTheNextStart) {
  // Each round needs the child to die by the signal, so an installation with fewer than seven
  // renames fails the test instead of passing with nothing proved.
  for (int kill_at = 2; kill_at <= 7; ++kill_at) {
    ASSERT_EQ(download().state, "ready");
    // SIGKILL cannot be caught, so no undo runs in the child and recovery has only what is on
    // disk. Forking keeps the parent alive to play the next start.
    const pid_t pid = fork();
    if (pid == 0) {
      updater::_before_rename = [kill_at](int n) {
        if (n == kill_at) ::kill(::getpid(), SIGKILL);
      };
      try {
        updater::apply_and_restart();
      } catch (...) {
      }
      // Leaves without running static destructors or the rest of gtest, which belong to the
      // parent.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_at;
    updater::recover_interrupted();
    expect_old();
    // With the journal gone, a later start finds nothing more to undo.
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
    auto staged = json_text::parse(read(updater::STAGED_MANIFEST()));
    staged["files"].push_back(c.added);
    // The file really is there, so the refusal cannot come from a missing one. For "../evil" it
    // lands beside the stage folder.
    write(updater::STAGE() / c.added, "evil");
    write(updater::STAGED_MANIFEST(), staged.dump());
    try {
      updater::apply_and_restart();
      ADD_FAILURE() << c.name;
    } catch (const updater::UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), "File lạ trong bản đã tải: " + c.added) << c.name;
    }
    expect_old();
    EXPECT_FALSE(fs::exists(base / "extra.so"));
    // "../evil" taken from the program folder root/app would be root/evil, hence the look outside
    // the program folder.
    EXPECT_FALSE(fs::exists(root->path() / "evil"));
  }
}

TEST_F(Install, NothingToDownloadIsRefused) {
  // Takes back what the check in SetUp found; the next SetUp checks again and restores it.
  updater::update_state([](updater::State& s) { s.latest.reset(); });
  try {
    updater::start_download();
    FAIL();
  } catch (const updater::UpdateError& e) {
    EXPECT_STREQ(e.what(), "Chưa có bản mới để tải");
  }
}

TEST_F(Install, OnlyFilesTheProductInstalledAreRetired) {
  // Without any list of what the product installed, nothing at all is retired.
  fs::remove(base / updater::RELEASE_LIST);
  ASSERT_EQ(download().state, "ready");
  // SetUp removed the installed list and the release list was deleted above, so nothing says that
  // libstale.so came with the product. This installation writes a list of its own, which the
  // second update works from.
  updater::apply_and_restart();
  EXPECT_EQ(read(base / "libstale.so"), "stale");
  // The next update retires what this one installed and the one after it no longer lists (the
  // list kept in the data folder), and still nothing of the user's.
  write(base / "lib" / "mine.so", "the user's");
  // Version 0.3.24 lists just tarvo.so and relaunch.sh, so lib/one.so, lib/two.so and
  // res/three.txt drop out together.
  write(root->path() / "v3" / "tarvo.so", std::string(300, 'a'));
  write(root->path() / "v3" / "relaunch.sh", NEW.at("relaunch.sh"));
  server->store(root->path() / "v3", "0.3.24", "");
  ASSERT_EQ(updater::check()["available"], true);
  ASSERT_EQ(download().state, "ready");
  updater::apply_and_restart();
  // The copy holds the bytes of the first update, not "one-old": it was set aside by the second
  // one.
  EXPECT_EQ(read(updater::ASIDE() / "lib/one.so"), "one-new!");
  EXPECT_EQ(read(updater::ASIDE() / "lib/two.so"), "two-new!");
  EXPECT_FALSE(fs::exists(base / "lib/one.so"));
  EXPECT_EQ(read(base / "lib" / "mine.so"), "the user's");
  EXPECT_EQ(read(base / "libstale.so"), "stale");
  EXPECT_EQ(read(base / "res/three.txt"), "three-new!");  // not a code file: stays
}

TEST_F(Install, EntriesNamedLikeTemporariesInstallInEitherOrder) {
  // If the download and the inflated form of lib/a were kept beside it as a.gz and a.tmp, they
  // would overwrite or be overwritten by the real entries of those names. Both orders are tried
  // because the order decides which one loses.
  write(root->path() / "twins" / "lib" / "a", "plain");
  write(root->path() / "twins" / "lib" / "a.gz", "named like a download");
  write(root->path() / "twins" / "lib" / "a.tmp", "named like an inflation");
  write(root->path() / "twins" / "relaunch.sh", NEW.at("relaunch.sh"));
  const auto stored = server->store(root->path() / "twins", "0.3.25", "");
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    // Without this the second round would find the three files current and fetch none of them.
    for (const char* p : {"lib/a", "lib/a.gz", "lib/a.tmp"}) fs::remove(base / p);
    nlohmann::json m = stored["manifest"];
    if (!reversed) std::reverse(m["files"].begin(), m["files"].end());  // a.tmp, a.gz, a
    // The order of the entries is part of the signed text, so the rearranged manifest needs a new
    // signature.
    server->manifest(m, /*sign=*/true);
    ASSERT_EQ(updater::check()["available"], true);
    auto s = download();
    ASSERT_EQ(s.state, "ready") << s.message;
    updater::apply_and_restart();
    EXPECT_EQ(read(base / "lib/a"), "plain");
    EXPECT_EQ(read(base / "lib/a.gz"), "named like a download");
    EXPECT_EQ(read(base / "lib/a.tmp"), "named like an inflation");
  }
}

TEST_F(Install, AVersionMayListTheNamesOfSetAsideCopiesAndOfTheStagedManifest) {
  // Only this file replaces one of OLD; the other three names are new to the program folder.
  write(root->path() / "names" / "lib" / "one.so", "one-new!");
  write(root->path() / "names" / "lib" / "one.so.old-tarvo", "a file of the new version");
  write(root->path() / "names" / "manifest.json", R"({"mine": true})");
  write(root->path() / "names" / "relaunch.sh", NEW.at("relaunch.sh"));
  server->store(root->path() / "names", "0.3.26", "");
  ASSERT_EQ(updater::check()["available"], true);
  // The last step fails: every replaced file comes back from its own set-aside copy.
  auto s = download();
  ASSERT_EQ(s.state, "ready") << s.message;
  updater::_before_rename = [](int n) {
    if (n == 5) throw std::runtime_error("injected failure");
  };
  EXPECT_THROW(updater::apply_and_restart(), updater::UpdateError);
  updater::_before_rename = nullptr;
  // Also shows that the new version's own lib/one.so.old-tarvo was taken out again, since
  // expect_old rejects that suffix outside data.
  expect_old();
  EXPECT_FALSE(fs::exists(base / "manifest.json"));
  // Installed whole, and a start afterwards keeps every installed file.
  s = download();
  ASSERT_EQ(s.state, "ready") << s.message;
  updater::apply_and_restart();
  EXPECT_EQ(read(base / "lib/one.so"), "one-new!");
  EXPECT_EQ(read(base / "lib/one.so.old-tarvo"), "a file of the new version");
  EXPECT_EQ(read(base / "manifest.json"), R"({"mine": true})");
  // The old copy lies in its own folder, so it does not clash with the installed file that bears
  // the suffixed name.
  EXPECT_EQ(read(updater::ASIDE() / "lib/one.so"), "one-old");
  updater::cleanup_old(base);
  EXPECT_EQ(read(base / "lib/one.so.old-tarvo"), "a file of the new version");
  EXPECT_EQ(read(base / "manifest.json"), R"({"mine": true})");
  EXPECT_FALSE(fs::exists(updater::ASIDE()));
}

TEST_F(Install, AnUndoThatFailsHalfWayIsFinishedByTheNextStart) {
  ASSERT_EQ(download().state, "ready");
  // The sixth rename fails; the undo then cannot put lib/one.so back the first time.
  updater::_before_rename = [](int n) {
    if (n == 6) throw std::runtime_error("injected failure");
  };
  // Fails for this one path; lib/two.so must still be put back, so one stuck file may not end the
  // whole undo.
  updater::_before_undo = [](const std::string& path) {
    if (path == "lib/one.so") throw std::runtime_error("still held");
  };
  EXPECT_THROW(updater::apply_and_restart(), updater::UpdateError);
  // Both hooks have to go before recovery runs, or lib/one.so would be held a second time.
  updater::_before_rename = nullptr;
  updater::_before_undo = nullptr;
  // Nothing was lost: the new file still stands, the old copy waits beside it, the journal stays.
  EXPECT_EQ(read(base / "lib/one.so"), "one-new!");
  EXPECT_EQ(read(updater::ASIDE() / "lib/one.so"), "one-old");
  EXPECT_EQ(read(base / "lib/two.so"), "two-old");
  ASSERT_TRUE(fs::exists(updater::JOURNAL()));
  // The start-up clean-up keeps the set-aside copy while the journal says it is needed.
  updater::cleanup_old();
  // Deleting this copy now would lose the last old version of the file, and the undo could not be
  // finished.
  EXPECT_EQ(read(updater::ASIDE() / "lib/one.so"), "one-old");
  // The next start finishes the undo.
  EXPECT_TRUE(updater::recover_interrupted());
  expect_old();
  EXPECT_FALSE(fs::exists(updater::JOURNAL()));
}

TEST_F(Install, TheNewCopyIsTheSameKindOfRun) {
  for (bool server_only : {false, true}) {
    ASSERT_EQ(download().state, "ready");
    // A marker left from the first round would end the wait below at once, with the wrong
    // arguments in it.
    fs::remove(base / "data/relaunched");
    api::set_server_only(server_only);
    updater::apply_and_restart();
    // The flag is global to the process, so it is cleared before any check or later test can run
    // with it set.
    api::set_server_only(false);
    zrtest::eventually([&] { return fs::exists(base / "data/relaunched"); }, std::chrono::milliseconds(5000), std::chrono::milliseconds(50));
    EXPECT_EQ(read(base / "data/relaunched"), server_only ? "--server --after-update\n" : "--after-update\n");
    // Puts the old bytes back, so the second round replaces files again instead of finding the
    // program current.
    for (const auto& [p, d] : OLD) write(base / p, d);
  }
}

TEST_F(Install, NoDownloadStartsWhileAnInstallationRuns) {
  // Sets the flag by hand in place of a running installation, which would be over too soon to
  // catch.
  updater::update_state([](updater::State& s) { s.installing = true; });
  try {
    updater::start_download();
    ADD_FAILURE();
  } catch (const updater::UpdateError& e) {
    EXPECT_STREQ(e.what(), "Đang cài bản cập nhật — đợi cài xong rồi thử lại");
  }
  // SetUp does not reset this flag, so leaving it set would have downloads refused in the tests
  // that follow.
  updater::update_state([](updater::State& s) { s.installing = false; });
  // A refused call must not have moved the state into the first phase of a download.
  EXPECT_NE(updater::state().state, "checking");
}
