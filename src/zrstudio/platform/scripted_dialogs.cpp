/*
 * Plays back prepared dialog answers. Each pick method describes its call as a JSON record and
 * passes it to next(), which logs the record and hands out the following answer; the pick method
 * then converts that answer to its own return type. A mutex covers the position and the call list,
 * so concurrent callers each get a different entry.
 */
#include "zrstudio/platform/scripted_dialogs.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zrstudio/base/json_text.h"

namespace zrstudio::platform {

ScriptedDialogs::ScriptedDialogs(nlohmann::ordered_json answers, std::filesystem::path journal)
    : answers_(std::move(answers)), journal_(std::move(journal)) {
  // The check comes after the move, so it has to look at the member, not the emptied parameter.
  if (!answers_.is_array()) throw std::invalid_argument("dialog script must be a JSON array");
}

std::shared_ptr<ScriptedDialogs> ScriptedDialogs::from_file(const std::filesystem::path& script,
                                                            const std::filesystem::path& journal) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read dialog script " + script.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return std::make_shared<ScriptedDialogs>(json_text::parse(ss.str()), journal);
}

nlohmann::ordered_json ScriptedDialogs::next(nlohmann::ordered_json call) {
  std::lock_guard lk(mu_);
  calls_.push_back(call);
  if (!journal_.empty()) {
    // Opened in append mode and closed again on each call, so the line is written out before the
    // answer is returned.
    std::ofstream out(journal_, std::ios::app | std::ios::binary);
    out << json_text::compact(call) << "\n";
  }
  // With answers ["/a", null], the first call gets "/a", the second null, and later ones null from
  // here without moving pos_.
  if (pos_ >= answers_.size()) return nullptr;
  return answers_[pos_++];
}

std::optional<std::string> ScriptedDialogs::pick_folder() {
  auto a = next({{"kind", "folder"}});
  if (!a.is_string()) return std::nullopt;
  return a.get<std::string>();
}

std::vector<std::string> ScriptedDialogs::pick_files(bool video) {
  nlohmann::ordered_json labels = nlohmann::ordered_json::array();
  for (const auto& f : file_filters(video)) labels.push_back(f.label);
  auto a = next({{"kind", "files"}, {"video", video}, {"filters", labels}});
  std::vector<std::string> out;
  // A single text counts as one chosen file; entries of an array that are not texts are skipped.
  if (a.is_string()) out.push_back(a.get<std::string>());
  if (a.is_array())
    for (const auto& p : a)
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

std::optional<std::string> ScriptedDialogs::pick_save(const std::string& filename) {
  auto a = next({{"kind", "save"}, {"filename", filename}});
  if (!a.is_string()) return std::nullopt;
  return a.get<std::string>();
}

nlohmann::ordered_json ScriptedDialogs::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace zrstudio::platform
