// What the routes and the features both ask of the runner: the actions on lists of tasks, and
// starting a join of result videos into a project. Refusals are raised as worker::Refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zrstudio/base/refusal.h"

namespace zrstudio::worker {

struct Refused : Refusal {
  using Refusal::Refusal;
};

// SET fragments for resetting tasks before another run: keep the account only on tasks that
// continue a conversation, or forget the conversation too.
inline constexpr std::string_view KEEP_CONT_SQL =
    "account_id=CASE WHEN cont_session IS NULL THEN NULL ELSE account_id END";
inline constexpr std::string_view FRESH_SQL = "account_id=NULL, cont_session=NULL, cont_skip=NULL";

// "run" or "retry" (queued again; `fresh` forgets the conversation), "stop" or "delete" on the
// tasks `ids`. Returns the count of tasks run or stopped, nothing for "delete". Refused for
// another action, and for re-running a single joined video.
std::optional<std::int64_t> task_action(const std::vector<std::string>& ids, std::string_view action,
                                        bool fresh);

// The real path (absolute, links resolved) of the output root. Throws when it cannot be resolved.
std::filesystem::path real_output_root();
// The real path of `root` joined with a path taken from the page, when it lies strictly inside
// `root` (links and ".." resolved; the root itself is not inside). Nothing otherwise.
std::optional<std::filesystem::path> inside_output(const std::filesystem::path& root, const std::string& rel);

struct JoinRequest {
  std::string project_id;
  std::vector<std::string> files;  // result videos, relative to the output root, in join order
  std::string name;                // output name; empty: "ghep_" and the local time
  std::string kind = "video";      // "remix" or anything else for "video"
};
struct JoinStarted {
  std::string job;  // the joiner's job id
  std::string out;  // the output, relative to the output root
};
// Checks the clips, picks the output name in the project's folder, starts the joining job (which
// records the joined video as a finished task of origin "merge") and says which it started.
// Refused (invalid / missing) with the user's text. Safe from any thread.
JoinStarted start_join(const JoinRequest& in);

// The ratio label ("9:16", "16:9", "1:1", "4:3", "3:4") nearest to the frame of the video at
// `path`; "9:16" when the frame size cannot be read.
std::string merge_ratio(const std::string& path);
// The same choice for a known frame size (0 in either means unknown).
std::string nearest_ratio(int w, int h);

}  // namespace zrstudio::worker
