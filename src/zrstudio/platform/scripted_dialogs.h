// Dialogs that answer from a script instead of asking a person: a test seam, constructed only by
// test code and by the test build of the program, never reachable from the shipping program.
//
// The script is a JSON array read once; each dialog call takes the next entry: null (the user
// cancelled), a text (the chosen folder or save path) or an array of texts (the chosen files).
// When the script is used up, every further call counts as cancelled. Every call is appended to a
// journal file as one JSON line: {"kind":"folder"}, {"kind":"files","video":b,"filters":[labels]}
// or {"kind":"save","filename":name}.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "zrstudio/platform/dialogs.h"

namespace zrstudio::platform {

class ScriptedDialogs : public Dialogs {
 public:
  ScriptedDialogs(nlohmann::ordered_json answers, std::filesystem::path journal = {});
  // Reads the answers from a file holding the JSON array; throws when it cannot be read.
  static std::shared_ptr<ScriptedDialogs> from_file(const std::filesystem::path& script,
                                                    const std::filesystem::path& journal);

  std::optional<std::string> pick_folder() override;
  std::vector<std::string> pick_files(bool video) override;
  std::optional<std::string> pick_save(const std::string& filename) override;

  // The calls made so far, as journal records.
  nlohmann::ordered_json calls() const;

 private:
  nlohmann::ordered_json next(nlohmann::ordered_json call);
  mutable std::mutex mu_;
  nlohmann::ordered_json answers_;
  std::size_t pos_ = 0;
  nlohmann::ordered_json calls_ = nlohmann::ordered_json::array();
  std::filesystem::path journal_;
};

}  // namespace zrstudio::platform
