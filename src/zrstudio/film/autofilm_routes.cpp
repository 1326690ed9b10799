// The film jobs and their routes: start one film, follow it by id, find the latest one again
// after the window was reopened. One film at a time.
#include <map>
#include <utility>
#include <vector>

#include "zrstudio/base/async.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/base/text.h"
#include "zrstudio/film/autofilm.h"
#include "zrstudio/writer/ask.h"
#include "zrstudio/writer/film.h"

namespace zrstudio::autofilm {

namespace {

// Every job since start, in start order (ids grow with it). Never pruned: an ended film stays
// readable until the program stops. Loop only.
std::vector<std::pair<std::string, std::shared_ptr<ojson>>> jobs;
// The running jobs' tasks; each removes itself when it ends. Only keeps them owned.
std::map<unsigned long long, async::Task> tasks;
unsigned long long task_seq = 0;

using api::Reply;
using api::Request;

boost::asio::awaitable<Reply> start(Request& req) {
  const AutoIn in = req.body_as<AutoIn>();
  const bool no_script = !in.script || (in.script->is_object() && in.script->empty());
  if (text::strip(in.f.idea).empty() && no_script) throw api::HttpRefusal(400, "Nhập ý tưởng phim trước");
  // The test and the new record below happen without a wait in between, so two starts on the
  // loop can never both pass it.
  if (any_running()) throw api::HttpRefusal(400, "Đang làm một phim khác — chờ phim đó xong");
  const std::string acc = writer::_pick_account(in.f.account_id);
  const std::string id = _new_job();
  const unsigned long long key = ++task_seq;
  tasks[key] = async::spawn(_job(id, in, acc), [key](std::exception_ptr) { tasks.erase(key); });
  co_return Reply(api::ok({{"job", id}}));
}

boost::asio::awaitable<Reply> current(Request&) {
  auto rec = latest_job();
  ojson out = ojson::object();
  out["job"] = rec ? *rec : ojson(nullptr);
  co_return Reply(out);
}

boost::asio::awaitable<Reply> status(Request& req) {
  auto rec = job(req.param("jid"));
  if (!rec) throw api::HttpRefusal(404, "Không tìm thấy phiên làm phim (app vừa khởi động lại?)");
  ojson out = *rec;
  out.erase("result");
  co_return Reply(out);
}

}  // namespace

void read_auto_in(api::Request& req, api::Issues& issues) {
  const std::size_t before = issues.count();
  writer::FilmIn f = api::read_record<writer::FilmIn>(req, issues);
  std::optional<ojson> script;
  // A body too deep or not JSON was reported by the record reader already; the script is looked
  // at only in a body that is an object.
  if (req.has_body && !api::too_deep_at(req.body)) {
    const ojson v = json_text::try_parse(req.body);
    if (v.is_object()) {
      auto it = v.find("script");
      if (it != v.end() && !it->is_null()) {
        if (it->is_object()) script = *it;
        else issues.add("dict_type", ojson::array({"body", "script"}), "Input should be a valid dictionary", *it);
      }
    }
  }
  if (issues.count() == before) req.record = AutoIn{std::move(f), std::move(script)};
}

std::string _new_job() {
  const std::string id = writer::new_job_id();
  auto rec = std::make_shared<ojson>(ojson::object());
  ojson& j = *rec;
  j["id"] = id;
  j["status"] = "running";
  j["step"] = 0;
  j["stage"] = "Đang bắt đầu…";
  j["done"] = 0;
  j["total"] = 0;
  j["progress"] = "";
  j["error"] = "";
  j["warn"] = "";
  j["project_id"] = "";
  j["film"] = nullptr;
  j["characters"] = ojson::array();
  j["out"] = "";
  j["duration"] = 0;
  jobs.emplace_back(id, rec);
  return id;
}

std::shared_ptr<ojson> job(const std::string& jid) {
  for (const auto& [id, rec] : jobs)
    if (id == jid) return rec;
  return nullptr;
}

std::shared_ptr<ojson> latest_job() { return jobs.empty() ? nullptr : jobs.back().second; }

bool any_running() {
  for (const auto& [id, rec] : jobs)
    if ((*rec)["status"] == "running") return true;
  return false;
}

void register_routes(api::App& app) {
  auto g = app.group("/api/autofilm");
  g.post("", start).body_with(read_auto_in);
  // Before the pattern below, so that "current" is never taken for a job id.
  g.get("/current", current);
  g.get("/{jid}", status);
}

}  // namespace zrstudio::autofilm
