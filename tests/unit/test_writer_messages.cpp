// The writing messages, byte for byte against golden files, and the numbers they carry.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"
#include "zrstudio/writer/writer.h"

using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

// Ends in a slash, so fixture() and the golden test append bare file names to it.
const std::string FIX = std::string(ZR_TEST_SRC_DIR) + "/tests/fixtures/writer/";

// Parses the file anew on each call and returns the result by value, so callers share no state;
// malformed JSON throws and fails the calling test.
ojson fixture() { return ojson::parse(zrtest::slurp(FIX + "messages.json")); }

std::vector<characters::Character> saved_characters() {
  std::vector<characters::Character> out;
  // The parsed fixture needs a name: looping straight over a member of the temporary returned by
  // fixture() could leave the loop reading a destroyed object.
  const ojson fx = fixture();
  for (const auto& c : fx["saved"]) out.push_back(c);
  return out;
}

// Empty when equal, else the first line that differs in both texts.
std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return {};
  std::size_t line = 1, start = 0, i = 0;
  for (; i < got.size() && i < want.size() && got[i] == want[i]; ++i)
    if (got[i] == '\n') ++line, start = i + 1;
  // On a last line without a newline, find gives npos and the huge length is cut to the end of the
  // text. start never passes the end of either text, so substr cannot throw, even when one text is
  // a prefix of the other.
  auto line_of = [&](const std::string& s) { return s.substr(start, s.find('\n', start) - start); };
  return "line " + std::to_string(line) + ":\n got:  " + line_of(got) + "\n want: " + line_of(want);
}

}  // namespace

