// Reading chat answers: the object out of free text, one-line texts, and the normalised
// prompt list, script and film outline.
#include <gtest/gtest.h>

#include <string>

#include "zrstudio/writer/writer.h"

using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

// want is compared with the dumped text, so member order and the written form of numbers count as
// well as the values.
struct ParseRow {
  const char* name;
  std::string answer;
  const char* want;  // compact JSON, or nullptr for no object
};

}  // namespace

// A fenced block holding an object is tried first, else the span from the first opening to the
// last closing brace. That span covers both objects in "two objects in prose" and in the
// broken-first-block row, so neither parses. Trailing commas are removed from the plain text
// without regard to strings, which turns "x, ]" into "x]".
TEST(WriterParse, ParseReplyTable) {
  const ParseRow rows[] = {
      {"json block with nested objects", "Đây:\n```json\n{\"a\": {\"b\": {\"c\": 1}}, \"d\": [1]}\n```\nHết.",
       R"({"a":{"b":{"c":1}},"d":[1]})"},
      {"block without tag", "```\n{\"a\": 1}\n```", R"({"a":1})"},
      {"JSON in capitals is no block; span reads it", "```JSON\n{\"a\": 2}\n```", R"({"a":2})"},
      {"object in prose", "Kết quả là {\"a\": 3} nhé", R"({"a":3})"},
      {"trailing commas in block", "```json\n{\"a\": [1, 2, ], \"b\": {\"c\": 1,\n}, }\n```",
       R"({"a":[1,2],"b":{"c":1}})"},
      {"trailing comma in span", "x {\"a\": [1,]} y", R"({"a":[1]})"},
      {"trailing comma inside a string is removed too", "{\"a\": \"x, ]\", \"b\": [1,]}", R"({"a":"x]","b":[1]})"},
      {"raw line break and tab in string", "```json\n{\"a\": \"x\ny\tz\"}\n```", "{\"a\":\"x\\ny\\tz\"}"},
      {"two objects in prose", "{\"a\": 1} và {\"b\": 2}", nullptr},
      {"broken first block, good second", "```json\n{\"a\": }\n```\n```json\n{\"b\": 1}\n```", nullptr},
      {"no brace", "không có gì", nullptr},
      {"last close before first open", "} rồi {", nullptr},
      {"block wins over span", "{\"x\": 1} ```json {\"a\": 1} ``` {\"y\": 2}", R"({"a":1})"},
      {"first of two good blocks", "```json\n{\"a\": 1}\n```\n```json\n{\"b\": 2}\n```", R"({"a":1})"},
      {"block closes at the first brace before a fence", "```json {\"a\": \"}\"} ``` tail ```", R"({"a":"}"})"},
      {"unicode blanks around the block", "```json\u00a0\u2003{\"a\": 1}\u3000```", R"({"a":1})"},
      {"fence run of four backticks", "````json\n{\"a\": 5}\n````", R"({"a":5})"},
      {"text after the object fails the span", "{\"a\": 1} } ", nullptr},
      {"array block is not a block", "```json\n[1, 2]\n```", nullptr},
      {"invalid utf-8 reads as a replacement character", std::string("{\"a\": \"\xff\"}"), "{\"a\":\"\xef\xbf\xbd\"}"},
      {"empty text", "", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = writer::parse_reply(r.answer);
    // The null check must come first: EXPECT_EQ with a null want would build a comparison from a
    // null C string.
    if (r.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << (got ? got->dump() : "");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->dump(), r.want);
    }
  }
}

