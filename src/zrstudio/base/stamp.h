// The local date and time in the form result file names carry: "YYYYMMDD_HHMMSS".
#pragma once

#include <ctime>
#include <string>

namespace zrstudio::stamp {

inline std::string local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

}  // namespace zrstudio::stamp