// Every golden case: writing requests with and without characters and in each ratio wording,
// film outlines and scene batches. The first differing line is shown on failure.
TEST(WriterMessages, GoldenTexts) {
  const ojson fx = fixture();
  const auto saved = saved_characters();
  // Without a minimum, a fixture that lost its cases would pass with the loop never entered.
  ASSERT_GE(fx["cases"].size(), 10u);
  for (const auto& c : fx["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string want = zrtest::slurp(FIX + c["golden"].get<std::string>());
    // ASSERT leaves the whole test here, so later cases are not run, while the EXPECT at the end
    // of the loop lets them go on.
    ASSERT_FALSE(want.empty());
    std::string got;
    const std::string what = c["what"];
    if (what == "request") {
      got = writer::build_request(api::make_record<writer::WriteIn>(c["input"]), saved);
    } else if (what == "outline") {
      got = writer::build_film_outline(api::make_record<writer::FilmIn>(c["input"]), saved);
    } else {
      // Any other value of "what" is read as a scene batch. The film is copied because fx is
      // const, and its idea is set to "x" whatever the fixture holds.
      ojson fin = c["input"]["film"];
      fin["idea"] = "x";
      const auto f = api::make_record<writer::FilmIn>(fin);
      const ojson& o = c["input"]["outline"];
      // The batch points into the outline inside fx and copies no scene, so fx must outlive the
      // call. Scene numbers in the fixture count from 1: number 1 is element 0.
      std::vector<const ojson*> batch;
      for (const auto& n : c["input"]["scenes"]) batch.push_back(&o["scenes"][n.get<int>() - 1]);
      got = writer::build_film_batch(f, o, batch);
    }
    EXPECT_EQ(first_difference(got, want), "");
  }
}

TEST(WriterMessages, CountIsBroughtIntoRange) {
  struct Row { int64_t count; const char* request_n; int film_n; };
  for (const Row& r : {Row{0, "5", 12}, Row{20, "12", 20}, Row{-3, "1", 4}, Row{12, "12", 12},
                       Row{1, "1", 4}, Row{41, "12", 40}, Row{100, "12", 40}, Row{2, "2", 4}}) {
    SCOPED_TRACE(r.count);
    writer::WriteIn w;
    w.idea = "x";
    w.count = r.count;
    w.mode = "prompts";
    // The number is matched with the words on both sides, so an expected "1" cannot be satisfied
    // by "12".
    EXPECT_NE(writer::build_request(w).find(std::string("Hãy viết ") + r.request_n + " prompt KHÁC"), std::string::npos);
    writer::FilmIn f;
    f.idea = "x";
    f.count = r.count;
    EXPECT_EQ(writer::film_scene_count(f), r.film_n);
  }
}

// Seven beats are spread over n scenes in rising order, the first on scene 1 and the last on scene
// n. Below seven scenes neighbours share one: with 4 the beats fall on 1, 1, 2, 3, 3, 4, 4.
TEST(WriterMessages, BeatsFallOnTheirScenes) {
  const std::pair<int, std::vector<int>> rows[] = {
      {4, {1, 1, 2, 3, 3, 4, 4}},     {6, {1, 1, 2, 3, 5, 5, 6}},       {7, {1, 2, 3, 4, 5, 6, 7}},
      {10, {1, 2, 3, 5, 8, 9, 10}},   {11, {1, 2, 3, 6, 9, 9, 11}},     {12, {1, 2, 4, 7, 9, 10, 12}},
      {20, {1, 3, 6, 11, 15, 17, 20}}, {40, {1, 5, 11, 21, 30, 34, 40}},
  };
  for (const auto& [n, scenes] : rows) {
    SCOPED_TRACE(n);
    const std::string b = writer::_beats(n);
    std::vector<int> got;
    // Each hit moves past the label, then stoi reads the digits and stops at the first other
    // character. The label must be followed by a number wherever it occurs, or stoi throws.
    // Offsets are UTF-8 bytes throughout.
    for (std::size_t at = 0; (at = b.find("cảnh ", at)) != std::string::npos;) {
      at += std::string("cảnh ").size();
      got.push_back(std::stoi(b.substr(at)));
    }
    EXPECT_EQ(got, scenes);
  }
  EXPECT_EQ(writer::_beats(7).substr(0, 60).find("cảnh 1: Mở đầu — câu hỏi"), 0u);
}

// The figures fit 0.15 times the count, rounded from the binary value and not by plain half-up: 15
// gives 2.25, an exact tie that goes to the even 2.2, and 27 gives 4.05, stored slightly lower,
// hence 4.0.
TEST(WriterMessages, FilmLengthFigureHasOneDecimal) {
  const std::pair<int, const char*> rows[] = {{4, "0.6"}, {7, "1.1"}, {12, "1.8"}, {15, "2.2"},
                                              {20, "3.0"}, {25, "3.8"}, {27, "4.0"}, {40, "6.0"}};
  for (const auto& [n, fig] : rows) {
    writer::FilmIn f;
    f.idea = "x";
    f.count = n;
    EXPECT_NE(writer::build_film_outline(f).find(std::string("(tổng ~") + fig + " phút)"), std::string::npos) << n;
  }
}

TEST(WriterMessages, CharacterRule) {
  const auto saved = saved_characters();  // Lan (note), Minh (blank note), Bo (note with blanks and braces)
  EXPECT_EQ(writer::_char_rule({}, saved), "");
  // Names are matched case-sensitively, so "lan" does not find Lan, and unknown names add nothing.
  EXPECT_EQ(writer::_char_rule({"lan", "Ai đó"}, saved), "");
  const std::string two = writer::_char_rule({"Minh", "Lan", "Minh"}, saved);
  // The result follows the saved order, not the requested one, and names Minh once although he was
  // asked for twice. His blank note yields no parentheses.
  EXPECT_NE(two.find(": \"Lan\" (cô gái tóc dài, áo dài trắng), \"Minh\". Khi"), std::string::npos) << two;
  // The note is copied as stored, blanks and braces included, and never read as a field.
  writer::WriteIn w;
  w.idea = "x";
  w.characters = {"Bo"};
  const std::string m = writer::build_request(w, saved);
  EXPECT_NE(m.find("\"Bo\" ( chú chó {sound} vàng )"), std::string::npos);
  // Without a match, line 4 of the rules ends and line 5 follows directly.
  w.characters = {"Nobody"};
  EXPECT_NE(writer::build_request(w, saved).find("giữ nhất quán.\n- Không dùng logo"), std::string::npos);
}

// The clause is dropped only when prompts are asked for images. w is carried from check to check,
// so the script check still has kind "image" and shows that script mode alone brings the clause
// back.
TEST(WriterMessages, SoundClauseOnlyWhereVideoIsConcerned) {
  writer::WriteIn w;
  w.idea = "x";
  w.mode = "prompts";
  w.kind = "image";
  const std::string img = writer::build_request(w);
  EXPECT_NE(img.find("phong cách hình ảnh.\n"), std::string::npos);
  EXPECT_NE(img.find("AI tạo ảnh, tỷ lệ"), std::string::npos);
  w.mode = "script";
  EXPECT_NE(writer::build_request(w).find("phong cách hình ảnh, âm thanh nền;"), std::string::npos);
  w.mode = "prompts";
  w.kind = "video";
  EXPECT_NE(writer::build_request(w).find("phong cách hình ảnh, âm thanh nền;"), std::string::npos);
}

TEST(WriterMessages, DefaultScriptOpening) {
  writer::WriteIn w;
  w.idea = "x";
  const std::string m = writer::build_request(w);
  // Comparing the position with 0 ties the text to the very start of the message. Only the idea is
  // set, so script mode, 5 scenes, video and the ratio checked below all come from defaults.
  EXPECT_EQ(m.find("Bạn là biên kịch video ngắn cho TikTok và chuyên gia viết prompt cho AI tạo video.\n"
                   "Hãy viết kịch bản 5 cảnh, mỗi cảnh"),
            0u);
  EXPECT_NE(m.find("tỷ lệ 9:16 dọc."), std::string::npos);
}