TEST(WriterParse, MemberOrderIsKept) {
  // The keys are deliberately not alphabetical; a JSON type that sorts its members would give a,
  // m, z.
  auto got = writer::parse_reply("```json\n{\"z\": 1, \"a\": 2, \"m\": 3}\n```");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(WriterParse, HostileAnswersEndQuickly) {
  // Thousands of fences and braces with no closing fence after any brace: every fence start
  // fails; the scan must still be linear (a quadratic scan would take minutes here).
  std::string s;
  // The text has no closing brace at all, so neither a block nor a span can be found.
  for (int i = 0; i < 200000; ++i) s += "```json {";
  EXPECT_FALSE(writer::parse_reply(s).has_value());
  std::string t;
  // This one aims at the comma removal: the leading brace added below makes a span, full of
  // commas, blanks and closing braces. One opening brace against 200000 closing ones can never
  // parse, whatever commas are removed.
  for (int i = 0; i < 200000; ++i) t += ",  ,}";
  EXPECT_FALSE(writer::parse_reply("{" + t).has_value());
  // Deep nesting is refused without exhausting the stack; nesting within the limit is read.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // The brackets balance, so this is well-formed JSON and depth is the only ground for refusing
  // it. The next check has 255 arrays plus the outer object, 256 levels, and must still be read.
  EXPECT_FALSE(writer::parse_reply("{\"a\": " + deep + "}").has_value());
  EXPECT_TRUE(writer::parse_reply("{\"a\": " + std::string(255, '[') + std::string(255, ']') + "}").has_value());
  // Unclosed arrays are invalid anyway; the point is that the parser gives up without recursing
  // 200000 levels.
  EXPECT_FALSE(writer::parse_reply("{\"a\": " + std::string(200000, '[') + "}").has_value());
}

// Runs of blanks, Unicode ones included, shrink to one space and the ends are trimmed. Null,
// false, zero and empty containers all give an empty text, so a numeric 0 vanishes while 12 stays.
// A whole floating value keeps its decimal, 3.0 giving "3.0", and true is written with a capital.
TEST(WriterParse, OneLineTable) {
  const std::pair<ojson, const char*> rows[] = {
      {"  a\nb\tc  d  ", "a b c d"},
      {"x\u00a0\u2003y\u3000", "x y"},
      {12, "12"},
      {-7, "-7"},
      {2.5, "2.5"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {0.0, ""},
      {"", ""},
      {ojson::array(), ""},
      {ojson::object(), ""},
      {true, "True"},
  };
  for (const auto& [v, want] : rows) EXPECT_EQ(writer::_one_line(v), want) << v.dump();
  EXPECT_EQ(writer::_one_line(nullptr), "");
}

// An entry survives only if it is an object whose prompt is not blank once put on one line. A
// missing title becomes an empty text, and members outside the record, such as x, are dropped.
TEST(WriterParse, NormalizePrompts) {
  const ojson data = ojson::parse(R"({"prompts": [
      {"title": " Một ", "prompt": "cảnh\n1", "x": 1},
      {"title": "bỏ", "prompt": "   "},
      "không phải object",
      {"title": "bỏ"},
      {"prompt": "cảnh 2"}]})");
  EXPECT_EQ(writer::normalize(data, "prompts").dump(),
            R"({"prompts":[{"title":"Một","prompt":"cảnh 1"},{"title":"","prompt":"cảnh 2"}]})");
  // A missing list, a value of the wrong type and a list with no usable entry all end in the same
  // error, so callers cannot tell them apart by the message.
  for (const char* bad : {R"({})", R"({"prompts": []})", R"({"prompts": "a text"})", R"({"prompts": {"prompt": "x"}})",
                          R"({"prompts": [{"prompt": " "}]})", R"({"prompts": 5})", R"({"prompts": true})"}) {
    SCOPED_TRACE(bad);
    try {
      writer::normalize(ojson::parse(bad), "prompts");
      // Reached only when normalize returns; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const writer::ReplyFormatError& e) {
      EXPECT_STREQ(e.what(), "không có prompt");
    }
  }
}

