/*
 * Pairs the prompts of a creation request with its references, one entry per task, and weighs the
 * image files of such tasks against a byte budget. plan_tasks picks a planner by mode, then kind,
 * then ref_mode, and may put character references in front of what it built. The size check stands
 * apart: it sums file sizes on disk and yields a refusal detail, which check_ref_size throws as a
 * 400.
 */
#include "zrstudio/api/planning.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "zrstudio/api/media_routes.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/engine/muse.h"

namespace zrstudio::api {

namespace fs = std::filesystem;
namespace muse = engine::muse;

ojson task_ref(const std::string& path, const std::string& role, const std::string& label) {
  ojson r = ojson::object();
  r["path"] = path;
  r["role"] = role;
  r["label"] = label;
  return r;
}

namespace {

ojson plain_refs(const TextList& paths) {
  ojson out = ojson::array();
  for (const auto& p : paths) out.push_back(task_ref(p, "ref", ""));
  return out;
}

// The longer of the two lists sets the task count and the shorter wraps round: 2 prompts with 3
// rotating references give 3 tasks, using prompts 0, 1, 0 and references 0, 1, 2.
std::vector<PlanEntry> plan_model(const CreateIn& c, const std::vector<std::string>& prompts) {
  TextList rotation = c.rotate_refs;
  // The empty entry means no rotating reference; it keeps the modulo below from dividing by zero
  // and is skipped when the references are built.
  if (rotation.empty()) rotation.push_back("");
  const std::size_t n = std::max(prompts.size(), rotation.size());
  const std::string label = text::strip(c.rotate_label.empty() ? std::string(ROTATE_LABEL_DEFAULT) : c.rotate_label);
  std::vector<PlanEntry> plan;
  plan.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlanEntry e;
    e.prompt = prompts[i % prompts.size()];
    for (const auto& m : c.model_refs) e.refs.push_back(task_ref(m, "model", MODEL_LABEL));
    const std::string& rot = rotation[i % rotation.size()];
    if (!rot.empty()) e.refs.push_back(task_ref(rot, "rotate", label));
    plan.push_back(std::move(e));
  }
  return plan;
}

std::vector<PlanEntry> plan_remix(const CreateIn& c, const std::vector<std::string>& prompts) {
  TextList videos;
  for (const auto& v : c.videos)
    if (muse::is_video(v)) videos.push_back(v);
  const ojson images = plain_refs(c.refs);
  std::vector<PlanEntry> plan;
  // The creation route refuses a remix batch without a video; an empty list plans nothing here
  // rather than dividing by zero.
  if (videos.empty()) return plan;
  const std::size_t n = std::max(prompts.size(), videos.size());
  for (std::size_t i = 0; i < n; ++i) {
    PlanEntry e;
    e.prompt = prompts[i % prompts.size()];
    e.refs.push_back(task_ref(videos[i % videos.size()], "video", REMIX_VIDEO_LABEL));
    for (const auto& r : images) e.refs.push_back(r);
    plan.push_back(std::move(e));
  }
  return plan;
}

std::vector<PlanEntry> plan_shared(const CreateIn& c, const std::vector<std::string>& prompts) {
  std::vector<PlanEntry> plan;
  for (const auto& p : prompts) plan.push_back(PlanEntry{p, plain_refs(c.refs)});
  return plan;
}

std::vector<PlanEntry> plan_pairs(const CreateIn& c, const std::vector<std::string>& prompts) {
  std::int64_t g = c.ref_group == 0 ? 1 : c.ref_group;
  // A group size of at least 1 makes the grouping loop below advance; 0 was turned into 1 above,
  // and 50 becomes 20.
  g = std::clamp<std::int64_t>(g, 1, 20);
  const std::size_t gs = static_cast<std::size_t>(g);
  std::vector<TextList> groups;
  // The last group takes what is left: 5 references in twos give groups of 2, 2 and 1.
  for (std::size_t i = 0; i < c.refs.size(); i += gs)
    groups.emplace_back(c.refs.begin() + static_cast<std::ptrdiff_t>(i),
                        c.refs.begin() + static_cast<std::ptrdiff_t>(std::min(i + gs, c.refs.size())));
  const std::size_t n = std::max(prompts.size(), groups.size());
  std::vector<PlanEntry> plan;
  for (std::size_t i = 0; i < n; ++i) {
    PlanEntry e;
    e.prompt = prompts[i % prompts.size()];
    // Prompts repeat but groups do not: with 3 prompts and 2 groups the third task gets no
    // references.
    if (i < groups.size()) e.refs = plain_refs(groups[i]);
    plan.push_back(std::move(e));
  }
  return plan;
}

}  // namespace

