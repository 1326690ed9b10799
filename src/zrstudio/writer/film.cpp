#include "zrstudio/writer/film.h"

#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <map>
#include <utility>

#include "zrstudio/base/async.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/writer/ask.h"
#include "zrstudio/writer/writer.h"

namespace zrstudio::writer {

namespace {

// A batch answer's scene number: a JSON number cut to its whole part, or a text holding a whole
// decimal number (blanks around it allowed); anything else is no number.
std::optional<int64_t> scene_number(const ojson* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    // Digits with an optional sign only: "1_0" or "1e3" is no scene number.
    const std::string s = text::strip(v->get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i >= s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return numbers::try_parse_int(s);
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ojson> write_film(FilmIn f, std::string acc, ojson& j) {
  const int n = film_scene_count(f);
  j["stage"] = "Đang viết dàn ý, nhân vật và bối cảnh…";

  const std::string outline_title = "[Phim] dàn ý — " + text::first_chars(text::strip(f.idea), 60);
  ojson outline;
  std::string outline_sid;
  for (int attempt = 1;; ++attempt) {
    auto ask = _ask(acc, build_film_outline(f), outline_title);
    auto [sid, reply] = co_await std::move(ask);
    try {
      outline = _norm_outline(parse_reply(reply), n);
      outline_sid = sid;
      break;
    } catch (const ReplyFormatError& e) {
      if (attempt >= 2) {
        throw Refused(Refusal::Reason::invalid,
                      std::string("Muse trả dàn ý không đúng định dạng (") + e.what() + ") — bấm viết lại");
      }
    }
  }

  // No reference into `j` is held across a change of it or a wait: adding a key may move its
  // members, and the caller may add its own keys while this call waits.
  const std::size_t count = outline["scenes"].size();
  const std::string batch_title_head = "[Phim] " + text::first_chars(outline.value("title", ""), 60) + " — cảnh ";
  j["result"] = std::move(outline);
  j["sessions"] = ojson::array({outline_sid});
  const std::size_t batches = (count + FILM_BATCH - 1) / FILM_BATCH;
  // Progress is counted in scenes, as the page shows it: all the outline's scenes, and those
  // that have their prompt so far.
  j["total"] = count;
  j["done"] = 0;

  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t lo = b * FILM_BATCH, hi = std::min(count, lo + FILM_BATCH);
    const std::string first = std::to_string(j["result"]["scenes"][lo]["scene"].get<int64_t>());
    const std::string last = std::to_string(j["result"]["scenes"][hi - 1]["scene"].get<int64_t>());
    j["stage"] = "Đang viết prompt cảnh " + first + "–" + last + " (lô " + std::to_string(b + 1) + "/" +
                 std::to_string(batches) + ")…";
    std::map<int64_t, ojson> answered;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Pointers into the script are taken afresh for each request and used before the wait.
      std::vector<const ojson*> wanted;
      const ojson& sc = j["result"]["scenes"];
      for (std::size_t i = lo; i < hi; ++i)
        if (!answered.count(sc[i]["scene"].get<int64_t>())) wanted.push_back(&sc[i]);
      auto ask = _ask(acc, build_film_batch(f, j["result"], wanted), batch_title_head + first + "–" + last);
      auto [sid, reply] = co_await std::move(ask);
      j["sessions"].push_back(sid);
      const std::optional<ojson> d = parse_reply(reply);
      if (d && d->is_object()) {
        auto it = d->find("scenes");
        if (it != d->end() && it->is_array()) {
          for (const auto& e : *it) {
            if (!e.is_object()) continue;
            if (_one_line(e.contains("prompt") ? &e["prompt"] : nullptr).empty()) continue;
            auto num = scene_number(e.contains("scene") ? &e["scene"] : nullptr);
            if (!num) continue;
            answered[*num] = e;
          }
        }
      }
      bool all = true;
      for (std::size_t i = lo; i < hi; ++i) all = all && answered.count(j["result"]["scenes"][i]["scene"].get<int64_t>());
      if (all) break;
    }
    ojson& sc = j["result"]["scenes"];
    for (std::size_t i = lo; i < hi; ++i) {
      auto it = answered.find(sc[i]["scene"].get<int64_t>());
      if (it == answered.end()) continue;
      const ojson& e = it->second;
      for (const char* k : {"camera", "dialogue", "prompt"}) sc[i][k] = _one_line(e.contains(k) ? &e[k] : nullptr);
    }
    std::size_t written = 0;
    for (const auto& s : sc) written += s["prompt"].get_ref<const std::string&>().empty() ? 0 : 1;
    j["done"] = written;
  }

  std::string missing;
  for (const auto& s : j["result"]["scenes"]) {
    if (!s["prompt"].get_ref<const std::string&>().empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += std::to_string(s["scene"].get<int64_t>());
  }
  j["warn"] = missing.empty() ? std::string() : "Muse chưa viết prompt cho cảnh " + missing + " — sửa tay hoặc viết lại";
  db::log("[Viết phim] ✅ Xong kịch bản: " + j["result"].value("title", "") + " (" +
          std::to_string(j["result"]["scenes"].size()) + " cảnh)");
  co_return j["result"];
}

// ---- Jobs ------------------------------------------------------------------------------------

std::string new_job_id() {
  static long long last_id_ms = 0;
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Two starts within one millisecond would share an id and the second record would hide the
  // first job: take the next free millisecond instead.
  if (ms <= last_id_ms) ms = last_id_ms + 1;
  last_id_ms = ms;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", ms);
  return buf;
}

namespace {

struct Job {
  std::string id;
  std::shared_ptr<ojson> record;
};
// In creation order; loop only.
std::list<Job> jobs;
// The running jobs' tasks, each removing itself when it ends.
std::map<unsigned long long, async::Task> tasks;
unsigned long long task_seq = 0;
boost::asio::awaitable<void> _film_job(std::shared_ptr<ojson> rec, FilmIn f, std::string acc) {
  ojson& j = *rec;
  try {
    auto w = write_film(std::move(f), std::move(acc), j);
    co_await std::move(w);
    j["status"] = "ok";
  } catch (const Refusal& e) {
    j["status"] = "error";
    j["error"] = std::string(e.what());
  } catch (const std::exception& e) {
    j["status"] = "error";
    j["error"] = std::string("Lỗi khi viết phim: ") + e.what();
  }
  j["stage"] = "";
}

}  // namespace

std::string start_film_job(const FilmIn& f, const std::string& acc) {
  // Keep the last five finished jobs; running ones always stay.
  std::vector<std::list<Job>::iterator> finished;
  for (auto it = jobs.begin(); it != jobs.end(); ++it)
    if ((*it->record)["status"] != "running") finished.push_back(it);
  if (finished.size() > 5) {
    for (std::size_t i = 0; i + 5 < finished.size(); ++i) jobs.erase(finished[i]);
  }
  const std::string id = new_job_id();
  auto rec = std::make_shared<ojson>(ojson{{"status", "running"},
                                           {"stage", "Đang bắt đầu…"},
                                           {"done", 0},
                                           {"total", 0},
                                           {"result", nullptr},
                                           {"error", ""},
                                           {"warn", ""},
                                           {"account_id", acc},
                                           {"ratio", f.ratio}});
  jobs.push_back({id, rec});
  const unsigned long long key = ++task_seq;
  tasks[key] = async::spawn(_film_job(rec, f, acc), [key](std::exception_ptr) { tasks.erase(key); });
  return id;
}

std::optional<ojson> film_job(const std::string& jid) {
  for (const auto& j : jobs)
    if (j.id == jid) return *j.record;
  return std::nullopt;
}

std::vector<std::string> film_job_ids() {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

FilmJobsRunning film_jobs_running(const std::string& acc) {
  FilmJobsRunning n;
  for (const auto& j : jobs) {
    const ojson& r = *j.record;
    if (r.value("status", std::string()) != "running") continue;
    ++n.total;
    if (r.value("account_id", std::string()) == acc) ++n.of_account;
  }
  return n;
}

}  // namespace zrstudio::writer