TEST(WriterParse, NormalizeScript) {
  const ojson data = ojson::parse(R"({"title": "T\n1", "hook": null, "scenes": [
      {"prompt": "p1", "visual": "v"},
      {"scene": 7, "prompt": "p2"},
      {"prompt": " "},
      {"prompt": "p4", "scene": 0},
      {"scene": "3", "prompt": "p5", "camera": 5},
      {"scene": 2.5, "prompt": "p6", "dialogue": ["a"]}],
    "caption": "  dòng 1\ndòng 2 ", "hashtags": ["#a", "", "   ", "#a", 5]})");
  const ojson got = writer::normalize(data, "script");
  EXPECT_EQ(got["title"], "T 1");
  EXPECT_EQ(got["hook"], "");
  std::vector<ojson> scenes;
  for (const auto& s : got["scenes"]) scenes.push_back(s["scene"]);
  // A missing or zero scene number is replaced by the entry's position in the input, counting
  // dropped entries: the blank third entry goes, yet the next one becomes 4. Other values keep
  // their type, so "3" stays a text and 2.5 a fraction.
  EXPECT_EQ(ojson(scenes).dump(), R"([1,7,4,"3",2.5])");
  EXPECT_EQ(got["scenes"][0].dump(), R"({"scene":1,"visual":"v","camera":"","dialogue":"","prompt":"p1"})");
  // Index 3 is the fifth input entry, because the blank third one was dropped.
  EXPECT_EQ(got["scenes"][3]["camera"], "5");
  // Unlike the title, the caption is only trimmed at its ends; the line break inside it stays.
  EXPECT_EQ(got["caption"], "dòng 1\ndòng 2");
  // Blank tags are dropped, repeated ones are kept, and the number becomes text.
  EXPECT_EQ(got["hashtags"].dump(), R"(["#a","#a","5"])");
  // Key order of the record.
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "hook", "scenes", "caption", "hashtags"}));
  // Any mode other than "prompts" reads a script; hashtags as one text give none.
  const ojson one = writer::normalize(ojson::parse(R"({"scenes": [{"prompt": "x"}], "hashtags": "#a #b"})"), "");
  EXPECT_EQ(one["hashtags"], ojson::array());
  EXPECT_EQ(one["caption"], "");
  try {
    // The usable prompt list is there to show that script mode does not fall back to it when no
    // scene has a prompt.
    writer::normalize(ojson::parse(R"({"scenes": [{"prompt": ""}], "prompts": [{"prompt": "x"}]})"), "script");
    ADD_FAILURE();
  } catch (const writer::ReplyFormatError& e) {
    EXPECT_STREQ(e.what(), "không có cảnh nào");
  }
}

namespace {
// Builds an outline with noise around the usable entries: of eight characters five are objects
// with a name, and of two locations one has a name. Scenes are numbered 5, 7, 9 and so on, so that
// renumbering by _norm_outline shows.
std::string outline_with(int scenes) {
  std::string s = R"({"title": " Phim ", "logline": "L", "style": "S", "extra": 1, "characters": [
      {"name": "An", "look": "áo\nđỏ", "x": 1}, {"name": "  "}, {"look": "no name"}, "x",
      {"name": "Bình", "role": "phụ"}, {"name": "C"}, {"name": "D"}, {"name": "E"}],
    "locations": [{"name": "Nhà", "look": "cũ"}, {"name": ""}], "scenes": [)";
  for (int i = 0; i < scenes; ++i) {
    if (i) s += ",";
    s += R"({"scene": )" + std::to_string(5 + 2 * i) + R"(, "summary": "chuyện )" + std::to_string(i) + R"("})";
  }
  return s + "]}";
}
}  // namespace

