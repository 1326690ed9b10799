// zr-test-guard, which every test runs under: a test program that aborts while processes it
// started still run (one of them in a session of its own, as the account browsers are) must not
// leave them behind holding the output pipe, and its own ending must be reported as it was.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "zrstudio/base/process.h"
#include "test_util.h"

namespace pr = zrstudio::process;
using namespace std::chrono_literals;

namespace {

using zrtest::gone_within;

std::string guard() { return std::string(ZR_TEST_BIN_DIR) + "/zr-test-guard"; }

}  // namespace

TEST(TestGuard, EndsWhatAnAbortedTestLeftAndReportsTheAbort) {
  pr::Options o;
  o.timeout = 30s;
  // The "test" starts one child of its own and one in a session of its own whose parent is
  // gone at once, prints their pids, and aborts.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = pr::run({guard(), "sh", "-c",
                    "sleep 60 & echo $!; f=$(mktemp); (setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$f\" &); "
                    "while [ ! -s \"$f\" ]; do sleep 0.05; done; cat \"$f\"; rm -f \"$f\"; kill -ABRT $$"},
                   o);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the output pipe stayed open";
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, -SIGABRT) << r.err;
  std::istringstream in(r.out);
  pid_t own = -1, detached = -1;
  in >> own >> detached;
  ASSERT_GT(own, 0) << r.out;
  ASSERT_GT(detached, 0) << r.out;
  EXPECT_TRUE(gone_within(own, 5s));
  EXPECT_TRUE(gone_within(detached, 5s));
  EXPECT_NE(r.err.find("sleep 60"), std::string::npos) << r.err;
}

TEST(TestGuard, PassesOnTheTestsExitCode) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 1", 1}, Case{"exit 3", 3}, Case{"kill -KILL $$", -SIGKILL}}) {
    auto r = pr::run({guard(), "sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.code) << c.script;
  }
  auto missing = pr::run({guard(), "/nonexistent/zr-no-such-test"});
  EXPECT_EQ(missing.exit_code, 127);
}
