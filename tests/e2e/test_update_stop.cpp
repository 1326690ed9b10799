// The update download belongs to the program's background group: the shut-down stops a download
// that waits on the update store and joins its thread at once, instead of leaving it to run into
// the exit (here the store answers a file request only after 30 s).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app_harness.h"
#include "testca.h"
#include "update_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/install.h"
#include "zrstudio/update/updater.h"

namespace fs = std::filesystem;
using namespace zrstudio;
using namespace std::chrono_literals;

namespace {

void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace

TEST(UpdateStop, ADownloadWaitingOnTheStoreStopsAndIsJoinedAtTheShutDown) {
  zrtest::TempDir root;
  zrtest::UpdateStandin server(ZR_UPDATE_TEST_KEY);
  const fs::path base = root.path() / "app";
  fs::create_directories(base);
  paths::init_for_tests(base);
  setenv("TARVO_UPDATE_URL", server.update_url().c_str(), 1);
  const auto key = nlohmann::json::parse(zrtest::read_file(ZR_UPDATE_TEST_KEY));
  update::install({true, key["pub"].get<std::string>()});
  write(base / "lib/one.so", "one-old");
  write(root.path() / "v2" / "lib/one.so", "one-new!");
  server.store(root.path() / "v2", "0.3.23", "");
  ASSERT_EQ(updater::check()["available"], true);

  server.mode({{"files", "slow"}, {"slowMs", 30000}});
  updater::start_download();
  // The file is asked for: the download now waits on the store.
  bool asked = false;
  for (int i = 0; i < 400 && !asked; ++i) {
    for (const auto& r : server.requests())
      if (r["url"].get<std::string>().rfind("/updates/files/", 0) == 0) asked = true;
    if (!asked) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(updater::state().state, "downloading");

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(async::background().stop_and_join(10000ms));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s);
  const auto s = updater::state();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.message, std::string("Tải bản cập nhật lỗi: ") + updater::STOPPED_BY_EXIT);
  EXPECT_FALSE(fs::exists(updater::STAGE() / "lib/one.so"));
  // Nothing new starts once the shut-down has begun.
  EXPECT_THROW(updater::start_download(), async::Background::Refused);
  EXPECT_EQ(updater::state().state, "error");
}