TEST(WriterParse, NormOutline) {
  // Six scenes are exactly the minimum for a count of 12.
  const ojson o = writer::_norm_outline(ojson::parse(outline_with(6)), 12);
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  // All nine keys appear in this order although the input has no question, theme or ending_line,
  // and its extra member is gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "logline", "question", "theme", "ending_line", "style",
                                            "characters", "locations", "scenes"}));
  EXPECT_EQ(o["title"], "Phim");
  ASSERT_EQ(o["characters"].size(), 5u);  // more than four are all kept
  EXPECT_EQ(o["characters"][0].dump(),
            R"({"name":"An","role":"","want":"","need":"","flaw":"","look":"áo đỏ","voice":""})");
  EXPECT_EQ(o["locations"].dump(), R"([{"name":"Nhà","look":"cũ"}])");
  ASSERT_EQ(o["scenes"].size(), 6u);
  // The helper numbered this scene 9; it comes out as 3, and fields the input lacks are filled
  // with empty values.
  EXPECT_EQ(o["scenes"][2].dump(),
            R"({"scene":3,"act":"","beat":"","location":"","characters":[],"turn":"","summary":"chuyện 2","camera":"","dialogue":"","prompt":""})");

  // Too few scenes for the count; the minimum is max(2, n div 2).
  const std::tuple<int, int, const char*> rows[] = {{5, 12, "dàn ý chỉ có 5 cảnh"}, {1, 4, "dàn ý chỉ có 1 cảnh"},
                                                    {19, 40, "dàn ý chỉ có 19 cảnh"}};
  for (const auto& [k, n, msg] : rows) {
    try {
      writer::_norm_outline(ojson::parse(outline_with(k)), n);
      ADD_FAILURE() << k;
    } catch (const writer::ReplyFormatError& e) {
      EXPECT_STREQ(e.what(), msg);
    }
  }
  // Five div 2 is 2, so two scenes are enough.
  EXPECT_EQ(writer::_norm_outline(ojson::parse(outline_with(2)), 5)["scenes"].size(), 2u);
  // There is a lower limit only: 30 scenes for a count of 12 are all kept.
  EXPECT_EQ(writer::_norm_outline(ojson::parse(outline_with(30)), 12)["scenes"].size(), 30u);
  // An empty optional, which is also what parse_reply gives when it finds no object, is treated
  // like a value that is not an object.
  for (const std::optional<ojson>& bad : {std::optional<ojson>{}, std::optional<ojson>(ojson::array()),
                                          std::optional<ojson>(ojson("x"))}) {
    try {
      writer::_norm_outline(bad, 12);
      ADD_FAILURE();
    } catch (const writer::ReplyFormatError& e) {
      EXPECT_STREQ(e.what(), "không đọc được JSON");
    }
  }
}

TEST(WriterParse, NormOutlineSceneFields) {
  const ojson d = ojson::parse(R"({"scenes": [
      {"summary": "a", "characters": "Lan", "act": 0},
      {"summary": "  "},
      {"summary": "b", "characters": ["Lan", "", null, 3], "act": "hai"},
      {"summary": "c", "act": 2, "characters": []}],
    "characters": 5, "locations": "x"})");
  const ojson o = writer::_norm_outline(d, 4);
  // The scene with a blank summary is dropped and three of four remain, above the minimum of 2. No
  // scene here has a prompt, so the summary alone decides.
  ASSERT_EQ(o["scenes"].size(), 3u);
  // A single text in place of a list becomes a list of one name.
  EXPECT_EQ(o["scenes"][0]["characters"].dump(), R"(["Lan"])");
  EXPECT_EQ(o["scenes"][0]["act"], "");
  // Numbers run over the kept scenes, so the third input scene becomes 2. normalize differs here:
  // it counts dropped entries too.
  EXPECT_EQ(o["scenes"][1]["scene"], 2);
  // Blank and null names inside a list stay as empty texts, unlike blank hashtags in a script,
  // which are removed.
  EXPECT_EQ(o["scenes"][1]["characters"].dump(), R"(["Lan","","","3"])");
  EXPECT_EQ(o["scenes"][1]["act"], "hai");
  // An act of 2 keeps its number type, while the act of 0 in the first scene became an empty text.
  EXPECT_EQ(o["scenes"][2]["act"], 2);
  // A number or a text where a list belongs gives an empty list and no error.
  EXPECT_EQ(o["characters"], ojson::array());
  EXPECT_EQ(o["locations"], ojson::array());
}
