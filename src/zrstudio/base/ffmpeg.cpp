/*
 * Finds an ffmpeg binary and turns the text ffmpeg prints about a media file into a ProbeInfo.
 * probe() runs the binary its caller names and hands the standard error text to parse_listing(),
 * where separate scanners look for the length, the frame size and the frame rate, so one missing
 * value does not spoil the others. The shared state is the pair of application folders, kept
 * behind a mutex; set_app_folders() must run before ffmpeg_path() for them to be searched.
 */
#include "zrstudio/base/ffmpeg.h"

#include "zrstudio/base/process.h"
#include "zrstudio/base/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace zrstudio::ffmpeg {

namespace fs = std::filesystem;

namespace {

// ---- lookup ----------------------------------------------------------------------

std::mutex& folders_mu() {
  // Allocated once and never destroyed, so a thread still running while the program's statics are
  // torn down finds a live mutex. The same holds for the folders below.
  static auto* m = new std::mutex;
  return *m;
}
// Read or changed only with folders_mu() held; app_folders() therefore hands out a copy, not a
// reference.
std::optional<std::pair<std::string, std::string>>& folders_override() {
  static auto* v = new std::optional<std::pair<std::string, std::string>>;
  return *v;
}

// stat() follows links, so a link to an ffmpeg binary counts, while a folder of that name does
// not.
bool is_regular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- listing scanner (no regular expressions on outside text) ---------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text as a real number, or nothing ("." or "1.2.3" are not numbers).
std::optional<double> to_real(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view into the listing is not.
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The number must reach the end of the text: "1.2.3" stops after "1.2" and is refused. Values
  // out of range or not finite are refused as well.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Length of the run of digits starting at i; 0 when there is none or i is at the end of the text.
std::size_t digit_run(std::string_view s, std::size_t i) {
  std::size_t j = i;
  while (j < s.size() && is_digit(s[j])) ++j;
  return j - i;
}

bool is_num_char(char c) { return is_digit(c) || c == '.'; }

// "Duration: H:M:S.ss" — the first place where the whole pattern fits.
std::optional<double> scan_duration(std::string_view t) {
  const std::string_view key = "Duration: ";
  for (std::size_t at = t.find(key); at != std::string_view::npos; at = t.find(key, at + 1)) {
    std::size_t i = at + key.size();
    std::size_t n1 = digit_run(t, i);
    // "Duration: N/A" has no digits here, so the search goes on to the next "Duration: ".
    if (n1 == 0 || i + n1 >= t.size() || t[i + n1] != ':') continue;
    std::size_t j = i + n1 + 1;
    std::size_t n2 = digit_run(t, j);
    if (n2 == 0 || j + n2 >= t.size() || t[j + n2] != ':') continue;
    std::size_t k = j + n2 + 1;
    std::size_t n3 = 0;
    while (k + n3 < t.size() && is_num_char(t[k + n3])) ++n3;
    if (n3 == 0) continue;
    auto hh = text::ascii_digits_value(t.substr(i, n1));
    auto mm = text::ascii_digits_value(t.substr(j, n2));
    auto ss = to_real(t.substr(k, n3));
    // The first match decides; a value in it that cannot be read leaves the length unknown.
    if (!hh || !mm || !ss) return std::nullopt;
    // "00:01:02.50" gives 0 * 3600 + 1 * 60 + 2.5 = 62.5 seconds.
    return static_cast<double>(*hh) * 3600 + static_cast<double>(*mm) * 60 + *ss;
  }
  return std::nullopt;
}

// On the line of a "Video: " stream, the first ", " followed by WxH (2 to 5 digits each).
std::optional<std::pair<int, int>> scan_size(std::string_view t) {
  const std::string_view key = "Video: ";
  for (std::size_t at = t.find(key); at != std::string_view::npos; at = t.find(key, at + 1)) {
    // The size must stand on the same line as its "Video: ", so that a later stream's text is not
    // taken for it.
    std::size_t eol = t.find('\n', at);
    if (eol == std::string_view::npos) eol = t.size();
    for (std::size_t c = t.find(", ", at + key.size()); c != std::string_view::npos && c < eol;
         c = t.find(", ", c + 1)) {
      std::size_t i = c + 2;
      std::size_t nw = digit_run(t, i);
      // In "Video: h264, yuv420p, 1920x1080, 30 fps" the first ", " is followed by no digit and is
      // skipped; the second gives 1920, an 'x' and 1080.
      if (nw < 2 || nw > 5 || i + nw >= t.size() || t[i + nw] != 'x') continue;
      std::size_t j = i + nw + 1;
      std::size_t nh = digit_run(t, j);
      if (nh < 2) continue;
      if (nh > 5) nh = 5;
      auto w = text::ascii_digits_value(t.substr(i, nw));
      auto h = text::ascii_digits_value(t.substr(j, nh));
      return std::pair<int, int>(static_cast<int>(*w), static_cast<int>(*h));
    }
  }
  return std::nullopt;
}

// The first run of digits and points directly followed by " fps", anywhere in the text.
std::optional<double> scan_fps(std::string_view t) {
  const std::string_view key = " fps";
  for (std::size_t at = t.find(key); at != std::string_view::npos; at = t.find(key, at + 1)) {
    // Walks back from " fps" over the number before it: "29.97 fps" yields "29.97".
    std::size_t b = at;
    while (b > 0 && is_num_char(t[b - 1])) --b;
    if (b == at) continue;
    return to_real(t.substr(b, at - b));  // unreadable ("..") counts as unknown
  }
  return std::nullopt;
}

}  // namespace

// ---- lookup and probe -------------------------------------------------------------

void set_app_folders(std::string base, std::string res) {
  std::lock_guard lk(folders_mu());
  folders_override() = std::pair(std::move(base), std::move(res));
}

std::pair<std::string, std::string> app_folders() {
  std::lock_guard lk(folders_mu());
  if (folders_override()) return *folders_override();
  return {"", ""};
}

// The order of the candidates is the order of preference: the program's own folders win over PATH,
// and PATH over the fixed locations. An exception on the way, such as a failed allocation, ends as
// "not found".
std::optional<std::string> ffmpeg_path() {
  try {
    auto [base, res] = app_folders();
    std::vector<std::string> cands;
    if (!base.empty()) cands.push_back((fs::path(base) / "bin" / "ffmpeg").string());
    if (!res.empty()) cands.push_back((fs::path(res) / "bin" / "ffmpeg").string());
    if (auto w = process::which("ffmpeg")) cands.push_back(*w);
    cands.push_back("C:\\FFMPEG\\bin\\ffmpeg.exe");
    cands.push_back("/opt/homebrew/bin/ffmpeg");
    cands.push_back("/usr/local/bin/ffmpeg");
    for (auto& c : cands)
      if (is_regular(c)) return c;
  } catch (...) {
  }
  return std::nullopt;
}

ProbeInfo parse_listing(std::string_view t) {
  ProbeInfo p;
  p.audio = t.find(" Audio: ") != std::string_view::npos;
  if (auto d = scan_duration(t)) p.dur = *d;
  if (auto s = scan_size(t)) {
    p.w = s->first;
    p.h = s->second;
  }
  p.fps = scan_fps(t);
  return p;
}

ProbeInfo probe(const std::string& ff, const std::string& path, process::Cancel* cancel) {
  process::Options o;
  // No output file is named, so ffmpeg prints the listing and exits with an error; the exit status
  // tells nothing and is not looked at. The protocol whitelist keeps a playlist given as input
  // from making ffmpeg open network addresses.
  auto r = process::run({ff, "-hide_banner", "-protocol_whitelist", "file,pipe", "-i", path}, o, cancel);
  return parse_listing(text::repair_utf8(r.err));
}

}  // namespace zrstudio::ffmpeg
