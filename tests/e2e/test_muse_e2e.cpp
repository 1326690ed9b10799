// The Muse client with real Chromium (the test "chrome" shim on PATH) against the loopback Muse
// stand-in: readiness and sign-in detection, a prompt with references, result download (saved
// whole by the browser, or read in slices when that fails), the one reload-and-resend after a
// broken link, cancel at the time limit and the quota visit. The VPN stays off (no VPN for the
// accounts).
#include "muse_browser_env.h"
#include "test_util.h"
#include "zrstudio/engine/muse.h"

#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/bundle.h"
#include "zrstudio/engine/chrome.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace muse = zrstudio::engine::muse;
namespace chrome = zrstudio::engine::chrome;
using muse::Json;
using muse::MuseClient;
using muse::TaskRef;
using namespace std::chrono_literals;

namespace {

using zrtest::slurp;
using zrtest::sha256_hex;




asio::awaitable<void> sleep_s(double s) {
  co_await zrstudio::async::sleep_for(std::chrono::milliseconds(static_cast<int>(s * 1000)));
}

class MuseE2E : public ::testing::Test {
 protected:
  static inline zrtest::MuseStandin* standin = nullptr;
  std::unique_ptr<zrtest::MuseBrowserEnv> env;
  fs::path tmp;
  std::vector<std::string> logs;
  // One loop for the whole test: the clients' DevTools sessions live on it between steps.
  asio::io_context ctx;
  std::vector<std::unique_ptr<MuseClient>> clients;

  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 150s) {
    auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
      if (ctx.stopped()) ctx.restart();
      ctx.run_one_for(100ms);
    }
    if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("test coroutine did not finish");
    return fut.get();
  }

  static void SetUpTestSuite() { standin = new zrtest::MuseStandin(); }
  static void TearDownTestSuite() {
    delete standin;
    standin = nullptr;
  }

  void SetUp() override {
    env = std::make_unique<zrtest::MuseBrowserEnv>(*standin, "zr_muse_e2e");
    tmp = env->dir();
  }

  void TearDown() override {
    for (auto& c : clients) {
      try {
        run(c->close(), 20s);
      } catch (...) {
      }
    }
    clients.clear();
    env.reset();
  }

  MuseClient* client(const std::string& account) {
    clients.push_back(std::make_unique<MuseClient>(account, [this](const std::string& l) { logs.push_back(l); }));
    clients.back()->page_helper = [] { return zrstudio::bundle::engine_file("page_helper.js").value(); };
    return clients.back().get();
  }

  // Opens the account's browser on the Muse page and signs its profile in there.
  asio::awaitable<void> sign_in(MuseClient& c, const std::string& account) {
    return zrtest::sign_in_browser(c, *standin, account);
  }

  // Signs the account in, sends one prompt and waits for its results; `thread` gets the
  // conversation's id.
  std::vector<Json> one_result(MuseClient& c, const std::string& account, const std::string& kind,
                               const std::string& prompt, const std::string& ratio, std::string& thread) {
    return run([&]() -> asio::awaitable<std::vector<Json>> {
      co_await sign_in(c, account);
      co_await c.ensure_ready();
      thread = co_await c.submit(kind, prompt, ratio, {});
      co_return co_await c.wait_result(thread, kind, 60);
    }());
  }

  fs::path png(const std::string& name, int seed) {
    // Small distinct files; their bytes only need to arrive unchanged.
    std::string data = "\x89PNG\r\n\x1a\n" + std::string(1000 + seed, static_cast<char>('a' + seed));
    std::ofstream(tmp / name, std::ios::binary) << data;
    return tmp / name;
  }
};

