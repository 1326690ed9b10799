/*
 * Answers the HTTP calls on saved characters by handing them to the characters module; no state is
 * kept here. Create and edit run the submitted picture paths through chosen_paths before passing
 * them on, and turn a CharacterError into a 400 that carries its message. Detection loads the
 * saved list once and matches every prompt of the batch against it.
 */
#include "zrstudio/api/character_routes.h"

#include <algorithm>

#include "zrstudio/api/media_routes.h"
#include "zrstudio/api/records.h"
#include "zrstudio/base/text.h"
#include "zrstudio/characters.h"
#include "zrstudio/db.h"

namespace zrstudio::api {

namespace {

Reply characters_list(Request&) {
  ojson list = ojson::array();
  for (auto& c : characters::all_characters()) list.push_back(std::move(c));
  return ojson{{"characters", list}};
}

Reply character_create(Request& req) {
  const auto& in = req.body_as<CharIn>();
  // chosen_paths gets a copy, because the log line below still counts the paths as they were
  // submitted.
  std::vector<std::string> images = in.images;
  chosen_paths(images);
  std::string id;
  try {
    id = characters::create(in.name, images, in.note);
  } catch (const characters::CharacterError& e) {
    throw HttpRefusal(400, e.what());
  }
  // Every submitted path counts, also one that was skipped as no picture.
  db::log("Đã thêm nhân vật \"" + text::strip(in.name) + "\" (" + std::to_string(in.images.size()) + " ảnh)");
  return ok({{"id", id}});
}

Reply character_edit(Request& req) {
  const auto& in = req.body_as<CharEdit>();
  std::vector<std::string> add = in.add;
  chosen_paths(add);
  try {
    characters::update(req.param("cid"), in.name, in.note, add, in.remove);
  } catch (const characters::CharacterError& e) {
    throw HttpRefusal(400, e.what());
  }
  return ok();
}

Reply character_delete(Request& req) {
  characters::delete_character(req.param("cid"));
  return ok();
}

Reply characters_detect(Request& req) {
  const auto& in = req.body_as<DetectIn>();
  const auto saved = characters::all_characters();
  ojson per = ojson::array();
  std::vector<std::string> names;
  for (const auto& p : in.prompts) {
    ojson found = ojson::array();
    for (const auto& c : characters::find_in_prompt(p, saved)) {
      const std::string n = c.value("name", "");
      found.push_back(n);
      names.push_back(n);
    }
    // Pushed even when empty, so per_prompt[i] belongs to prompts[i].
    per.push_back(std::move(found));
  }
  // Code-point order is byte order for UTF-8.
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring repeats, hence the sort first: prompts that find [B, A]
  // and [A] give names [A, B].
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return ojson{{"per_prompt", per}, {"names", names}};
}

}  // namespace

// The type given to body is the one the handler reads with body_as; change both together.
void register_character_routes(App& app) {
  app.get("/api/characters", characters_list);
  app.post("/api/characters", character_create).body<CharIn>();
  app.patch("/api/characters/{cid}", character_edit).body<CharEdit>();
  app.del("/api/characters/{cid}", character_delete);
  app.post("/api/characters/detect", characters_detect).body<DetectIn>();
}

}  // namespace zrstudio::api
