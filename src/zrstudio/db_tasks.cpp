// Task rows: reference lists, the JSON columns read back, and the default project.
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"
#include "zrstudio/db_internal.h"

namespace zrstudio::db {

using namespace detail;
using ojson = nlohmann::ordered_json;

namespace {

// Task rows store refs and outputs as JSON text; task_row() decodes both and passes refs through
// norm_refs(), which brings the entries to one shape of path, role and label. Null, "", false, 0,
// [] and {} all count as empty, so such a path drops its entry and such a role or label takes its
// default. Unreadable text costs only its own column, while a missing column throws.
bool is_empty(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return true;
    case ojson::value_t::string: return v.get_ref<const std::string&>().empty();
    case ojson::value_t::boolean: return !v.get<bool>();
    case ojson::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case ojson::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case ojson::value_t::number_float: return v.get<double>() == 0.0;
    case ojson::value_t::array:
    case ojson::value_t::object: return v.empty();
    default: return false;
  }
}

// Decodes one JSON column of a task row; unreadable text reads as [] with a warning.
ojson decode_column(const Row& t, const char* col) {
  auto it = t.find(col);
  if (it == t.end()) throw std::invalid_argument(std::string("dòng tasks thiếu cột ") + col);
  // The id serves only the warning text, so a row without one is still decoded.
  std::string id = t.contains("id") && t["id"].is_string() ? t["id"].get<std::string>() : "?";
  return task_json_column(*it, col, id);
}

}  // namespace

ojson norm_refs(const ojson& refs) {
  ojson out = ojson::array();
  if (is_empty(refs) || !refs.is_array()) return out;
  for (const auto& el : refs) {
    // The plain string "a.png" becomes {"path":"a.png","role":"ref","label":""}. Elements that are
    // neither string nor object are skipped.
    if (el.is_string()) {
      out.push_back(ojson{{"path", el}, {"role", "ref"}, {"label", ""}});
    } else if (el.is_object()) {
      auto p = el.find("path");
      if (p == el.end() || is_empty(*p)) continue;
      auto r = el.find("role");
      auto l = el.find("label");
      ojson ref = ojson::object();
      ref["path"] = *p;
      ref["role"] = (r != el.end() && !is_empty(*r)) ? *r : ojson("ref");
      ref["label"] = (l != el.end() && !is_empty(*l)) ? *l : ojson("");
      out.push_back(std::move(ref));
    }
  }
  return out;
}

ojson task_json_column(const Value& v, const char* col, std::string_view task_id) {
  if (v.is_null()) return ojson::array();
  if (!v.is_string()) return v;  // already decoded by the caller
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return ojson::array();
  ojson parsed = json_text::try_parse(s);
  if (parsed.is_discarded()) {
    lg()->warn("task {}: cột {} không đọc được như JSON, coi như []", task_id, col);
    return ojson::array();
  }
  // Valid JSON of another shape passes as it is: "{}" gives an object, which norm_refs() then
  // turns into [] for refs.
  return parsed;
}

Row task_row(const Row& t) {
  if (!t.is_object()) throw std::invalid_argument("task_row cần một dòng của bảng tasks");
  // Works on a copy. Columns that are already decoded pass through, so a row may come here twice.
  Row r = t;
  r["refs"] = norm_refs(decode_column(t, "refs"));
  r["outputs"] = decode_column(t, "outputs");
  return r;
}

void ensure_default_project() {
  // One project of whatever name is enough to skip the insert.
  if (one("SELECT id FROM projects LIMIT 1")) return;
  x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)", {new_id(), DEFAULT_PROJECT_NAME, now()});
}

}  // namespace zrstudio::db