TEST_F(MuseE2E, SignedInProfileBecomesReadyAndAPromptArrivesWithItsReferences) {
  auto c = client("ready1");
  const std::string acc = "ready1";
  auto a = png("một.png", 1), b = png("hai.png", 2), d = png("ba.png", 3);
  auto t0 = std::chrono::steady_clock::now();
  std::string thread = run([&]() -> asio::awaitable<std::string> {
    co_await sign_in(*c, acc);
    Json st = co_await c->ensure_ready();
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["hasChat"], true);
    std::vector<TaskRef> refs;
    for (const auto& f : {a, b, d}) refs.push_back(TaskRef{f.string(), "ref", ""});
    co_return co_await c->submit("image", "  Con mèo đội mũ  \n", "9:16", std::move(refs));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  auto msgs = standin->journal("message");
  ASSERT_FALSE(msgs.empty());
  const Json& m = msgs.back();
  EXPECT_EQ(m["account"], acc);
  EXPECT_EQ(m["thread"], thread);
  EXPECT_EQ(m["text"], "[Tạo ảnh · tỷ lệ 9:16 dọc]\nCon mèo đội mũ");
  ASSERT_EQ(m["attachments"].size(), 3u);
  const fs::path files[] = {a, b, d};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m["attachments"][i]["name"], files[i].filename().string());
    EXPECT_EQ(m["attachments"][i]["type"], "image/png");
    EXPECT_EQ(m["attachments"][i]["sha256"], sha256_hex(slurp(files[i])));
  }
  // The default outcome of an image prompt is one image.
  auto got = run(c->wait_result(thread, "image", 60));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "image");
}

TEST_F(MuseE2E, UnsignedProfileIsReportedWithinSeconds) {
  auto c = client("nobody");
  auto t0 = std::chrono::steady_clock::now();
  std::string err;
  try {
    run(c->ensure_ready());
  } catch (const muse::NotLoggedIn& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "Tài khoản chưa đăng nhập Muse");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(MuseE2E, ExpiredSessionIsReported) {
  auto c = client("expired1");
  standin->set_account("expired1", {{"expired", true}});
  std::string err;
  try {
    run([&]() -> asio::awaitable<void> {
      co_await sign_in(*c, "expired1");
      co_await c->ensure_ready();
    }());
  } catch (const muse::NotLoggedIn& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "Phiên đăng nhập Muse đã hết");
}

TEST_F(MuseE2E, SleepingMachineWakesAndThePageBecomesReady) {
  auto c = client("sleepy1");
  Json st = run([&]() -> asio::awaitable<Json> {
    co_await sign_in(*c, "sleepy1");
    standin->set_account("sleepy1", {{"sleep", 8}});
    co_return co_await c->ensure_ready();
  }());
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["hasChat"], true);
}

// The (start, end) of every file read the stand-in served since its journal was cleared.
std::vector<std::pair<long long, long long>> file_reads(const zrtest::MuseStandin& m) {
  std::vector<std::pair<long long, long long>> out;
  for (const auto& e : m.journal("fileRead")) out.emplace_back(e["start"].get<long long>(), e["end"].get<long long>());
  return out;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

constexpr long long FIVE_MIB = 5 * 1048576;
const std::vector<std::pair<long long, long long>> WHOLE_READ{{0, FIVE_MIB - 1}};
const std::vector<std::pair<long long, long long>> SLICE_READS{
    {0, 2097151}, {2097152, 4194303}, {4194304, FIVE_MIB - 1}};

TEST_F(MuseE2E, FiveMiBResultIsSavedWholeByTheBrowserOrReadInTwoMiBSlices) {
  auto c = client("dl1");
  standin->queue("dl1", Json::array({{{"files", Json::array({{{"kind", "image"}, {"width", 64}, {"height", 64},
                                                               {"bytes", FIVE_MIB}}})}}}));
  std::string thread;
  auto got = one_result(*c, "dl1", "image", "ảnh lớn", "1:1", thread);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["bytes"], FIVE_MIB);
  Json t = standin->thread(thread);
  ASSERT_EQ(t["media"].size(), 1u);
  const std::string digest = t["media"][0]["sha256"].get<std::string>();
  for (bool whole : {true, false}) {
    muse::SAVE_WHOLE = whole;
    standin->clear_journal();
    std::string data = run(c->download(got[0]["path"].get<std::string>()));
    muse::SAVE_WHOLE = true;
    EXPECT_EQ(data.size(), 5u * 1048576) << whole;
    EXPECT_EQ(sha256_hex(data), digest) << whole;
    EXPECT_EQ(file_reads(*standin), whole ? WHOLE_READ : SLICE_READS) << whole;
    EXPECT_EQ(files_in(c->save_dir()), std::vector<std::string>{}) << whole;
  }
}

