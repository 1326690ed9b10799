#include "zrstudio/runner/task_seq.h"

#include <utility>

namespace zrstudio::worker {

std::int64_t next_seq(const std::string& project_id) {
  auto r = db::one("SELECT MAX(seq) m FROM tasks WHERE project_id=?", {project_id});
  std::int64_t m = 0;
  if (r && (*r)["m"].is_number()) m = (*r)["m"].get<std::int64_t>();
  return m + 1;
}

std::int64_t with_next_seq(const std::string& project_id, const std::function<void(std::int64_t start)>& insert) {
  // The store's lock is recursive: the statements inside run under the same hold, so no other
  // thread can read the same highest number between our read and our insert.
  auto hold = db::lock();
  std::int64_t start = next_seq(project_id);
  insert(start);
  return start;
}

std::int64_t insert_with_seq(const std::string& project_id, std::string_view sql, std::vector<db::Args> rows,
                             std::size_t seq_index) {
  return with_next_seq(project_id, [&](std::int64_t start) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].size() <= seq_index) rows[i].resize(seq_index + 1);
      rows[i][seq_index] = start + static_cast<std::int64_t>(i);
    }
    db::many(sql, rows);
  });
}

}  // namespace zrstudio::worker
