// Small helpers shared by tests: whole-file reads (also of /proc files), the processes whose
// command line names a test's folder, waiting for a process to end, Base64 and SHA-256 in hex,
// the width of a saved PNG.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "time_limits.h"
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

// Kills (SIGKILL) every process whose command line contains `needle` (browsers a test left
// running in its folder), a few rounds while new ones still appear.
inline void kill_processes_with(const std::string& needle) {
  for (int round = 0; round < 3; ++round) {
    auto pids = pids_with(needle);
    if (pids.empty()) break;
    for (int pid : pids) ::kill(pid, SIGKILL);
    ::usleep(200000);
  }
}

// True once the process is gone (or a zombie), polling for at most `d` (scaled for the run).
inline bool gone_within(pid_t pid, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + scaled(d);
  while (std::chrono::steady_clock::now() < until) {
    if (!zrstudio::process::alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !zrstudio::process::alive(pid);
}

inline std::string b64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n);
  return out;
}

inline std::string unb64(const std::string& s) {
  std::string out(s.size(), '\0');
  std::size_t n = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &n, nullptr,
                    sodium_base64_VARIANT_ORIGINAL);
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

// Width of a saved PNG, from its header (0 when the file is not a PNG): tells results apart.
inline unsigned png_width(const std::filesystem::path& p) {
  const std::string b = slurp(p);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return 0;
  unsigned w = 0;
  for (int i = 16; i < 20; ++i) w = (w << 8) | static_cast<unsigned char>(b[i]);
  return w;
}

// A real MP4 test clip of `seconds` (picture and sound) made with ffmpeg; false when ffmpeg
// failed (its error text in *err when given).
inline bool make_clip(const std::filesystem::path& p, double seconds, int w = 160, int h = 90,
                      std::string* err = nullptr) {
  std::filesystem::create_directories(p.parent_path());
  auto r = zrstudio::process::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                       ":rate=25:duration=" + std::to_string(seconds),
                                   "-f", "lavfi", "-i", "sine=duration=" + std::to_string(seconds), "-shortest",
                                   "-pix_fmt", "yuv420p", p.string()});
  if (err) *err = r.err;
  return r.exit_code == 0;
}

}  // namespace zrtest
