/*
 * Checks the folder layout counted from a base folder, the reading of the port text, the
 * process-wide values and the program's own folder, all on real temporary folders. compute can be
 * called repeatedly with different bases, so most tests use it directly. The process-wide values
 * are fixed once read, so their tests fork a child that sets the environment, calls init_for_tests
 * before the first read and reports through its exit code. The link test goes further and starts
 * this test program again through a symlink.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "zrstudio/paths.h"

namespace fs = std::filesystem;
namespace paths = zrstudio::paths;

namespace {

fs::path make_temp() {
  // mkdtemp creates the folder and writes its name over the six X's, so it needs a writable
  // buffer. The caller removes the folder.
  std::string tmpl = (fs::temp_directory_path() / "zr-paths-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  if (!d) throw std::runtime_error("mkdtemp");
  return fs::path(d);
}

}  // namespace

TEST(Paths, ComputeCountsEverythingFromTheBaseFolder) {
  fs::path base = make_temp();
  paths::Paths p = paths::compute(base / "", std::nullopt);  // a trailing "/" is harmless
  EXPECT_EQ(p.BASE, base);
  EXPECT_EQ(p.RES, base);
  EXPECT_EQ(p.USER_BASE, base);
  EXPECT_EQ(p.DATA, base / "data");
  EXPECT_EQ(p.DB_FILE, base / "data" / "studio.db");
  EXPECT_EQ(p.CHROME_PROFILES, base / "data" / "chrome");
  EXPECT_EQ(p.REFS, base / "data" / "refs");
  EXPECT_EQ(p.CHARACTERS, base / "data" / "characters");
  EXPECT_EQ(p.THUMBS, base / "data" / "thumbs");
  EXPECT_EQ(p.DEFAULT_OUTPUT, base / "outputs");
  EXPECT_EQ(p.STATIC, base / "zrstudio" / "static");
  EXPECT_EQ(p.ICON_ICO, base / "assets" / "app.ico");
  EXPECT_EQ(p.ICON_PNG, base / "assets" / "icon_1024.png");
  // With no port text given, the default port applies.
  EXPECT_EQ(p.PORT, 5680);
  // compute does not just name these folders, it also creates them.
  for (const auto& d : {p.DATA, p.CHROME_PROFILES, p.REFS, p.CHARACTERS, p.THUMBS}) EXPECT_TRUE(fs::is_directory(d)) << d;
  // Never created at start.
  EXPECT_FALSE(fs::exists(p.DEFAULT_OUTPUT));
  EXPECT_FALSE(fs::exists(base / "zrstudio"));
  EXPECT_FALSE(paths::FROZEN);
  EXPECT_FALSE(paths::IS_MAC);
  EXPECT_FALSE(paths::IS_WIN);
  EXPECT_STREQ(paths::APP_NAME, "Tarvo Video Forvex");
  EXPECT_STREQ(paths::VERSION, "0.3.22");
  fs::remove_all(base);
}

TEST(Paths, SecondStartLeavesExistingFoldersAndFilesAlone) {
  fs::path base = make_temp();
  paths::compute(base, std::nullopt);
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before compute runs again.
  std::ofstream(base / "data" / "refs" / "a.png") << "img";
  std::ofstream(base / "data" / "studio.db") << "db";
  paths::compute(base, std::nullopt);
  std::ifstream in(base / "data" / "refs" / "a.png");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "img");
  EXPECT_TRUE(fs::exists(base / "data" / "studio.db"));
  fs::remove_all(base);
}

TEST(Paths, FileInTheWayOfTheDataFolderFailsLoading) {
  fs::path base = make_temp();
  // A plain file already has the name data, so the folder cannot be created, and compute must
  // throw instead of returning paths that cannot be used.
  std::ofstream(base / "data") << "not a folder";
  EXPECT_THROW(paths::compute(base, std::nullopt), fs::filesystem_error);
  fs::remove_all(base);
}

TEST(Paths, PortText) {
  struct Case {
    std::string text;
    // Zero can mark a refusal because port 0 is itself refused; the accepted range is 1 to 65535.
    int port;  // 0 = refused
  };
  const Case cases[] = {
      {"5700", 5700}, {" 5700\n", 5700}, {"+5700", 5700}, {"1", 1},    {"65535", 65535}, {"abc", 0},
      {"", 0},        {"57 00", 0},      {"5700x", 0},    {"0", 0},    {"-1", 0},        {"70000", 0},
      {"65536", 0},   {"99999999999999999999", 0},        {"0x1600", 0}, {"+", 0},
  };
  fs::path base = make_temp();
  for (const auto& c : cases) {
    if (c.port) {
      EXPECT_EQ(paths::parse_port(c.text), c.port) << c.text;
      EXPECT_EQ(paths::compute(base, c.text).PORT, c.port) << c.text;
    } else {
      try {
        paths::parse_port(c.text);
        // ADD_FAILURE does not leave the test, so the remaining cases still run.
        ADD_FAILURE() << "accepted: " << c.text;
      } catch (const std::invalid_argument& e) {
        // The message has to name the variable, so that a user can tell which setting is wrong.
        EXPECT_NE(std::string(e.what()).find("ZR_STUDIO_PORT"), std::string::npos) << e.what();
      }
      EXPECT_THROW(paths::compute(base, c.text), std::invalid_argument) << c.text;
    }
  }
  fs::remove_all(base);
}

// The process-wide values read ZR_STUDIO_PORT; a bad value fails the loading after the folders
// were made. Runs in a child so this process's values stay untouched.
TEST(Paths, BadPortEnvironmentFailsLoadingAfterFoldersExist) {
  // The empty text matters: a variable that is set but empty is refused, not treated as unset.
  for (const char* value : {"abc", "70000", ""}) {
    fs::path base = make_temp();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("ZR_STUDIO_PORT", value, 1);
      // This has to come before the first read of the values; the child reports 7 for the expected
      // exception with the folders in place, 8 for the exception without them, 9 for another
      // exception and 0 for none.
      paths::init_for_tests(base);
      try {
        paths::get();
      } catch (const std::invalid_argument&) {
        ::_exit(fs::is_directory(base / "data" / "thumbs") ? 7 : 8);
      } catch (...) {
        ::_exit(9);
      }
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The exit code only has a meaning if the child exited normally and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 7) << "ZR_STUDIO_PORT=" << value;
    fs::remove_all(base);
  }
}

TEST(Paths, ProcessValuesComeFromTheTestBaseAndStayFixed) {
  fs::path base = make_temp();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("ZR_STUDIO_PORT", "5711", 1);
    paths::init_for_tests(base);
    bool ok = paths::DATA() == base / "data" && paths::PORT() == 5711;
    ::setenv("ZR_STUDIO_PORT", "5999", 1);  // read once: later changes have no effect
    // Equal addresses show that DATA() refers to the member of the one shared object, not to a
    // copy.
    ok = ok && paths::PORT() == 5711 && &paths::DATA() == &paths::get().DATA;
    try {
      // Once the values have been read, changing the base must be refused with logic_error, or
      // code that already used the old paths would disagree with later code.
      paths::init_for_tests(base / "other");
      ok = false;
    } catch (const std::logic_error&) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Checks made in the child cannot reach this process's test results, so its exit code carries
  // the verdict.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  fs::remove_all(base);
}

// Helper run in a child process started through a link: prints what the program sees as its folder.
TEST(PathsExe, PrintDir) {
  // An ordinary run leaves the variable unset and skips this test; the command built in the next
  // test sets it.
  if (!::getenv("ZR_TEST_PRINT_EXE_DIR")) GTEST_SKIP() << "helper for StartedThroughALinkCountsFromTheLinkFolder";
  std::printf("EXE_DIR=%s\n", paths::executable_dir().c_str());
}

// A copy (here: a link) of the program in another folder keeps its data beside itself there.
TEST(PathsExe, StartedThroughALinkCountsFromTheLinkFolder) {
  // /proc/self/exe resolves to the real file, so self is the link's target and never the link.
  fs::path self = fs::read_symlink("/proc/self/exe");
  // Started directly, the program's folder is the one that holds the real file.
  EXPECT_EQ(paths::executable_dir(), self.parent_path());
  fs::path dir = make_temp();
  fs::create_symlink(self, dir / "app");
  // Changing to / first keeps the working directory apart from the link's folder, so an answer
  // taken from the working directory would fail.
  std::string cmd = "cd / && ZR_TEST_PRINT_EXE_DIR=1 " + (dir / "app").string() + " --gtest_filter=PathsExe.PrintDir";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
  ::pclose(f);
  // The newline is part of the search so that a longer path starting with the same folder does not
  // match.
  EXPECT_NE(out.find("EXE_DIR=" + dir.string() + "\n"), std::string::npos) << out;
  fs::remove_all(dir);
}
