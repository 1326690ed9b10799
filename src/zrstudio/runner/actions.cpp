/*
 * Turns requests about task rows into database updates and runner calls, and turns a join request
 * into a background job that ends as a finished task row. A join first resolves every clip to a
 * real path under the output root, then claims a free output name, then hands the job a callback
 * owning that claim. The callback frees the name and, on success, inserts the row under the next
 * project number. The claims are process-wide state behind one mutex, since joins may start on any
 * thread.
 */
#include "zrstudio/runner/actions.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/stamp.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/merger.h"
#include "zrstudio/runner/task_seq.h"
#include "zrstudio/runner/worker_internal.h"
#include "zrstudio/runner/worker_output.h"

namespace zrstudio::worker {

namespace fs = std::filesystem;

namespace {

// Output names chosen by joins still running. The job only creates its file when it ends, so two
// joins started close together would otherwise both pick the same free name.
std::mutex g_reserved_mu;
std::map<std::string, uint64_t> g_reserved;  // path -> the reservation holding it
// Raised before use, so the first token is 1 and the default 0 in a Reservation matches no entry.
// Guarded by g_reserved_mu, like the map.
uint64_t g_next_token = 0;

// Holds one name until released (explicitly when the job ends, or when the last copy of the job's
// callback goes away); it only ever frees its own entry.
struct Reservation {
  std::string path;
  uint64_t token = 0;
  // Locks g_reserved_mu itself, so it must not run while the caller holds it. The token makes
  // repeated calls harmless: if token 1 is released and another join claims the same path as token
  // 2, the later destructor call finds 2 and leaves it.
  void release() {
    std::lock_guard lk(g_reserved_mu);
    auto it = g_reserved.find(path);
    if (it != g_reserved.end() && it->second == token) g_reserved.erase(it);
  }
  ~Reservation() { release(); }
};

// The caller must hold g_reserved_mu. The link itself is examined, not its target, so a dangling
// link also occupies the name.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || g_reserved.count(p.string()) > 0;
}

bool ends_mp4(const fs::path& p) {
  std::string low = text::ascii_lower(p.string());
  return low.size() >= 4 && low.compare(low.size() - 4, 4, ".mp4") == 0;
}

}  // namespace

std::optional<std::int64_t> task_action(const std::vector<std::string>& ids, std::string_view action,
                                        bool fresh) {
  const std::string in = "(" + in_marks(ids.size()) + ")";
  const db::Args args(ids.begin(), ids.end());
  if (action == "run" || action == "retry") {
    // Only a lone joined video is refused. In a longer list such rows pass through untouched,
    // because the updates below and in run() are limited to origin 'muse'.
    if (ids.size() == 1 && db::one("SELECT 1 FROM tasks WHERE id IN " + in + " AND origin='merge' LIMIT 1", args))
      throw Refused(Refusal::Reason::invalid, "Video ghép không chạy lại được — chọn lại các video rồi bấm Ghép");
    if (!ids.empty()) {
      db::x("UPDATE tasks SET session_id=NULL, " + std::string(fresh ? FRESH_SQL : KEEP_CONT_SQL) + " WHERE id IN " +
                in + " AND status!='running' AND origin='muse'",
            args);
      // run() skips rows already queued, so these go back to idle first; otherwise their progress
      // and attempts would not be reset and they would be missing from the returned count.
      db::x("UPDATE tasks SET status='idle' WHERE id IN " + in + " AND status='queued' AND origin='muse'", args);
    }
    return runner().run(ids);
  }
  // An empty list stops nothing: stop() treats only an absent list as "everything".
  if (action == "stop") return runner().stop(ids);
  if (action == "delete") {
    // Stopping comes first because it finds queued rows by id and cancels active executions before
    // the rows disappear.
    runner().stop(ids);
    if (!ids.empty()) db::x("DELETE FROM tasks WHERE id IN " + in, args);
    return std::nullopt;
  }
  throw Refused(Refusal::Reason::invalid, "Hành động không hợp lệ");
}

fs::path real_output_root() {
  std::error_code ec;
  fs::path abs = fs::absolute(output_root(), ec);
  if (ec) throw fs::filesystem_error("cannot resolve the output folder", abs, ec);
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) throw fs::filesystem_error("cannot resolve the output folder", abs, ec);
  return real;
}

