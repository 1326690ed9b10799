// File-type filters of the open dialog and the scripted dialogs used by the test build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "zrstudio/platform/dialogs.h"
#include "zrstudio/platform/scripted_dialogs.h"

namespace fs = std::filesystem;
using namespace zrstudio::platform;
using J = nlohmann::ordered_json;

// Checks the exact labels and patterns of the image and video filters, then a dialog object that
// answers from a JSON list instead of a user. Each pick call takes the next entry of that list,
// whichever kind of dialog it stands for, so the calls must come in the order of the entries. The
// object also records its calls, readable through calls() and, when built from a file, as lines of
// a journal.
TEST(FileFilters, LabelsAndPatternsInOrder) {
  auto img = file_filters(false);
  ASSERT_EQ(img.size(), 2u);
  EXPECT_EQ(img[0].label, "Ảnh (*.png;*.jpg;*.jpeg;*.webp;*.bmp)");
  EXPECT_EQ(img[0].patterns, (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.webp", "*.bmp"}));
  // The label shows "*.*" but the pattern is "*", which also matches names without a dot.
  EXPECT_EQ(img[1].label, "Tất cả (*.*)");
  EXPECT_EQ(img[1].patterns, (std::vector<std::string>{"*"}));

  auto vid = file_filters(true);
  ASSERT_EQ(vid.size(), 2u);
  EXPECT_EQ(vid[0].label, "Video (*.mp4;*.mov;*.webm;*.m4v;*.mkv)");
  EXPECT_EQ(vid[0].patterns, (std::vector<std::string>{"*.mp4", "*.mov", "*.webm", "*.m4v", "*.mkv"}));
  EXPECT_EQ(vid[1].label, "Tất cả (*.*)");
}

TEST(ScriptedDialogs, AnswersInOrderThenCancels) {
  // Six entries serve eight calls below: null cancels a folder or save dialog, an empty list
  // cancels a file dialog.
  ScriptedDialogs d(J::parse(R"(["/out/a", null, ["/r/1.png", "/r/2.jpg", "/r/3.webp"], [], "/s/x.mp4", null])"));
  EXPECT_EQ(d.pick_folder(), std::optional<std::string>("/out/a"));
  EXPECT_EQ(d.pick_folder(), std::nullopt);
  EXPECT_EQ(d.pick_files(false), (std::vector<std::string>{"/r/1.png", "/r/2.jpg", "/r/3.webp"}));
  EXPECT_TRUE(d.pick_files(true).empty());
  EXPECT_EQ(d.pick_save("clip 01.mp4"), std::optional<std::string>("/s/x.mp4"));
  EXPECT_EQ(d.pick_save("b.mp4"), std::nullopt);
  // Used up: every further call counts as cancelled.
  EXPECT_EQ(d.pick_folder(), std::nullopt);
  EXPECT_TRUE(d.pick_files(false).empty());

  auto calls = d.calls();
  // Calls made after the script ran out are recorded too: 6 answered + 2 cancelled = 8.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[0], J({{"kind", "folder"}}));
  EXPECT_EQ(calls[2]["kind"], "files");
  EXPECT_EQ(calls[2]["video"], false);
  EXPECT_EQ(calls[2]["filters"][0], "Ảnh (*.png;*.jpg;*.jpeg;*.webp;*.bmp)");
  EXPECT_EQ(calls[3]["video"], true);
  EXPECT_EQ(calls[3]["filters"][0], "Video (*.mp4;*.mov;*.webm;*.m4v;*.mkv)");
  EXPECT_EQ(calls[4], J({{"kind", "save"}, {"filename", "clip 01.mp4"}}));
}

TEST(ScriptedDialogs, ReadsScriptFileAndWritesJournal) {
  std::string t = (fs::temp_directory_path() / "zr-dlg-XXXXXX").string();
  fs::path dir = ::mkdtemp(t.data());
  // The temporary stream closes at the end of the statement, so the script is on disk before
  // from_file reads it.
  std::ofstream(dir / "script.json") << R"(["/tmp/Thư mục ra"])";
  auto d = ScriptedDialogs::from_file(dir / "script.json", dir / "journal.txt");
  EXPECT_EQ(d->pick_folder(), std::optional<std::string>("/tmp/Thư mục ra"));
  EXPECT_EQ(d->pick_save("a.png"), std::nullopt);
  std::stringstream ss;
  ss << std::ifstream(dir / "journal.txt").rdbuf();
  // The journal is read while d still exists, so each line must have reached the file by the time
  // its call returned.
  EXPECT_EQ(ss.str(), "{\"kind\":\"folder\"}\n{\"kind\":\"save\",\"filename\":\"a.png\"}\n");

  EXPECT_THROW(ScriptedDialogs::from_file(dir / "missing.json", dir / "j"), std::exception);
  std::ofstream(dir / "bad.json") << R"({"not": "a list"})";
  EXPECT_THROW(ScriptedDialogs::from_file(dir / "bad.json", dir / "j"), std::exception);
  fs::remove_all(dir);
}
