/*
 * Queues a film step's prompts as rows of the tasks table and then follows them by polling those
 * same rows. The ids returned by the insert are what the wait takes, so the database is the only
 * link between the two and a task changed elsewhere is noticed at the next poll. Failed tasks are
 * handed back to the worker until their re-runs are used up, after which a Refused ends the wait.
 * Character naming stands apart and only reads the saved characters.
 */
#include "zrstudio/film/autofilm_tasks.h"

#include <chrono>
#include <map>
#include <set>

#include "zrstudio/base/async.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/characters.h"
#include "zrstudio/db.h"
#include "zrstudio/runner/actions.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::autofilm {

std::vector<std::string> _insert(const std::string& project_id, const std::string& kind, const std::string& ratio,
                                 const std::vector<Item>& items) {
  auto m = db::one("SELECT MAX(seq) m FROM tasks WHERE project_id=?", {project_id});
  // MAX over no rows gives one row holding null, hence the number test: an empty project starts at
  // 1, while one ending at seq 7 gives three items 8, 9 and 10.
  const int64_t start = (m && (*m)["m"].is_number()) ? (*m)["m"].get<int64_t>() + 1 : 1;
  using namespace std::chrono;
  const double now = duration<double>(system_clock::now().time_since_epoch()).count();
  std::vector<std::string> ids;
  std::vector<db::Args> rows;
  for (std::size_t i = 0; i < items.size(); ++i) {
    ids.push_back(db::new_id());
    rows.push_back({ids.back(), project_id, start + static_cast<int64_t>(i), kind, items[i].prompt, ratio,
                    json_text::spaced(items[i].refs, false), "queued", "Chờ chạy", now, now});
  }
  db::many("INSERT INTO tasks(id, project_id, seq, kind, prompt, ratio, refs, status, message, created_at, updated_at) "
           "VALUES(?,?,?,?,?,?,?,?,?,?,?)",
           rows);
  // Switched on after the insert, so the rows are already there when dispatching starts.
  worker::runner().dispatching = true;
  return ids;
}

boost::asio::awaitable<std::vector<ojson>> _wait(ojson& j, std::vector<std::string> ids, std::string label) {
  std::map<std::string, int> tries;
  // One placeholder per id, so three ids give "?,?,?" and the ids themselves are bound as
  // arguments.
  std::string marks;
  db::Args args;
  for (const auto& id : ids) {
    marks += marks.empty() ? "?" : ",?";
    args.push_back(id);
  }
  const std::string sql = "SELECT * FROM tasks WHERE id IN (" + marks + ")";
  for (;;) {
    std::map<std::string, ojson> by_id;
    for (const auto& r : db::q(sql, args)) by_id[r["id"].get<std::string>()] = db::task_row(r);
    // Compared with the distinct ids, since a repeated id still yields a single row.
    if (by_id.size() < std::set<std::string>(ids.begin(), ids.end()).size())
      throw Refused(Refusal::Reason::invalid, "Một số tác vụ " + label + " đã bị xoá — dừng làm phim");
    std::vector<std::string> bad, redo;
    std::size_t done = 0;
    for (const auto& id : ids) {
      const std::string st = by_id[id].value("status", "");
      if (st == "error" || st == "stopped") {
        bad.push_back(id);
        // With MAX_RETRY at 2, a task's third failure puts it in `bad` only.
        if (tries[id] < MAX_RETRY) redo.push_back(id);
      }
      if (st == "done") ++done;
    }
    j["progress"] = std::to_string(done) + "/" + std::to_string(ids.size());
    // Re-runs go first: a task out of tries ends the wait only at a poll where no other task can
    // be re-run, though some may still be running.
    if (!redo.empty()) {
      for (const auto& id : redo) ++tries[id];
      db::log("[Làm phim] Tạo lại " + std::to_string(redo.size()) + " " + label + " bị lỗi");
      worker::task_action(redo, "retry", true);
    } else if (!bad.empty()) {
      const ojson& msg = by_id[bad.front()]["message"];
      throw Refused(Refusal::Reason::invalid, std::to_string(bad.size()) + " " + label + " lỗi sau " + std::to_string(MAX_RETRY) +
                                      " lần thử: " + text::first_chars(msg.is_string() ? msg.get<std::string>() : "", 160));
    } else if (done == ids.size()) {
      std::vector<ojson> out;
      for (const auto& id : ids) out.push_back(by_id[id]);
      co_return out;
    }
    auto pause = async::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(WAIT_POLL)));
    co_await std::move(pause);
  }
}

// Only picks a name and reserves nothing, so a second call before the first name is saved can
// return the same one. With "Lan" taken and the title "Mưa", it tries "Lan (Mưa)", then "Lan (Mưa)
// 2".
std::string _char_name(const std::string& name, const std::string& title) {
  std::set<std::string> taken;
  for (const auto& c : characters::all_characters()) taken.insert(text::lower(c.value("name", "")));
  if (!taken.count(text::lower(name))) return name;
  const std::string base = name + " (" + text::first_chars(title, 30) + ")";
  if (!taken.count(text::lower(base))) return base;
  for (int k = 2;; ++k) {
    std::string cand = base + " " + std::to_string(k);
    if (!taken.count(text::lower(cand))) return cand;
  }
}

}  // namespace zrstudio::autofilm
