#include "zrstudio/api/library_routes.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <system_error>

#include "zrstudio/api/app.h"
#include "zrstudio/api/hooks.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/platform/opener.h"
#include "zrstudio/runner/actions.h"
#include "zrstudio/runner/worker_output.h"

namespace zrstudio::api {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entry that `rel` names in the output folder itself, its last part not followed: for a link,
// the link. Folders on the way are followed and must stay inside `root`. Nothing when `rel` ends in
// no name of its own ("p/", "p/..").
std::optional<fs::path> own_entry(const fs::path& root, const std::string& rel) {
  const fs::path r(rel);
  const fs::path name = r.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(root / r.parent_path(), ec);
  if (ec || !files::inside(root, folder)) return std::nullopt;
  return folder / name;
}

ojson parse_outputs(const ojson& v) {
  if (!v.is_string()) return ojson::array();
  ojson list = json_text::try_parse(v.get<std::string>());
  if (list.is_discarded() || !list.is_array()) return ojson::array();
  return list;
}

Reply library(Request& req) {
  std::string pid = req.q_text("project_id");
  std::string sql =
      "SELECT t.id, t.seq, t.kind, t.prompt, t.ratio, t.outputs, t.updated_at, p.name project FROM tasks t "
      "JOIN projects p ON p.id=t.project_id WHERE t.status='done'";
  db::Args args;
  if (!pid.empty()) {
    sql += " AND t.project_id=?";
    args.push_back(pid);
  }
  sql += " ORDER BY t.updated_at DESC";
  std::string root = worker::output_root();
  ojson items = ojson::array();
  for (const auto& row : db::q(sql, args)) {
    for (const auto& f : parse_outputs(row["outputs"])) {
      if (!f.is_string()) continue;
      ojson it = ojson::object();
      it["id"] = row["id"];
      it["seq"] = row["seq"];
      it["kind"] = (row["kind"].is_string() && row["kind"].get<std::string>() == "image") ? "image" : "video";
      it["prompt"] = row["prompt"];
      it["ratio"] = row["ratio"];
      it["project"] = row["project"];
      it["updated_at"] = row["updated_at"];
      it["file"] = f;
      it["exists"] = is_regular(fs::path(root) / f.get<std::string>());
      items.push_back(std::move(it));
    }
  }
  ojson out = ojson::object();
  out["items"] = std::move(items);
  out["root"] = root;
  return out;
}

Reply files_route(Request& req) {
  fs::path root = worker::real_output_root();
  auto p = worker::inside_output(root, req.param("rel"));
  if (!p || !is_regular(*p)) throw HttpRefusal(404);
  return send_user_file(*p);
}

// Removes `f` from the outputs of every task row that really holds it. Each row is read and
// written back in one transaction under the store's lock, so a task that finishes at the same
// moment (and writes its own outputs) is never overwritten with a stale list.
void forget_output(const std::string& f) {
  // The stored text writes the path as a JSON string with non-ASCII escaped; looking for that
  // quoted form narrows the rows without any pattern syntax taken from the path.
  const std::string needle = json_text::spaced(ojson(f), true);
  auto rows = db::q("SELECT id FROM tasks WHERE instr(outputs, ?) > 0", {needle});
  for (const auto& r : rows) {
    std::string id = r["id"].get<std::string>();
    auto lock = db::lock();
    db::x("BEGIN IMMEDIATE");
    try {
      auto cur = db::one("SELECT outputs FROM tasks WHERE id=?", {id});
      if (cur) {
        ojson list = parse_outputs((*cur)["outputs"]);
        ojson kept = ojson::array();
        bool changed = false;
        for (auto& e : list) {
          if (e.is_string() && e.get<std::string>() == f)
            changed = true;
          else
            kept.push_back(e);
        }
        if (changed) db::update("tasks", id, {{"outputs", json_text::spaced(kept, true)}});
      }
      db::x("COMMIT");
    } catch (...) {
      try {
        db::x("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }
}

Reply library_delete(Request& req) {
  auto& in = req.body_as<FilesIn>();
  fs::path root = worker::real_output_root();
  int64_t n = 0;
  for (const auto& f : in.files) {
    auto p = worker::inside_output(root, f);
    // A result that is a link goes as a link: what it points to may be another result, or any
    // file of the user's.
    auto entry = p && is_regular(*p) ? own_entry(root, f) : std::nullopt;
    if (entry) {
      fs::remove(*entry);  // a failing removal is the catch-all 500
      ++n;
    }
    if (!f.empty()) forget_output(f);
  }
  return ok({{"n", n}});
}

Reply save_as(Request& req) {
  auto& in = req.body_as<SaveIn>();
  fs::path root = worker::real_output_root();
  auto src = worker::inside_output(root, in.file);
  if (!src || !is_regular(*src)) throw HttpRefusal(404, "Không thấy file");
  auto hook = pick_save();
  if (!hook || !*hook) throw HttpRefusal(400, "Chỉ dùng được trong cửa sổ app");
  std::optional<std::string> dst = (*hook)(src->filename().string());
  if (!dst || dst->empty()) return ok({{"saved", nullptr}});
  std::string target = *dst;
  if (fs::path(target).extension().empty()) target += src->extension().string();
  fs::copy_file(*src, target, fs::copy_options::overwrite_existing);
  return ok({{"saved", target}});
}

Reply open_path(Request& req) {
  auto& in = req.body_as<OpenIn>();
  const fs::path root(worker::output_root());
  fs::path target = in.path.empty() ? root : (fs::path(in.path).is_absolute() ? fs::path(in.path) : root / in.path);
  files::ensure_dir(root);
  std::error_code ec;
  if (in.path.find('\0') != std::string::npos || !fs::exists(target, ec)) target = root;
  // Only what lies in the output folder or the application's own data is shown; anything else
  // (a link out of them included) shows the output folder instead.
  fs::path real = fs::weakly_canonical(fs::absolute(target), ec);
  if (ec || !(files::inside(worker::real_output_root(), real) || files::inside(paths::DATA(), real)))
    real = worker::real_output_root();
  // A folder is opened; anything else is only shown in its folder, so no file is ever run.
  // The opener is waited for, so that one that starts and then fails (no program on this desktop
  // can show a folder) is reported too.
  bool ok_open = fs::is_directory(real, ec) ? platform::open_url(real.string(), OPEN_WAIT)
                                            : platform::reveal_in_folder(real, OPEN_WAIT);
  // The user clicked and nothing opened: say so rather than answer success.
  if (!ok_open) throw std::runtime_error("Không mở được trình quản lý file (xdg-open) cho " + real.string());
  return ok();
}

}  // namespace

void register_library(App& app) {
  app.get("/api/library", library).query("project_id", ParamType::Text, ojson(""));
  app.get("/files/{rel:path}", files_route);
  app.post("/api/library/delete", library_delete).body<FilesIn>();
  app.post("/api/save-as", save_as).body<SaveIn>();
  app.post("/api/open", open_path).body<OpenIn>();
}

}  // namespace zrstudio::api