std::vector<PlanEntry> plan_tasks(const CreateIn& c, const std::vector<std::string>& prompts,
                                  const std::vector<characters::Character>& chars) {
  // The planners that take an index modulo prompts.size() would divide by zero on an empty list.
  if (prompts.empty()) return {};
  std::vector<PlanEntry> plan;
  if (c.mode == "model") plan = plan_model(c, prompts);
  else if (c.kind == "remix") plan = plan_remix(c, prompts);
  else if (c.ref_mode == "shared") plan = plan_shared(c, prompts);
  else plan = plan_pairs(c, prompts);
  if (c.use_characters) {
    for (auto& e : plan) {
      ojson refs = characters::refs_for(e.prompt, chars);
      // Keeps the result an array whatever refs_for returned, so the planned references can be
      // appended after those of the characters.
      if (!refs.is_array()) refs = ojson::array();
      for (const auto& r : e.refs) refs.push_back(r);
      e.refs = std::move(refs);
    }
  }
  return plan;
}

namespace {
std::string path_of(const ojson& r) {
  if (r.is_object() && r.contains("path") && r["path"].is_string()) return r["path"].get<std::string>();
  if (r.is_string()) return r.get<std::string>();
  return "";
}
}  // namespace

ojson ref_too_big(const std::vector<SizeItem>& items) {
  ojson refused = ojson::array();
  bool video = false;
  for (const auto& it : items) {
    std::int64_t count = 0;
    std::uintmax_t size = 0;
    bool all_images = true;
    if (it.refs.is_array()) {
      for (const auto& r : it.refs) {
        const std::string p = path_of(r);
        if (muse::is_video(p)) {
          // A video's own bytes are not counted; its presence only moves the task to the other
          // budget.
          all_images = false;
          continue;
        }
        ++count;
        std::error_code ec;
        // A missing or unreadable file is counted but adds no bytes.
        if (fs::is_regular_file(p, ec)) {
          auto s = fs::file_size(p, ec);
          if (!ec) size += s;
        }
      }
    }
    const std::int64_t budget = all_images ? muse::REF_BUDGET : muse::IMG_BUDGET_WITH_VIDEO;
    // A sum exactly equal to the budget still passes.
    if (size > static_cast<std::uintmax_t>(budget)) {
      ojson o = ojson::object();
      o["label"] = it.label;
      o["prompt"] = text::first_chars(it.prompt, 80);
      o["count"] = count;
      o["mb"] = numbers::round_to(static_cast<double>(size) / 1048576.0, 1);
      refused.push_back(std::move(o));
      if (budget != muse::REF_BUDGET) video = true;
    }
  }
  if (refused.empty()) return nullptr;
  // The answer names one limit: the with-video one as soon as a single refused task was held to
  // it.
  const std::int64_t limit_mb = (video ? muse::IMG_BUDGET_WITH_VIDEO : muse::REF_BUDGET) / 1048576;
  ojson shown = ojson::array();
  for (std::size_t i = 0; i < refused.size() && i < REF_TOO_BIG_SHOWN; ++i) shown.push_back(refused[i]);
  // 11 refused tasks list 8 and give more = 3; the message counts all 11.
  const std::size_t more = refused.size() > REF_TOO_BIG_SHOWN ? refused.size() - REF_TOO_BIG_SHOWN : 0;
  ojson d = ojson::object();
  d["code"] = "ref_too_big";
  d["limit_mb"] = limit_mb;
  d["items"] = std::move(shown);
  d["more"] = static_cast<std::int64_t>(more);
  d["video"] = video;
  d["message"] = "Ảnh tham chiếu quá nặng: " + std::to_string(refused.size()) + " prompt vượt " +
                 std::to_string(limit_mb) + " MB, hãy bỏ bớt ảnh";
  return d;
}

void check_ref_size(const std::vector<SizeItem>& items) {
  ojson d = ref_too_big(items);
  if (!d.is_null()) throw HttpRefusal(400, std::move(d));
}

ojson _path_refs(const std::vector<std::string>& paths) {
  ojson out = ojson::array();
  for (const auto& given : paths) {
    // Links are resolved before the file check, so the record holds the path chosen_path gives
    // back.
    const std::string p = chosen_path(given);
    std::error_code ec;
    if (p.empty() || !fs::is_regular_file(p, ec)) continue;
    out.push_back(task_ref(p, muse::is_video(p) ? "video" : "ref", ""));
  }
  return out;
}

std::string refs_text(const ojson& refs) { return json_text::spaced(refs, false); }

}  // namespace zrstudio::api