// Whatever becomes of the browser's save, the bytes come back whole from the slices, nothing of
// the save stays in its folder, and the next download is saved whole again.
TEST_F(MuseE2E, AFailedWholeSaveFallsBackToSlicesAndLeavesNoFile) {
  auto c = client("dl2");
  standin->queue("dl2", Json::array({{{"files", Json::array({{{"kind", "video"}, {"bytes", FIVE_MIB}}})}}}));
  std::string thread;
  auto got = one_result(*c, "dl2", "video", "sóng", "16:9", thread);
  ASSERT_EQ(got.size(), 1u);
  const std::string path = got[0]["path"].get<std::string>();
  const std::string digest = standin->thread(thread)["media"][0]["sha256"].get<std::string>();
  const std::string helper = zrstudio::bundle::engine_file("page_helper.js").value();

  // The DevTools connection lost mid-save (the default waits): the slices go on over a new one.
  standin->set_account("dl2", {{"wholeFiles", "stall"}});
  standin->clear_journal();
  const auto t0 = std::chrono::steady_clock::now();
  auto saving = asio::co_spawn(ctx, c->download(path), asio::use_future);
  for (int i = 0; i < 100 && file_reads(*standin).empty(); ++i) run(sleep_s(0.1));
  run(sleep_s(0.3));
  run(c->session->close());
  while (saving.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() - t0 < 60s)
    ctx.run_one_for(100ms);
  ASSERT_EQ(saving.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(sha256_hex(saving.get()), digest);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(file_reads(*standin), (std::vector<std::pair<long long, long long>>{WHOLE_READ[0], SLICE_READS[0],
                                                                               SLICE_READS[1], SLICE_READS[2]}));
  EXPECT_EQ(files_in(c->save_dir()), std::vector<std::string>{});

  struct Case {
    std::string name;
    std::string spoil;    // the stand-in's whole-file answer
    bool page_saves;      // the page helper offers the save
    bool falls_back;
  } cases[] = {
      {"server error", "error", true, true},
      {"connection cut halfway", "cut", true, true},
      {"stalled transfer", "stall", true, true},
      {"all well again", "", true, false},
      // Last: the page keeps the helper it was given for the rest of its life.
      {"page without the save", "", false, true},
  };
  const double idle = muse::SAVE_IDLE_TIMEOUT;
  muse::SAVE_IDLE_TIMEOUT = 3;
  for (const auto& cs : cases) {
    standin->set_account("dl2", {{"wholeFiles", cs.spoil}});
    if (!cs.page_saves)
      muse::set_helper_provider([helper] { return helper + "\n;delete window.__zr.rawSave;\n"; });
    standin->clear_journal();
    logs.clear();
    std::string data, err;
    try {
      data = run(c->download(path), 60s);
    } catch (const std::exception& e) {
      err = e.what();
    }
    muse::set_helper_provider(nullptr);
    EXPECT_EQ(err, "") << cs.name;
    EXPECT_EQ(sha256_hex(data), digest) << cs.name;
    // The browser may try a failing save more than once before it gives up on it.
    auto reads = file_reads(*standin);
    std::size_t tries = 0;
    while (tries < reads.size() && reads[tries] == WHOLE_READ[0]) ++tries;
    const std::vector<std::pair<long long, long long>> after(reads.begin() + static_cast<long>(tries), reads.end());
    EXPECT_EQ(after, cs.falls_back ? SLICE_READS : decltype(after){}) << cs.name;
    EXPECT_EQ(tries > 0, cs.page_saves) << cs.name;
    const bool logged = std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
      return l.rfind("[Muse] Trình duyệt không lưu được file (", 0) == 0 && l.find(") → tải từng phần") != std::string::npos;
    });
    EXPECT_EQ(logged, cs.falls_back) << cs.name;
    EXPECT_EQ(files_in(c->save_dir()), std::vector<std::string>{}) << cs.name;
  }
  muse::SAVE_IDLE_TIMEOUT = idle;

  standin->set_account("dl2", {{"wholeFiles", ""}});
}

