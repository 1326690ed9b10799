// Planning of task batches: which prompt goes with which references, the per-task byte budget of
// reference images, and turning plain file paths into reference records.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zrstudio/api/records.h"
#include "zrstudio/characters.h"

namespace zrstudio::api {

// One planned task: its prompt and its own reference list (an array of {"path","role","label"}).
struct PlanEntry {
  std::string prompt;
  ojson refs = ojson::array();
};

// Labels of the roles the planner gives.
inline constexpr const char* MODEL_LABEL = "người mẫu";
inline constexpr const char* ROTATE_LABEL_DEFAULT = "bộ đồ";
inline constexpr const char* REMIX_VIDEO_LABEL = "video tham chiếu";
// How many refused tasks the size refusal lists by name.
inline constexpr std::size_t REF_TOO_BIG_SHOWN = 8;

// A reference record with its members in the order path, role, label.
ojson task_ref(const std::string& path, const std::string& role, const std::string& label);

// The task plan of a creation request. `prompts` are already stripped and non-empty; `chars`
// are the saved characters. Reads nothing from disk.
std::vector<PlanEntry> plan_tasks(const CreateIn& c, const std::vector<std::string>& prompts,
                                  const std::vector<characters::Character>& chars);

// One task to be judged by the size check.
struct SizeItem {
  std::string label;
  std::string prompt;
  ojson refs = ojson::array();
};

// The refusal detail for the given items, or null when every task fits its budget.
ojson ref_too_big(const std::vector<SizeItem>& items);
// Throws HttpRefusal(400, <ref_too_big detail>) when any task is over its budget.
void check_ref_size(const std::vector<SizeItem>& items);

// One record per path that names an existing regular file, in order: role "video" for a video
// name, else "ref"; empty label. Other paths are dropped silently.
ojson _path_refs(const std::vector<std::string>& paths);

// The stored text of a reference list: ", " and ": " separators, non-ASCII as raw UTF-8.
std::string refs_text(const ojson& refs);

}  // namespace zrstudio::api