std::optional<fs::path> inside_output(const fs::path& root, const std::string& rel) {
  // System calls end a path at a NUL, so a name containing one could be checked as one path and
  // opened as another.
  if (rel.empty() || rel.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // An absolute `rel` replaces `root` in this join: "/etc/x" stays "/etc/x". The containment test
  // below therefore has to look at the resolved result.
  fs::path p = fs::weakly_canonical(root / fs::path(rel), ec);
  if (ec) return std::nullopt;
  // A strict child only: the root itself is not a result.
  if (p == root || (!p.has_filename() && p.parent_path() == root)) return std::nullopt;
  if (!files::inside(root, p)) return std::nullopt;
  return p;
}

std::string nearest_ratio(int w, int h) {
  if (w <= 0 || h <= 0) return "9:16";
  static const std::array<std::pair<const char*, double>, 5> table = {{
      {"9:16", 0.5625}, {"16:9", 16.0 / 9.0}, {"1:1", 1.0}, {"4:3", 4.0 / 3.0}, {"3:4", 0.75}}};
  double r = static_cast<double>(w) / static_cast<double>(h);
  const char* best = table[0].first;
  double best_d = std::fabs(table[0].second - r);
  // The smallest plain difference wins: 1000x800 gives 1.25, which is 0.25 from 1:1 and about
  // 0.083 from 4:3, so "4:3". A tie keeps the earlier entry: 672x1024 gives 0.65625, equally far
  // from 9:16 and 3:4, and stays "9:16".
  for (size_t i = 1; i < table.size(); ++i) {
    double d = std::fabs(table[i].second - r);
    if (d < best_d) {
      best_d = d;
      best = table[i].first;
    }
  }
  return best;
}

std::string merge_ratio(const std::string& path) {
  auto ff = ffmpeg::ffmpeg_path();
  if (!ff) return "9:16";
  auto info = ffmpeg::probe(*ff, path);
  return nearest_ratio(info.w.value_or(0), info.h.value_or(0));
}

JoinStarted start_join(const JoinRequest& in) {
  const fs::path root = real_output_root();
  std::vector<std::string> clips;
  // One unusable file refuses the whole join, before any name is claimed. Order and repeats are
  // kept, so the same clip listed twice counts as two.
  for (const auto& f : in.files) {
    auto p = inside_output(root, f);
    std::error_code ec;
    if (!p || !fs::is_regular_file(*p, ec) || !ends_mp4(*p)) throw Refused(Refusal::Reason::invalid, "Không dùng được file: " + f);
    clips.push_back(p->string());
  }
  if (clips.size() < 2) throw Refused(Refusal::Reason::invalid, "Chọn ít nhất 2 video để ghép");
  if (!ffmpeg::ffmpeg_path()) throw Refused(Refusal::Reason::invalid, "Không tìm thấy ffmpeg trên máy");
  auto prow = db::one("SELECT name FROM projects WHERE id=?", {in.project_id});
  if (!prow) throw Refused(Refusal::Reason::missing, "Không có dự án");
  const std::string folder =
      slug((*prow)["name"].is_string() ? (*prow)["name"].get<std::string>() : std::string());
  const std::string base = text::strip(in.name).empty() ? "ghep_" + stamp::local_now() : slug(in.name);

  // Shared, so that copies of the callback hold one claim, which ends with the last of them.
  auto reservation = std::make_shared<Reservation>();
  std::string out;
  {
    // Testing and claiming happen under one lock. With "a.mp4" on disk and "a_2.mp4" claimed by a
    // running join, this one gets "a_3.mp4".
    std::lock_guard lk(g_reserved_mu);
    out = folder + "/" + base + ".mp4";
    for (int n = 2; taken(root / out); ++n) out = folder + "/" + base + "_" + std::to_string(n) + ".mp4";
    reservation->path = (root / out).string();
    reservation->token = ++g_next_token;
    g_reserved[reservation->path] = reservation->token;
  }

  std::vector<std::string> rel_clips;
  for (const auto& c : clips) rel_clips.push_back(fs::path(c).lexically_relative(root).generic_string());

  db::log("Bắt đầu ghép " + std::to_string(clips.size()) + " video…");

  const std::string project_id = in.project_id;
  // Reduced to two fixed words, which is what allows it to be concatenated into the INSERT text
  // below.
  const std::string kind = in.kind == "remix" ? "remix" : "video";
  const std::string first_clip = clips.front();
  auto done = [reservation, project_id, kind, first_clip, rel_clips, out](const merger::MergeJob& job) {
    // The name is free for others again once the job has ended, whatever the outcome.
    reservation->release();
    // After a success the finished file itself keeps the name taken; after a failure without a
    // file, the name can be chosen again.
    if (job.state != "done") {
      db::log("❌ Ghép video lỗi: " + job.error);
      return;
    }
    const size_t n = rel_clips.size();
    std::string prompt = "Ghép " + std::to_string(n) + " video: ";
    for (size_t i = 0; i < n; ++i) {
      if (i) prompt += ", ";
      prompt += fs::path(rel_clips[i]).filename().string();
    }
    const long long d = static_cast<long long>(std::trunc(job.duration.value_or(0.0)));
    // Probed before with_next_seq, so the store's lock is not held while the clip is read. The
    // first clip stands for the whole video.
    const std::string ratio = merge_ratio(first_clip);
    const std::string outputs = json_text::spaced(nlohmann::ordered_json::array({out}), true);
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()) /
                       1e6;
    // Two joins ending together never take the same number.
    with_next_seq(project_id, [&](std::int64_t seq) {
      db::x("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, progress, message, outputs, "
            "origin, created_at, updated_at) VALUES(?,?,?,'" +
                kind + "',?,?,'[]','done',100,?,?,'merge',?,?)",
            {db::new_id(), project_id, seq, prompt, ratio, "Ghép xong · " + std::to_string(d) + " giây", outputs, now,
             now});
    });
    db::log("✅ Đã ghép " + std::to_string(n) + " video → " + out + " (" + std::to_string(d) + " giây)");
  };

  // When the start fails, the callback (and with it the reservation) is dropped at once.
  std::string job = merger::start(clips, (root / out).string(), std::move(done));
  return {job, out};
}

}  // namespace zrstudio::worker
