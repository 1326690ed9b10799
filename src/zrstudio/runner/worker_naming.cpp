// The runner's plain functions: where results go and how they are named, video numbering, the
// account quota predicates and an account's proxy.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "zrstudio/base/files.h"
#include "zrstudio/base/text.h"
#include "zrstudio/images/images.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::worker {

namespace fs = std::filesystem;

namespace {

// Decides where a task's result goes and what it is called, then writes it; it also judges account
// quotas and looks up an account's proxy. Project names become ASCII folder names under the output
// root. reserve_video_numbers gives queued video tasks their numbers ahead of time, from both the
// database and a scan of the folder; _save reads that number back and scans the folder itself only
// when there is none. The statistics callback and the record of unreadable folders are shared
// between threads, each behind its own mutex.
std::mutex stats_mu;
// Hands out a reference that outlives any lock, so callers must hold stats_mu for as long as they
// use it.
StatsRecord& stats_slot() {
  static StatsRecord fn;
  return fn;
}

bool is_null(const Row& r, const char* key) { return !r.contains(key) || r[key].is_null(); }

// Non-string values come back as their JSON text, so a numeric 7 gives "7"; NULL and a missing
// column both give "".
std::string text_of(const Row& r, const char* key) {
  if (is_null(r, key)) return "";
  const auto& v = r[key];
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A numeric column as a real number; nothing when NULL, missing or not a number.
std::optional<double> num_of(const Row& r, const char* key) {
  if (is_null(r, key)) return std::nullopt;
  const auto& v = r[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    // std::stod throws for text that starts with no number and for a value out of range; both
    // count as no number.
    try {
      std::size_t pos = 0;
      double d = std::stod(v.get<std::string>(), &pos);
      return d;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which UTF-8 bytes have where
  // char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::mutex folder_fail_mu;
std::map<std::string, std::string> folder_failures;  // project id -> the line last written

}  // namespace

void set_stats_record(StatsRecord fn) {
  std::lock_guard lk(stats_mu);
  stats_slot() = std::move(fn);
}

// The callback is copied under the lock and called after it is released, so a slow one blocks
// nobody and it may itself call set_stats_record without deadlock.
void record_stats(const std::string& kind, std::int64_t n) {
  StatsRecord fn;
  {
    std::lock_guard lk(stats_mu);
    fn = stats_slot();
  }
  if (fn) fn(kind, n);
}

// ---------------------------------------------------------------------------------------
// Output root and names

std::string output_root() {
  std::string stored = db::get_setting("output_dir");
  return stored.empty() ? paths::DEFAULT_OUTPUT().string() : stored;
}

// Accents go by decomposition and dropping the marks; each run of other characters becomes one
// underscore. "Đường phố!" gives "Duong_pho". Names that differ only in accents or punctuation
// share a folder.
std::string slug(const std::string& name) {
  std::string s;
  s.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // "đ" U+0111 = C4 91, "Đ" U+0110 = C4 90: letters without a decomposition.
    if (static_cast<unsigned char>(name[i]) == 0xC4 && i + 1 < name.size() &&
        (static_cast<unsigned char>(name[i + 1]) == 0x91 || static_cast<unsigned char>(name[i + 1]) == 0x90)) {
      s += static_cast<unsigned char>(name[i + 1]) == 0x91 ? 'd' : 'D';
      ++i;
    } else {
      s += name[i];
    }
  }
  std::u32string cps = text::decode(text::nfd(s));
  std::string out;
  bool gap = false;
  for (char32_t c : cps) {
    if (text::is_nonspacing_mark(c)) continue;
    if (text::is_ascii_alnum(c)) {
      // The underscore is written only when another kept character follows, so none can lead,
      // trail or double.
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  return out.empty() ? "du_an" : out;
}

// The cut to n characters comes before the filtering, so the title may end up shorter than n.
std::string prompt_title(const std::string& prompt, std::size_t n) {
  std::string t = text::first_chars(text::strip(text::collapse_space(prompt)), n);
  std::u32string in = text::decode(t), kept;
  for (char32_t c : in) {
    if (c < 0x20) continue;
    // Windows refuses the first nine of these in file names; # and % have a meaning of their own
    // in URLs.
    switch (c) {
      case U'\\': case U'/': case U':': case U'*': case U'?': case U'"':
      case U'<': case U'>': case U'|': case U'#': case U'%':
        continue;
      default:
        break;
    }
    // Dropping a character can bring two spaces together: "a / b" would otherwise keep both around
    // the lost slash.
    if (c == U' ' && !kept.empty() && kept.back() == U' ') continue;
    kept += c;
  }
  // Trimmed after the filtering, which can expose new ends: "wait...?" loses the question mark,
  // then the dots. Windows does not keep trailing dots or spaces.
  std::size_t b = 0, e = kept.size();
  while (b < e && (kept[b] == U' ' || kept[b] == U'.')) ++b;
  while (e > b && (kept[e - 1] == U' ' || kept[e - 1] == U'.')) --e;
  std::string out = text::encode(kept.substr(b, e - b));
  return out.empty() ? "video" : out;
}

// Knows two naming styles: for "12. title" the highest number counts, for "<folder>_001" the
// number of such files. In du_an, the videos "7. a", "du_an_001" and "du_an_002" give max(7, 2) +
// 1 = 8.
std::int64_t next_video_no(const std::string& folder_path) {
  std::int64_t top = 0, old = 0;
  fs::path folder(folder_path);
  std::string prefix = folder.filename().string();
  // A path ending in a slash has an empty filename(), so the folder's name is taken from the
  // parent path.
  if (prefix.empty()) prefix = folder.parent_path().filename().string();
  prefix += "_";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A folder not made yet holds no videos, so numbering starts at 1. Other errors are thrown,
    // because a guess could repeat a number in use.
    if (ec == std::errc::no_such_file_or_directory) return 1;
    throw fs::filesystem_error("cannot list the project folder", folder, ec);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("cannot list the project folder", folder, ec);
    std::string name = it->path().filename().string();
    std::string low = lower_ascii(name);
    bool video = false;
    for (const auto& x : VIDEO_EXT)
      if (low.size() >= x.size() && low.compare(low.size() - x.size(), x.size(), x) == 0) video = true;
    if (!video) continue;
    std::size_t d = 0;
    while (d < name.size() && ascii_digit(name[d])) ++d;
    // The space after the dot is required, so "2024.mp4" is not taken for number 2024. "12-2.
    // title", a further result of one task, does not match either.
    if (d > 0 && d + 1 < name.size() && name[d] == '.' && name[d + 1] == ' ') {
      std::string digits = name.substr(0, d);
      // Leading zeros go first, so that the length tells the size: "0007" becomes "7" and "000"
      // becomes "0".
      std::size_t nz = digits.find_first_not_of('0');
      digits = nz == std::string::npos ? "0" : digits.substr(nz);
      // Keeps std::stoll from overflowing on a long digit run; half the maximum leaves room for
      // the + 1 at the end.
      std::int64_t v = digits.size() > 17 ? INT64_MAX / 2 : std::stoll(digits);
      top = std::max(top, v);
      continue;
    }
    if (name.rfind(prefix, 0) == 0) {
      std::size_t k = prefix.size(), m = 0;
      while (k + m < name.size() && ascii_digit(name[k + m])) ++m;
      // Three digits is the least that _save pads a sequence number to in names of this style.
      if (m >= 3) ++old;
    }
  }
  return std::max(top, old) + 1;
}

void reserve_video_numbers() {
  // Read beside the writers (every dispatch pass comes here): the store's lock is not held
  // while the queue is looked through.
  std::vector<std::string> order;
  // The map sorts by project id and `order` keeps the query's order; within a project the ids stay
  // in seq order, which is the order they are numbered in.
  std::map<std::string, std::vector<std::string>> by_project;
  db::read(
      "SELECT id, project_id FROM tasks INDEXED BY ix_tasks_unnumbered WHERE status='queued' AND "
      "kind IN ('video','remix') AND origin='muse' AND out_no IS NULL ORDER BY project_id, seq",
      {}, [&](const db::Cells& c) {
        std::string pid(c.text(1));  // a text column: ids are texts
        auto [it, fresh] = by_project.try_emplace(pid);
        if (fresh) order.push_back(pid);
        it->second.push_back(std::string(c.text(0)));
        return true;
      });
  if (order.empty()) return;
  const fs::path root(output_root());
  for (const auto& pid : order) {
    auto p = db::one("SELECT name FROM projects WHERE id=?", {pid});
    std::string folder = p ? slug(text_of(*p, "name")) : slug("du_an");
    // Numbers already given to tasks whose files are not in the folder are seen only here; MAX
    // over no numbers is NULL and counts as 0.
    auto m = db::one("SELECT MAX(out_no) m FROM tasks WHERE project_id=?", {pid});
    std::int64_t top = (m && (*m)["m"].is_number()) ? (*m)["m"].get<std::int64_t>() : 0;
    std::int64_t next = 0;
    try {
      next = next_video_no((root / folder).string());
    } catch (const std::exception& e) {
      // One unreadable project folder must not hold up the numbering of the others; the same
      // failure, seen every second, is written once while it lasts.
      std::string line = "[HỆ THỐNG] Không đọc được thư mục " + folder + ": " + e.what();
      std::lock_guard lk(folder_fail_mu);
      // operator[] makes an empty entry on the first failure, so that one always differs and is
      // logged.
      if (folder_failures[pid] != line) {
        folder_failures[pid] = line;
        db::log(line);
      }
      // The project's tasks keep a NULL out_no, so the next call picks them up again.
      continue;
    }
    {
      std::lock_guard lk(folder_fail_mu);
      // Forgotten on success, so the same failure is logged again if it comes back later.
      folder_failures.erase(pid);
    }
    // next - 1 is the highest number the folder accounts for. With top 5 and next 9, n starts at 8
    // and the first task gets 9.
    std::int64_t n = std::max(top, next - 1);
    for (const auto& id : by_project[pid]) db::update("tasks", id, {{"out_no", ++n}});
  }
}

// "video/mp4; codecs=avc1" gives "mp4" and "image/jpeg" gives "jpeg"; parameters on other types
// bring in characters that are refused, so those end as "bin".
std::string result_ext(const std::string& mime) {
  std::string e;
  if (mime.rfind("image/", 0) != 0 && mime.find("mp4") != std::string::npos) return "mp4";
  auto slash = mime.rfind('/');
  e = slash == std::string::npos ? mime : mime.substr(slash + 1);
  // Only a plain name part may reach a file name: the type comes from the Muse page.
  bool ok = !e.empty() && e.size() <= 16 && e[0] != '.';
  for (char c : e)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-')) ok = false;
  return ok ? e : "bin";
}

// ---------------------------------------------------------------------------------------
// Account predicates

bool weekly_out(const Row& acc, double now) {
  // A `now` of 0 stands for the current time, in seconds since the epoch, the unit quota_reset is
  // compared in.
  double t = now != 0 ? now : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string st = text::lower(text_of(acc, "quota_status"));
  // Compared in upper case; lower-casing both sides is equivalent for ASCII.
  bool out = false;
  if (auto pct = num_of(acc, "quota_pct"); pct && *pct >= 100) out = true;
  for (const char* w : {"exhaust", "insufficient", "exceeded", "block"})
    if (st.find(w) != std::string::npos) out = true;
  if (!out) return false;
  auto reset = num_of(acc, "quota_reset");
  // An account that looks used up counts as available again once its reset time has passed, even
  // if the row still says 100. With no reset time it stays out.
  return !reset || *reset == 0 || *reset > t;
}

// An unknown percentage counts as no top-up left.
bool topup_left(const Row& acc) {
  auto p = num_of(acc, "topup_pct");
  return p && *p < 100;
}

bool on_topup(const Row& acc, double now) {
  // The setting is looked up only for an account that is out and has top-up left; any value but
  // "0" leaves top-up on.
  return weekly_out(acc, now) && topup_left(acc) && db::get_setting("use_topup") != "0";
}

bool video_when_out() { return db::get_setting("video_when_out") != "0"; }

bool quota_exhausted(const Row& acc, double now) { return weekly_out(acc, now) && !on_topup(acc, now); }

// Same answer as the overload above when `use_topup` matches the setting, without a settings
// lookup, which suits a pass over many accounts.
bool quota_exhausted(const Row& acc, double now, bool use_topup) {
  return weekly_out(acc, now) && !(use_topup && topup_left(acc));
}

// No proxy id and an id whose row is gone both give nothing, so the caller cannot tell them apart;
// a port that is not a number becomes 0.
std::optional<ProxyRecord> proxy_of(const Row& account) {
  std::string pid = text_of(account, "proxy_id");
  if (pid.empty()) return std::nullopt;
  auto row = db::one("SELECT host, port, username, password FROM proxies WHERE id=?", {pid});
  if (!row) return std::nullopt;
  Row r = db::proxy_row(*row);
  ProxyRecord p;
  p.host = text_of(r, "host");
  p.port = r["port"].is_number() ? r["port"].get<int>() : 0;
  p.username = text_of(r, "username");
  p.password = text_of(r, "password");
  return p;
}

// ---------------------------------------------------------------------------------------
// Result files

namespace {

// The first of the names `stem`.`ext`, `stem`_lan2.`ext`, ... that exists and holds exactly
// `bytes`; the search ends at the first free name, where a new file would have gone.
std::optional<fs::path> same_file(const fs::path& dir, const std::string& stem, const std::string& ext,
                                  std::string_view bytes) {
  for (int attempt = 1;; ++attempt) {
    const fs::path candidate = dir / files::lan_name(stem, ext, attempt);
    std::error_code ec;
    // Links are not followed: one standing at the name counts as taken but never as a match.
    const auto st = fs::symlink_status(candidate, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    // Comparing sizes first spares reading files that cannot match.
    if (!fs::is_regular_file(st) || fs::file_size(candidate, ec) != bytes.size() || ec) continue;
    if (auto held = files::try_read_file(candidate); held && *held == bytes) return candidate;
  }
}

}  // namespace

// Returns the path relative to the output root, as "folder/file". Images are named by the task's
// seq, videos by number and prompt.
std::string Runner::_save(const Row& t, std::int64_t idx, const std::string& data, const std::string& mime,
                          bool resumed) {
  auto p = db::one("SELECT name FROM projects WHERE id=?", {text_of(t, "project_id")});
  const std::string folder = p ? slug(text_of(*p, "name")) : "du_an";
  const fs::path root(output_root());
  // The project's folder is made without following a link out of the output folder.
  const fs::path dir = files::ensure_subdir(root, folder);

  std::int64_t seq = t["seq"].is_number() ? t["seq"].get<std::int64_t>() : 0;
  std::string s = std::to_string(seq);
  if (s.size() < 3 && seq >= 0) s = std::string(3 - s.size(), '0') + s;
  // Sequence 7 in du_an gives "du_an_007", and its second result (idx 1) "du_an_007_2".
  std::string base = folder + "_" + s + (idx > 0 ? "_" + std::to_string(idx + 1) : "");
  const bool is_img = mime.rfind("image/", 0) == 0;

  // The name is chosen and the complete file moved into place in one step (a temporary file,
  // then a rename that never replaces), so two executions never share a name and a crash never
  // leaves a cut file under a result name.
  auto rel_of = [&](const fs::path& full) { return folder + "/" + full.filename().string(); };
  auto write = [&](const std::string& stem, const std::string& ext, std::string_view bytes) {
    // A resumed task may have saved this result before; finding the identical file avoids a second
    // copy.
    if (resumed)
      if (auto own = same_file(dir, stem, ext, bytes)) return rel_of(*own);
    return rel_of(files::write_new_file(dir, stem, ext, bytes));
  };
  if (is_img) {
    std::string png;
    bool encoded = false;
    try {
      png = images::png_of(data);
      encoded = true;
    } catch (...) {
      encoded = false;
    }
    // Data that cannot be turned into PNG is still kept, as received and under the extension of
    // its own type.
    if (encoded) return write(base, "png", png);
    return write(base, result_ext(mime), data);
  }
  std::int64_t no = 0;
  // Read afresh, since `t` may have been loaded before the number was reserved.
  auto r = db::one("SELECT out_no FROM tasks WHERE id=?", {text_of(t, "id")});
  if (!r) throw std::runtime_error("Tác vụ không còn tồn tại");
  if ((*r)["out_no"].is_number()) no = (*r)["out_no"].get<std::int64_t>();
  // Covers tasks that reserve_video_numbers did not number, such as those of another origin.
  if (no == 0) no = next_video_no(dir.string());
  std::string stem = std::to_string(no) + (idx > 0 ? "-" + std::to_string(idx + 1) : "") + ". " +
                     prompt_title(text_of(t, "prompt"));
  return write(stem, result_ext(mime), data);
}

}  // namespace zrstudio::worker
