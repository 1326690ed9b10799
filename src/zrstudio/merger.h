// Video joining: background jobs that bring clips to one format and join them with ffmpeg
// (found and probed through base/ffmpeg.h).
#pragma once

#include "zrstudio/base/ffmpeg.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zrstudio::process {
class Cancel;
}

namespace zrstudio::merger {

// Process-creation flags for every ffmpeg child. Only a Windows build has any (the
// no-console flag); here it is 0 and kept so that callers read the same everywhere.
inline constexpr int CREATE_NO_WINDOW = 0;

// One join job as callers read it (a copy taken under the table's lock).
struct MergeJob {
  std::string id;
  std::string state;  // "running", then "done" or "error"
  int progress = 0;   // 0..95 while re-encoding, 100 when done
  std::string out;
  std::string error;
  int n = 0;
  double started = 0.0;
  std::optional<double> duration;  // on success only
  std::optional<double> ended;
  // Set last of all, once the completion callback has run (or there was none): `state` and
  // `error` are then final. A callback that fails still turns a "done" job into "error" after
  // `ended` is set.
  bool recorded = false;

  // {"id", "state", "progress", "out", "error", "n", "started"[, "duration"][, "ended"]}
  nlohmann::ordered_json to_json() const;
};

// Called once per job, on the job's thread, after it has ended. A throw turns the job
// into "error" with "Lưu kết quả lỗi: " + the exception text; the video stays.
using DoneFn = std::function<void(const MergeJob&)>;

// A job's own temporary folder (converted clips, list, unfinished output) is made beside its
// output under this prefix and six characters of mkdtemp.
inline constexpr const char* TEMP_PREFIX = "tarvo_ghep_";

// Removes the temporary folders that jobs cut short (the program killed, or the machine down)
// left in the project folders of `output_root` (its direct subfolders): only folders whose name
// is TEMP_PREFIX and six letters or digits, never a link. Call it before any job can run (at
// start). Returns how many were removed; never throws.
std::size_t sweep_leftovers(const std::filesystem::path& output_root);

// The error of a job stopped by the program's shut-down.
inline constexpr const char* STOPPED_BY_EXIT = "App tắt khi đang ghép — chưa ghép xong";

// Starts joining `files` (in order) into the MP4 file `out` on a thread of its own and
// returns the job id (10 lower-case hex characters) at once. The record is in JOBS when
// this returns. The output appears at `out` only once complete, and an existing file
// there is never replaced (the job then fails).
// The thread belongs to async::background(): its shut-down ends the job's ffmpeg, and the job
// ends as "error" (STOPPED_BY_EXIT) after removing its folder and calling on_done. Throws (and
// records the job as "error") when no thread can be started, also during the shut-down.
std::string start(const std::vector<std::string>& files, const std::string& out, DoneFn on_done);

// The process-wide job table. Records are added by start() and never removed.
class Jobs {
 public:
  std::optional<MergeJob> get(const std::string& id) const;
  std::vector<MergeJob> all() const;
  std::size_t size() const;
};
extern const Jobs JOBS;

// ---- the commands and their runner (used by the job; public for other ffmpeg users) ----

using Command = std::vector<std::string>;

// Re-encodes one clip into the common format (W x H, fps, stereo 44.1 kHz AAC).
Command norm_cmd(const std::string& ff, const std::string& src, const ffmpeg::ProbeInfo& inf, int W, int H,
                 int fps, const std::string& dst);

// Joins the parts named in list_file without re-encoding.
Command join_cmd(const std::string& ff, const std::string& list_file, const std::string& out);

// The concat list text for parts named by file name only: "file '0000.mp4'\n" ...
std::string list_text(const std::vector<std::string>& part_names);

// The common frame rate for a first clip's fps (24 when unknown or 0, clamped to 12..60,
// rounded half to even).
int common_fps(std::optional<double> fps);

// The job's progress (0..95) at output time t of a clip that starts after done_dur seconds
// of a total length `total`.
int progress_at(double done_dur, double t, double total);

// Seconds from a progress line "out_time_ms=<microseconds>", or nothing for any other line.
std::optional<double> parse_out_time(std::string_view line);

// The last 3 lines, trimmed and joined by blanks, then the last 300 characters.
std::string error_tail(const std::vector<std::string>& lines);

// Runs one command: stdin from /dev/null, both streams drained, progress times handed to
// on_time (when given). Returns (exit status, error tail). Throws std::system_error when
// the program cannot be started. A non-zero status is returned, not thrown (-9 once
// `cancel` was cancelled: the command is killed).
std::pair<int, std::string> run_ff(const Command& cmd,
                                   const std::function<void(double)>& on_time = {},
                                   process::Cancel* cancel = nullptr);

}  // namespace zrstudio::merger
