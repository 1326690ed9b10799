// Small helpers shared by tests: whole-file reads (also of /proc files), the processes whose
// command line names a test's folder, Base64 and SHA-256 in hex.
#pragma once

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zrstudio/base/process.h"

namespace zrtest {

// Reads a whole file; "" when it cannot be opened. Works for /proc files, whose size reads as 0.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every live process (this one excepted) whose command line contains `needle`.
inline std::vector<int> pids_with(const std::string& needle) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    std::string raw = slurp(std::string("/proc/") + e->d_name + "/cmdline");
    if (raw.find(needle) != std::string::npos && zrstudio::process::alive(pid)) out.push_back(pid);
  }
  closedir(d);
  return out;
}

inline std::string b64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n);
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace zrtest
