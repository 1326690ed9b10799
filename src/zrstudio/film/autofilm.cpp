// The automatic film's pipeline: the six steps of one film job.
#include "zrstudio/film/autofilm.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "zrstudio/base/async.h"
#include "zrstudio/base/text.h"
#include "zrstudio/characters.h"
#include "zrstudio/db.h"
#include "zrstudio/film/autofilm_tasks.h"
#include "zrstudio/merger.h"
#include "zrstudio/runner/actions.h"
#include "zrstudio/runner/worker.h"
#include "zrstudio/writer/film.h"

namespace zrstudio::autofilm {

namespace {

// A script is whatever JSON object the user pasted, so every member is read defensively: a
// member of another type counts as missing instead of stopping the film with a type error.
std::string text_member(const ojson& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const ojson* list_member(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

bool usable_script(const std::optional<ojson>& s) {
  if (!s || !s->is_object() || s->empty()) return false;
  const ojson* scenes = list_member(*s, "scenes");
  return scenes && !scenes->empty();
}

[[noreturn]] void fail(std::string detail) { throw Refused(Refusal::Reason::invalid, std::move(detail)); }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void log_line(const std::string& text) {
  // The record already holds the outcome; a log that cannot be written must not change it.
  try {
    db::log(text);
  } catch (const std::exception&) {
  }
}

struct CastMember {
  std::string name;  // as the scenes name the character: trimmed, NFC
  std::string look;
};

// Steps 1 to 6; failures escape to _job.
boost::asio::awaitable<void> run_steps(std::shared_ptr<ojson> rec, AutoIn in, std::string acc) {
  ojson& j = *rec;

  // Step 1: the script.
  j["step"] = 1;
  ojson script;
  if (usable_script(in.script)) {
    script = *in.script;
  } else {
    auto write = writer::write_film(in.f, acc, j);
    script = co_await std::move(write);
  }
  std::vector<std::string> scenes;
  if (const ojson* list = list_member(script, "scenes"))
    for (const auto& s : *list) {
      std::string p = text::strip(text_member(s, "prompt"));
      if (!p.empty()) scenes.push_back(std::move(p));
    }
  if (scenes.empty()) fail("Kịch bản chưa có prompt cảnh nào");
  j["film"] = script;
  std::string title = text_member(script, "title");
  if (title.empty()) title = "Phim";

  // Step 2: the project and the portraits.
  j["step"] = 2;
  j["stage"] = "Đang tạo ảnh nhân vật…";
  const std::string project_id = db::new_id();
  db::x("INSERT INTO projects(id, name, created_at) VALUES(?,?,?)",
        {project_id, text::first_chars("Phim - " + title, 80), now_seconds()});
  j["project_id"] = project_id;
  log_line("[Làm phim] Bắt đầu \"" + title + "\" — dự án \"Phim - " + title + "\"");
  std::string style = text_member(script, "style");
  if (style.empty()) style = in.f.style;
  if (style.empty()) style = "điện ảnh";

  std::vector<CastMember> cast;
  if (const ojson* list = list_member(script, "characters"))
    for (const auto& c : *list) {
      // The name is compared with saved names and stored trimmed and in NFC, so blanks or
      // decomposed accents around a script name can neither stop the film nor break detection.
      std::string name = characters::_nfc(text::strip(text_member(c, "name")));
      std::string look = text_member(c, "look");
      if (!name.empty() && !look.empty()) cast.push_back({std::move(name), std::move(look)});
    }

  std::vector<characters::Character> film_chars;
  if (!cast.empty()) {
    std::vector<Item> items;
    for (const auto& m : cast)
      items.push_back({"Ảnh thiết kế nhân vật, phong cách: " + style + ". " + m.name + ": " + m.look +
                           " Toàn thân, đứng thẳng nhìn thẳng về phía trước, nét mặt tự nhiên, nền trắng trơn, "
                           "ánh sáng studio mềm, rõ từng chi tiết, không chữ, không vật thể khác.",
                       ojson::array()});
    std::vector<std::string> ids = _insert(project_id, "image", "1:1", items);
    auto wait = _wait(j, ids, "ảnh nhân vật");
    std::vector<ojson> rows = co_await std::move(wait);

    // Step 3: the portraits become saved characters.
    j["step"] = 3;
    j["stage"] = "Đang lưu nhân vật…";
    // Copying the pictures and waiting for the characters' write turn are file work: off the loop.
    // The pool's work has its own copies: it must not reach into this frame, which a cancelled
    // job may leave while the work still runs.
    auto save = async::offload([cast, rows, title]() {
      const std::filesystem::path root = worker::output_root();
      std::vector<std::pair<std::string, std::string>> made;  // script name, character id
      for (std::size_t i = 0; i < cast.size() && i < rows.size(); ++i) {
        const ojson* outs = list_member(rows[i], "outputs");
        if (!outs || outs->empty() || !(*outs)[0].is_string()) continue;
        const std::string portrait = (root / std::filesystem::path((*outs)[0].get<std::string>())).string();
        made.emplace_back(cast[i].name, characters::create(_char_name(cast[i].name, title), {portrait}, cast[i].look));
      }
      std::vector<characters::Character> out;
      const std::vector<characters::Character> saved = characters::all_characters();
      for (const auto& [name, cid] : made) {
        ojson images = ojson::array();
        for (const auto& c : saved)
          if (c.value("id", "") == cid) images = c["images"];
        out.push_back(ojson{{"name", name}, {"images", images}});
      }
      return out;
    });
    film_chars = co_await std::move(save);
    ojson shown = ojson::array();
    for (const auto& c : film_chars)
      if (!c["images"].empty()) shown.push_back({{"name", c["name"]}, {"image", c["images"][0]}});
    j["characters"] = shown;
  }

  // Step 4: one video per scene, with the pictures of the film characters it names.
  j["step"] = 4;
  j["stage"] = "Đang tạo video từng cảnh…";
  std::vector<Item> items;
  for (const auto& prompt : scenes) {
    Item it;
    // Only this film's characters are looked for, so a short saved name cannot match an
    // ordinary word of a scene.
    it.refs = film_chars.empty() ? ojson::array() : characters::refs_for(prompt, film_chars);
    std::vector<std::string> names;
    for (const auto& r : it.refs) {
      const std::string label = r.value("label", "");
      if (std::find(names.begin(), names.end(), label) == names.end()) names.push_back(label);
    }
    it.prompt = prompt;
    if (!names.empty()) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      it.prompt += " Ảnh đính kèm lần lượt là nhân vật: " + joined +
                   " — giữ đúng khuôn mặt, màu sắc và trang phục theo ảnh.";
    }
    items.push_back(std::move(it));
  }
  std::vector<std::string> ids = _insert(project_id, "video", in.f.ratio, items);
  auto wait = _wait(j, ids, "cảnh video");
  std::vector<ojson> rows = co_await std::move(wait);

  // Step 5: the join.
  std::vector<std::string> clips;
  for (const auto& r : rows) {
    const ojson* outs = list_member(r, "outputs");
    if (outs && !outs->empty() && (*outs)[0].is_string()) clips.push_back((*outs)[0].get<std::string>());
  }
  j["step"] = 5;
  j["stage"] = "Đang ghép thành phim…";
  j["progress"] = "";
  if (clips.size() < 2) fail("Không đủ cảnh để ghép");
  const worker::JoinStarted started = worker::start_join({project_id, clips, title, "video"});
  const std::string& merge_id = started.job;
  std::optional<merger::MergeJob> mj;
  for (;;) {
    auto pause = async::sleep_for(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(JOIN_POLL)));
    co_await std::move(pause);
    mj = merger::JOBS.get(merge_id);
    // Only the recorded outcome is final: after its end time is set the job still records the
    // joined film in the project, and that can fail (the project deleted meanwhile).
    if (!mj || mj->recorded) break;
  }
  if (!mj || mj->state != "done") {
    const std::string err = mj ? mj->error : std::string();
    fail("Ghép phim lỗi: " + (err.empty() ? std::string("không rõ") : err));
  }
  const std::string out = started.out;
  const int64_t duration = mj->duration ? static_cast<int64_t>(std::floor(*mj->duration)) : 0;
  j["out"] = out;
  j["duration"] = duration;

  // Step 6: done.
  j["status"] = "ok";
  j["step"] = 6;
  log_line("[Làm phim] ✅ Xong phim \"" + title + "\" (" + std::to_string(clips.size()) + " cảnh, " +
           std::to_string(duration) + " giây) → " + out);
}

}  // namespace

boost::asio::awaitable<void> _job(std::string jid, AutoIn f, std::string acc) {
  std::shared_ptr<ojson> rec = job(jid);
  if (!rec) co_return;
  ojson& j = *rec;
  try {
    auto steps = run_steps(rec, std::move(f), std::move(acc));
    co_await std::move(steps);
  } catch (const Refusal& e) {
    j["status"] = "error";
    j["error"] = std::string(e.what());
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    j["status"] = "error";
    j["error"] = std::string("Lỗi khi làm phim: ") + e.what();
  } catch (...) {
    j["status"] = "error";
    j["error"] = "Lỗi khi làm phim: lỗi không rõ";
  }
  if (j["status"] == "error") log_line("[Làm phim] ❌ " + j["error"].get<std::string>());
  j["stage"] = "";
}

}  // namespace zrstudio::autofilm
