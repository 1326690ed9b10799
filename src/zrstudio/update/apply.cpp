// Installation of a staged download: set the old files aside, move the new ones in, undo on
// failure, retire stale code files, start the new copy. A journal in the data folder lets the next
// start finish or undo an installation that a crash interrupted.
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "zrstudio/api/hooks.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/text.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/staged.h"
#include "zrstudio/update/updater.h"

namespace zrstudio::updater {

std::function<void(int)> _before_rename;
std::function<void(const std::string&)> _before_undo;

namespace {

constexpr const char* CODE_EXT[] = {".pyd", ".dll", ".so", ".dylib", ".py", ".pyc", ".pdb"};

std::mutex staged_mu;
std::optional<ojson> g_verified;
std::string g_program_name;

fs::path journal_file() { return JOURNAL(); }

// Where the copy of the program folder's `path` is set aside: the same path under ASIDE().
fs::path aside_of(const std::string& path) { return ASIDE() / fs::u8path(path); }

// Where an earlier version set it aside (its journal may still be waiting at start).
fs::path legacy_aside_of(const fs::path& current) {
  fs::path a = current;
  a += OLD_SUFFIX;
  return a;
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void remove_any(const fs::path& p) {
  std::error_code ec;
  if (exists_any(p)) fs::remove_all(p, ec);
}

// A rename that may cross volumes (then a copy and a removal).
void move_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

bool is_code_file(const std::string& name) {
  const std::string low = text::ascii_lower(name);
  for (const char* ext : CODE_EXT) {
    const std::string e(ext);
    if (low.size() >= e.size() && low.compare(low.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

struct Step {
  std::string path;
  bool had_old = false;
  int stage = 0;  // 0 planned, 1 old set aside, 2 new in place
  fs::path aside;  // where the old file goes
};

void write_journal(const std::string& phase, const std::vector<Step>& steps, const ojson& all,
                   const ojson& previous) {
  ojson j = ojson::object();
  j["phase"] = phase;
  // Set-aside copies are in ASIDE(); a journal without this mark was written by an earlier
  // version, which put them beside the files.
  j["aside"] = "data";
  ojson list = ojson::array();
  for (const auto& s : steps) list.push_back({{"path", s.path}, {"had_old", s.had_old}, {"stage", s.stage}});
  j["steps"] = list;
  j["all"] = all;
  j["previous"] = previous;
  files::atomic_write(journal_file(), json_text::spaced(j, true));
}

// Puts the application folder back as it was before the steps, last step first. Every step is
// tried; true when all of them succeeded. Each step can be run again: a step already undone finds
// nothing left to do, so an undo cut short is finished later from the same journal.
bool undo(const std::vector<Step>& steps, const fs::path& base) {
  bool all_done = true;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const fs::path current = base / fs::u8path(it->path);
    const fs::path& aside = it->aside;
    try {
      if (_before_undo) _before_undo(it->path);
      if (it->had_old) {
        // A set-aside file is ours only once the step began; a planned step whose file still
        // stands was never touched.
        if (exists_any(aside) && (it->stage > 0 || !exists_any(current))) {
          // The old copy replaces the new one in one rename: until it succeeds the new file
          // stays, so the folder never lacks the file.
          move_into_place(aside, current);
        }
      } else if (it->stage > 0 || exists_any(current)) {
        // Nothing stood here before this installation.
        remove_any(current);
        if (exists_any(current)) all_done = false;
      }
    } catch (const std::exception&) {
      all_done = false;
    }
  }
  return all_done;
}

// A list of paths read from a file of ours; nothing when it cannot be read.
void add_list(ojson& out, const std::optional<std::string>& text) {
  if (!text) return;
  const ojson v = json_text::try_parse(*text);
  if (!v.is_array()) return;
  for (const auto& p : v)
    if (p.is_string()) out.push_back(p);
}

// Where a listed path lies under `base`, or nothing for a path that names no plain file there
// (absolute, "." or ".." parts, empty parts, the user's data or outputs folders).
std::optional<fs::path> listed_file(const std::string& path, const fs::path& base) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  fs::path rel;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return std::nullopt;
    if (first) {
      const std::string top = text::lower(part);
      if (top == "data" || top == "outputs") return std::nullopt;
      first = false;
    }
    rel /= fs::u8path(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const fs::path p = base / rel;
  if (!files::inside(base, p)) return std::nullopt;  // a linked folder leads elsewhere
  return p;
}

std::vector<std::string> all_paths(const ojson& m) {
  std::vector<std::string> out;
  for (const auto& e : m["files"]) out.push_back(e["path"].get<std::string>());
  return out;
}

}  // namespace

namespace staged {
void remember(const ojson& m) {
  std::lock_guard lk(staged_mu);
  g_verified = m;
}
void forget() {
  std::lock_guard lk(staged_mu);
  g_verified.reset();
}
std::optional<ojson> verified() {
  std::lock_guard lk(staged_mu);
  return g_verified;
}
}  // namespace staged

void _set_program_name(const std::string& file_name) { g_program_name = file_name; }

fs::path JOURNAL() { return paths::DATA() / "update-journal.json"; }
fs::path INSTALLED_LIST() { return paths::DATA() / "installed-files.json"; }

ojson installed_files(const fs::path& base) {
  ojson out = ojson::array();
  add_list(out, files::try_read_file(INSTALLED_LIST()));
  add_list(out, files::try_read_file(base / RELEASE_LIST));
  return out;
}

void retire_stale(const ojson& previous, const ojson& all, const fs::path& base) {
  // Only what the product itself installed may go: the program's folder may be any folder of the
  // user's (a download folder, the home folder), full of files of their own.
  if (!previous.is_array() || previous.empty() || !all.is_array() || all.empty()) return;
  std::set<std::string> keep;
  for (const auto& p : all)
    if (p.is_string()) keep.insert(text::lower(p.get<std::string>()));
  std::set<std::string> done;
  for (const auto& p : previous) {
    if (!p.is_string()) continue;
    const std::string path = p.get<std::string>();
    const std::string low = text::lower(path);
    if (keep.count(low) || !done.insert(low).second) continue;
    auto file = listed_file(path, base);
    if (!file) continue;
    const std::string name = file->filename().string();
    if (!is_code_file(name)) continue;
    std::error_code e2;
    const auto st = fs::symlink_status(*file, e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    const fs::path aside = aside_of(path);
    remove_any(aside);
    try {
      fs::create_directories(aside.parent_path());
      move_into_place(*file, aside);
    } catch (const std::exception&) {
      // A file that cannot move stays; the others still go.
    }
  }
}

void apply_and_restart() {
  const fs::path base = paths::BASE();
  const fs::path stage = STAGE();
  auto verified = staged::verified();
  if (!verified) throw UpdateError("bản đã tải chưa được kiểm tra chữ ký — hãy tải lại");
  // An earlier installation whose undo could not be finished must be finished first: its journal
  // is the only record of what belongs where.
  if (exists_any(journal_file()) && !recover_interrupted(/*keep_stage=*/true))
    throw UpdateError("lần cập nhật trước chưa trả lại được file cũ — hãy mở lại app rồi thử lại");
  ojson staged_m;
  try {
    staged_m = json_text::parse(files::read_file(STAGED_MANIFEST()));
  } catch (const std::exception& e) {
    throw UpdateError(std::string("không đọc được danh sách file đã tải: ") + e.what());
  }
  if (!staged_m.is_object() || !staged_m.contains("files") || !staged_m["files"].is_array())
    throw UpdateError("danh sách file đã tải bị hỏng");

  // Only what the verified manifest lists, with its size and hash, is installed.
  std::map<std::string, const ojson*> listed;
  for (const auto& e : (*verified)["files"]) listed[e["path"].get<std::string>()] = &e;
  std::vector<Step> steps;
  std::set<std::string> seen;
  for (const auto& p : staged_m["files"]) {
    const std::string path = p.is_string() ? p.get<std::string>() : p.dump();
    auto hit = listed.find(path);
    if (!p.is_string() || hit == listed.end() || !seen.insert(path).second)
      throw UpdateError("File lạ trong bản đã tải: " + path);
    check_paths(ojson{{"files", ojson::array({*hit->second})}}, base);
    const fs::path staged_file = stage / fs::u8path(path);
    std::error_code ec;
    if (!fs::is_regular_file(staged_file, ec) ||
        fs::file_size(staged_file, ec) != (*hit->second)["size"].get<std::uint64_t>() ||
        sha256_file(staged_file) != (*hit->second)["sha256"].get<std::string>())
      throw UpdateError("File tải về bị hỏng: " + path);
    steps.push_back({path, exists_any(base / fs::u8path(path)), 0, aside_of(path)});
  }
  ojson all = ojson::array();
  for (const auto& p : all_paths(*verified)) all.push_back(p);
  const ojson previous = installed_files(base);

  write_journal("installing", steps, all, previous);
  int renames = 0;
  try {
    for (auto& s : steps) {
      const fs::path current = base / fs::u8path(s.path);
      const fs::path fresh = stage / fs::u8path(s.path);
      fs::create_directories(current.parent_path());
      if (s.had_old) {
        remove_any(s.aside);
        fs::create_directories(s.aside.parent_path());
        if (_before_rename) _before_rename(++renames);
        move_into_place(current, s.aside);
        s.stage = 1;
        write_journal("installing", steps, all, previous);
      }
      if (_before_rename) _before_rename(++renames);
      move_into_place(fresh, current);
      s.stage = 2;
      fs::permissions(current, fs::perms(0755), fs::perm_options::replace);
      write_journal("installing", steps, all, previous);
    }
  } catch (const std::exception& e) {
    // The journal goes only once every old file is back; otherwise the next start finishes the
    // undo from it (and deletes no set-aside file before that).
    if (undo(steps, base)) {
      std::error_code ec;
      fs::remove(journal_file(), ec);
    } else {
      try {
        write_journal("undoing", steps, all, previous);
      } catch (const std::exception&) {
        // The journal of the last step still says what to undo.
      }
    }
    throw UpdateError(e.what());
  }
  write_journal("installed", steps, all, previous);
  retire_stale(previous, all, base);
  std::error_code ec;
  // What is installed now, for the next update's retiring.
  try {
    files::atomic_write(INSTALLED_LIST(), json_text::spaced(all, true));
  } catch (const std::exception&) {
    // The release's own list still names the files it carries.
  }
  fs::remove_all(stage, ec);
  fs::remove(STAGED_MANIFEST(), ec);
  fs::remove(journal_file(), ec);
  staged::forget();
  update_state([](State& s) {
    s.state = "idle";
    s.progress = 0;
  });

  process::Options po;
  po.cwd = base.string();
  const std::string name = g_program_name.empty() ? "tarvo-video-forvex" : g_program_name;
  // The new copy is the same kind of run as this one: a server-only run never turns into a
  // window run through an update.
  std::vector<std::string> args{(base / name).string()};
  if (api::server_only()) args.push_back("--server");
  args.push_back("--after-update");
  // Another thread's child may hold a copy of a descriptor for a moment between its fork and its
  // exec, which makes starting the file fail as busy; that passes quickly.
  for (int attempt = 0;; ++attempt) {
    try {
      process::spawn_detached(args, po);
      break;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::text_file_busy && attempt < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      throw UpdateError(std::string("không mở được bản mới: ") + e.what());
    } catch (const std::exception& e) {
      throw UpdateError(std::string("không mở được bản mới: ") + e.what());
    }
  }
}

void cleanup_old(const fs::path& base) {
  std::error_code ec;
  fs::remove_all(ASIDE(), ec);  // a locked file waits for the next start
  // An earlier version set its copies aside beside the files it installed, as "<path>.old-tarvo".
  // Only those are removed: a listed path's own copy, when that name is not itself a listed file.
  const ojson listed = installed_files(base);
  std::set<std::string> names;
  for (const auto& p : listed)
    if (p.is_string()) names.insert(text::lower(p.get<std::string>()));
  for (const auto& p : listed) {
    if (!p.is_string()) continue;
    const std::string old = p.get<std::string>() + OLD_SUFFIX;
    if (names.count(text::lower(old))) continue;
    const auto file = listed_file(old, base);
    if (!file) continue;
    std::error_code e2;
    if (fs::is_regular_file(fs::symlink_status(*file, e2))) fs::remove(*file, e2);
  }
}

bool recover_interrupted() { return recover_interrupted(/*keep_stage=*/false); }

bool recover_interrupted(bool keep_stage) {
  try {
    auto text = files::try_read_file(journal_file());
    if (!text) return true;
    const ojson j = json_text::try_parse(*text);
    const fs::path base = paths::BASE();
    if (j.is_object() && j.contains("steps") && j["steps"].is_array()) {
      const bool in_data = j.value("aside", "") == "data";
      std::vector<Step> steps;
      for (const auto& s : j["steps"]) {
        if (!s.is_object()) continue;
        const std::string path = s.value("path", "");
        // A path this program would not install names nothing to undo.
        const auto current = listed_file(path, base);
        if (!current) continue;
        steps.push_back({path, s.value("had_old", false), s.value("stage", 0),
                         in_data ? aside_of(path) : legacy_aside_of(*current)});
      }
      if (j.value("phase", "") == "installed") {
        const ojson all = j.value("all", ojson::array());
        retire_stale(j.value("previous", ojson::array()), all, base);
        try {
          files::atomic_write(INSTALLED_LIST(), json_text::spaced(all, true));
        } catch (const std::exception&) {
        }
      } else if (!undo(steps, base)) {
        return false;  // the journal stays for the next try
      }
    }
    std::error_code ec;
    if (!keep_stage) {
      fs::remove_all(STAGE(), ec);
      fs::remove(STAGED_MANIFEST(), ec);
    }
    fs::remove(journal_file(), ec);
    return !exists_any(journal_file());
  } catch (const std::exception&) {
    // Start-up goes on; the journal stays for the next start.
    return false;
  }
}

}  // namespace zrstudio::updater
