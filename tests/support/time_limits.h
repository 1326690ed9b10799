// The limits of tests' waits. A test waits for an event (a window gone, a port closed, a line in
// a log) and gives up after a limit; limits are written for an optimised build on an idle
// machine and stretched here for slower runs: the sanitizer build, a busy machine with few
// cores. The program's own limits are never stretched.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zrtest {

// How much slower than an optimised build on an idle machine this run may be:
// ZR_TEST_TIME_FACTOR from the environment (scripts/test.sh sets it), otherwise 5 in a sanitizer
// build and 1 in any other.
inline double time_factor() {
  static const double factor = [] {
    if (const char* v = std::getenv("ZR_TEST_TIME_FACTOR")) {
      char* end = nullptr;
      double f = std::strtod(v, &end);
      if (end != v && f >= 1) return f;
    }
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    return 5.0;
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
    return 5.0;
#endif
    return 1.0;
  }();
  return factor;
}

// A wait's limit for this run: `d` (the limit on an idle machine) times time_factor().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * time_factor()));
}

// Asks `done` every `step` until it answers true or scaled(limit) has passed; its last answer.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return static_cast<bool>(done());
    std::this_thread::sleep_for(step);
  }
}

}  // namespace zrtest