// The browser saves into the program's folder only while a save is in flight; a download that a
// person starts in the account's window meanwhile still reaches their Downloads folder, and
// afterwards the browser's downloads are its own again.
TEST_F(MuseE2E, DownloadsOfSomeoneElseDuringASaveReachTheirFolder) {
  auto c = client("dl3");
  standin->queue("dl3", Json::array({{{"files", Json::array({{{"kind", "video"}, {"bytes", 3 * 1048576}}})}}}));
  std::string thread;
  auto got = one_result(*c, "dl3", "video", "mưa", "16:9", thread);
  ASSERT_EQ(got.size(), 1u);
  auto user_download = [&](const std::string& name) {
    return run(c->session->evaluate("var a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['hello'])); "
                                    "a.download = '" + name + "'; document.body.appendChild(a); a.click(); a.remove(); 1",
                                    10));
  };
  const fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads";
  const double idle = muse::SAVE_IDLE_TIMEOUT;
  muse::SAVE_IDLE_TIMEOUT = 4;
  standin->set_account("dl3", {{"wholeFiles", "stall"}});  // keeps the save in flight for a while
  auto saving = asio::co_spawn(ctx, c->download(got[0]["path"].get<std::string>()), asio::use_future);
  run(sleep_s(1.5));
  user_download("notes.txt");
  run(sleep_s(1));
  EXPECT_EQ(slurp(downloads / "notes.txt"), "hello");
  while (saving.wait_for(0s) != std::future_status::ready) ctx.run_one_for(100ms);
  EXPECT_EQ(saving.get().size(), 3u * 1048576);
  muse::SAVE_IDLE_TIMEOUT = idle;
  standin->set_account("dl3", {{"wholeFiles", ""}});

  // The browser's own way: its default folder, under the name the page gave.
  user_download("later.txt");
  run(sleep_s(1));
  EXPECT_EQ(files_in(c->save_dir()), std::vector<std::string>{});
  EXPECT_EQ(slurp(downloads / "later.txt"), "hello");
}

TEST_F(MuseE2E, BrokenLinkReloadsOnceAndResendsOnce) {
  auto c = client("link1");
  std::string thread = run([&]() -> asio::awaitable<std::string> {
    co_await sign_in(*c, "link1");
    co_await c->ensure_ready();
    standin->set_account("link1", {{"breakLink", true}});
    co_await sleep_s(1.5);  // the page's machine poll learns of it
    standin->clear_journal();
    co_return co_await c->submit("video", "sóng biển", "16:9", {});
  }());
  EXPECT_FALSE(thread.empty());
  auto msgs = standin->journal("message");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["reason"], "send_failed");
  EXPECT_EQ(msgs[1]["ok"], true);
  EXPECT_EQ(msgs[0]["text"], msgs[1]["text"]);
  EXPECT_EQ(standin->journal("pageLoad").size(), 1u);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "[Muse] Muse không nhận tin (send_failed) → làm mới phiên rồi gửi lại"),
            1);
}

TEST_F(MuseE2E, HangingGenerationIsCancelledAtTheTimeLimit) {
  auto c = client("hang1");
  standin->queue("hang1", Json::array({{{"hang", true}}}));
  std::string err;
  std::string thread;
  try {
    run([&]() -> asio::awaitable<void> {
      co_await sign_in(*c, "hang1");
      co_await c->ensure_ready();
      thread = co_await c->submit("video", "chờ mãi", "9:16", {});
      standin->clear_journal();
      co_await c->wait_result(thread, "video", 4);
    }());
  } catch (const muse::GenerationError& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "Quá 4 giây chưa có kết quả");
  auto cancels = standin->journal("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["thread"], thread);
}

TEST_F(MuseE2E, QuotaVisitsTheSubscriptionsPageOnceAndReturns) {
  auto c = client("plan1");
  standin->set_account("plan1", {{"plan", {{"pct", 37}, {"tier", "Pro"}, {"resetsAt", 1800000000}}}});
  std::string thread;
  Json q, q2, path;
  run([&]() -> asio::awaitable<void> {
    co_await sign_in(*c, "plan1");
    co_await c->ensure_ready();
    thread = co_await c->submit("image", "x", "1:1", {});
    co_await c->wait_result(thread, "image", 60);
    Json p = Json::object();
    p["url"] = standin->url("/thread/" + thread);
    co_await c->session->send("Page.navigate", p);
    co_await c->wait_ready();
    standin->clear_journal();
    q = co_await c->quota();
    q2 = co_await c->quota();  // the page keeps the plan: no second visit
    path = co_await c->_js("window.__zr.path()");
  }());
  EXPECT_EQ(q["pct"], 37);
  EXPECT_EQ(q["tier"], "Pro");
  EXPECT_FALSE(q.value("needNav", false));
  EXPECT_EQ(q2["pct"], 37);
  EXPECT_EQ(path, "/thread/" + thread);
  auto navs = standin->journal("navigate");
  ASSERT_EQ(navs.size(), 2u);
  EXPECT_EQ(navs[0]["to"], "/subscriptions");
  EXPECT_EQ(navs[1]["to"], "/thread/" + thread);
  EXPECT_EQ(standin->journal("planRead").size(), 1u);
}

}  // namespace
