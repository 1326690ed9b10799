// Each case runs the set-up in a child process started with standard output and standard error
// closed (as the packaged program runs), so the redirection really happens and this process's own
// streams stay untouched.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "zrstudio/logfile.h"

namespace fs = std::filesystem;
namespace logfile = zrstudio::logfile;

namespace {

fs::path make_temp() {
  std::string tmpl = (fs::temp_directory_path() / "zr-log-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  if (!d) throw std::runtime_error("mkdtemp");
  return fs::path(d);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `body` in a child with fds 1 and 2 closed; returns the child's wait status.
int run_closed(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(1);
    ::close(2);
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

const std::regex BANNER_RE("\n===== \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} mở app =====\n");

}  // namespace

TEST(LogFile, BannerForm) {
  std::string b = logfile::banner();
  EXPECT_TRUE(std::regex_match(b, BANNER_RE)) << b;
}

TEST(LogFile, StartedWithStreamsClosedEverythingGoesToTheFile) {
  fs::path dir = make_temp();
  fs::path file = dir / "data" / "app.log";  // folder made on demand
  int st = run_closed([&] {
    if (!logfile::should_redirect()) ::_exit(4);
    if (!logfile::open(file)) ::_exit(5);
    logfile::rotate_now();
    std::printf("dòng stdout\n");
    std::fprintf(stderr, "dòng stderr\n");
    logfile::logger("zrstudio.kiemtra")->warn("cảnh báo {}", 1);
    logfile::logger("zrstudio.kiemtra")->error("lỗi");
    logfile::logger("zrstudio.kiemtra")->info("không ghi");
    spdlog::warn("mặc định");
    spdlog::info("cũng không ghi");
  });
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  std::string text = slurp(file);
  // The very first start: an empty first line, then the banner.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, BANNER_RE)) << text;
  EXPECT_EQ(m.position(0), 0) << text;
  EXPECT_NE(text.find("dòng stdout\n"), std::string::npos);
  EXPECT_NE(text.find("dòng stderr\n"), std::string::npos);
  const std::regex rec(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} zrstudio\.kiemtra WARNING: cảnh báo 1\n)");
  EXPECT_TRUE(std::regex_search(text, rec)) << text;
  EXPECT_NE(text.find(" zrstudio.kiemtra ERROR: lỗi\n"), std::string::npos);
  EXPECT_NE(text.find(" zrstudio WARNING: mặc định\n"), std::string::npos);
  EXPECT_EQ(text.find("không ghi"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "data" / "app.log.old"));
  fs::remove_all(dir);
}

TEST(LogFile, UncaughtFailureIsWrittenAfterTheBanner) {
  fs::path dir = make_temp();
  fs::path file = dir / "app.log";
  std::ofstream(file) << "lần trước\n";
  int st = run_closed([&] {
    logfile::open(file);
    logfile::rotate_now();
    std::thread([] { throw std::runtime_error("hỏng không ai bắt"); }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(st));
  std::string text = slurp(file);
  EXPECT_EQ(text.rfind("lần trước\n\n===== ", 0), 0u) << text;  // empty line between runs
  auto banner = text.find(" mở app =====\n");
  auto trace = text.find("hỏng không ai bắt");
  ASSERT_NE(trace, std::string::npos) << text;
  EXPECT_LT(banner, trace);
  fs::remove_all(dir);
}

TEST(LogFile, RotationAboveTwoMillionBytesOnly) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (Case c : {Case{2000000, false}, Case{2000001, true}}) {
    fs::path dir = make_temp();
    fs::path file = dir / "app.log";
    fs::path old = dir / "app.log.old";
    std::ofstream(file, std::ios::binary) << std::string(c.size, 'x');
    std::ofstream(old) << "đời cũ hơn\n";  // never a second older generation
    int st = run_closed([&] {
      logfile::open(file);
      bool r = logfile::rotate_now();
      std::printf("sau khi mở\n");
      // A record would move a file already past the limit aside while running (see the flood
      // test below); only the start's own decision is looked at here.
      if (r) logfile::logger("zrstudio.kiemtra")->warn("ghi vào tệp mới");
      std::fflush(stdout);
      ::_exit(r ? 10 : 11);
    });
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.rotated ? 10 : 11) << c.size;
    std::string text = slurp(file);
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_EQ(slurp(old), std::string(c.size, 'x'));
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, BANNER_RE));
      EXPECT_EQ(m.position(0), 0) << text.substr(0, 200);
      EXPECT_NE(text.find("sau khi mở\n"), std::string::npos);
      EXPECT_NE(text.find("WARNING: ghi vào tệp mới"), std::string::npos);
    } else {
      EXPECT_EQ(slurp(old), "đời cũ hơn\n");
      ASSERT_GT(text.size(), c.size);
      EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'x'));
      std::string tail = text.substr(c.size);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(tail, m, BANNER_RE)) << tail;
      EXPECT_EQ(m.position(0), 0);
      EXPECT_NE(tail.find("sau khi mở\n"), std::string::npos);
    }
    fs::remove_all(dir);
  }
}

// A start refused by the single-instance test runs only the first step: the running instance's
// file stays where it is, however large, and only gets the refused start's own lines.
TEST(LogFile, RefusedStartNeverRenamesTheRunningInstancesFile) {
  fs::path dir = make_temp();
  fs::path file = dir / "app.log";
  std::ofstream(file, std::ios::binary) << std::string(2000001, 'y');
  int st = run_closed([&] {
    logfile::open(file);
    std::printf("trước khi thử cổng\n");
    logfile::give_way();
    std::printf("cổng đang bận\n");
  });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_FALSE(fs::exists(dir / "app.log.old"));
  std::string text = slurp(file);
  EXPECT_EQ(text.substr(0, 2000001), std::string(2000001, 'y'));
  // Its lines follow its own banner, in the order written.
  std::string tail = text.substr(2000001);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tail, m, BANNER_RE)) << tail;
  EXPECT_EQ(m.position(0), 0) << tail;
  EXPECT_EQ(tail.substr(m.length(0)), "trước khi thử cổng\ncổng đang bận\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "no file of its own is left";
  fs::remove_all(dir);
}

TEST(LogFile, ARotatingStartsFirstLinesGoToTheNewFile) {
  fs::path dir = make_temp();
  fs::path file = dir / "app.log";
  std::ofstream(file, std::ios::binary) << std::string(2000001, 'z');
  int st = run_closed([&] {
    logfile::open(file);
    std::printf("trước khi xoay\n");
    logfile::logger("zrstudio.kiemtra")->warn("cảnh báo sớm");
    if (!logfile::rotate_now()) ::_exit(6);
    std::printf("sau khi xoay\n");
  });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(slurp(dir / "app.log.old"), std::string(2000001, 'z'));
  std::string text = slurp(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, BANNER_RE)) << text;
  EXPECT_EQ(m.position(0), 0);
  auto early = text.find("trước khi xoay\n"), warn = text.find("WARNING: cảnh báo sớm"), late = text.find("sau khi xoay\n");
  ASSERT_NE(early, std::string::npos) << text;
  EXPECT_LT(early, warn);
  EXPECT_LT(warn, late);
  EXPECT_NE(late, std::string::npos);
  fs::remove_all(dir);
}

TEST(LogFile, AFloodWhileRunningRotatesTheFileInsteadOfFillingTheDisk) {
  fs::path dir = make_temp();
  fs::path file = dir / "app.log";
  int st = run_closed([&] {
    logfile::open(file);
    logfile::rotate_now();
    const std::string line(1000, 'f');
    for (int i = 0; i < 5000; ++i) logfile::logger("zrstudio.kiemtra")->warn("{} {}", i, line);
    logfile::logger("zrstudio.kiemtra")->warn("dòng cuối");
  });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Five million bytes were written; neither file grew much past the limit.
  const auto limit = logfile::ROTATE_LIMIT;
  ASSERT_TRUE(fs::exists(dir / "app.log.old"));
  EXPECT_LE(fs::file_size(dir / "app.log.old"), limit + 2000);
  EXPECT_LE(fs::file_size(file), limit + 2000);
  EXPECT_NE(slurp(file).find("WARNING: dòng cuối\n"), std::string::npos);
  fs::remove_all(dir);
}

TEST(LogFile, DevelopmentRunFromATerminalWritesNoFile) {
  // This test process has its standard streams open and is not the packaged build.
  fs::path dir = make_temp();
  fs::path file = dir / "sub" / "app.log";
  EXPECT_FALSE(logfile::should_redirect());
  EXPECT_FALSE(logfile::open(file));
  EXPECT_FALSE(logfile::rotate_now());
  EXPECT_FALSE(fs::exists(dir / "sub"));
  // Only stdout closed is enough to redirect.
  int st = 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(1);
    ::_exit(logfile::should_redirect() ? 0 : 1);
  }
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  fs::remove_all(dir);
}

TEST(LogFile, UnopenableFileFailsTheStart) {
  fs::path dir = make_temp();
  std::ofstream(dir / "data") << "a file where the folder should be";
  int st = run_closed([&] { logfile::open(dir / "data" / "app.log"); });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);  // the set-up threw
  fs::remove_all(dir);
}
