#include "zrstudio/base/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zrstudio/base/json_depth.h"

using namespace zrstudio;
using json_text::ojson;

TEST(JsonText, CompactKeepsOrderAndRawUtf8) {
  ojson v;
  v["ok"] = true;
  v["b"] = "Tiếng Việt";
  v["a"] = ojson::array({1, 2.5, nullptr});
  EXPECT_EQ(json_text::compact(v), R"({"ok":true,"b":"Tiếng Việt","a":[1,2.5,null]})");
}

TEST(JsonText, SpacedFormWithAndWithoutEscapes) {
  ojson v;
  v["path"] = "ảnh.png";
  v["role"] = "ref";
  v["n"] = ojson::array({1, "😀"});
  EXPECT_EQ(json_text::spaced(v), R"({"path": "\u1ea3nh.png", "role": "ref", "n": [1, "\ud83d\ude00"]})");
  EXPECT_EQ(json_text::spaced(v, false), R"({"path": "ảnh.png", "role": "ref", "n": [1, "😀"]})");
  EXPECT_EQ(json_text::spaced(ojson::array()), "[]");
  EXPECT_EQ(json_text::spaced(ojson::object()), "{}");
}

// Strings are escaped by the spaced form itself when they are plain ASCII (expressions that carry
// pictures run to megabytes); every byte must come out as nlohmann's own escaping writes it.
TEST(JsonText, SpacedStringsEscapeAsNlohmannDoes) {
  std::vector<std::string> texts = {"", "plain", "a\"b\\c/d", "</script>", std::string("nul\0in", 6),
                                    "Tiếng Việt \"x\"\n", std::string("bad\xff\xfe utf8 \x01"),
                                    "window.__zr.send(\"x\", [{\"dataBase64\": \"QUJD+/==\"}], null)"};
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  for (const bool ascii : {true, false}) {
    for (const auto& t : texts) {
      const ojson v = t;
      const std::string want = v.dump(-1, ' ', ascii, ojson::error_handler_t::replace);
      EXPECT_EQ(json_text::spaced(v, ascii), want) << "ascii=" << ascii << " text=" << ojson(t).dump(-1, ' ', true, ojson::error_handler_t::replace);
      ojson wrapped = ojson::object();
      wrapped["k"] = ojson::array({t, 1});
      EXPECT_EQ(json_text::spaced(wrapped, ascii), "{\"k\": [" + want + ", 1]}");
    }
  }
}

TEST(JsonText, CanonicalSortsEveryDepth) {
  ojson v = json_text::parse(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":"ư","A":0})");
  EXPECT_EQ(json_text::canonical(v), R"({"A":0,"a":"ư","b":{"x":[{"c":2,"d":1}],"y":1}})");
}

TEST(JsonText, InvalidUtf8NeverThrows) {
  ojson v = std::string("a\xff" "b");
  EXPECT_NO_THROW(json_text::compact(v));
}

TEST(JsonText, QuoteIsSafeInsideScript) {
  EXPECT_EQ(json_text::quote("a\"b"), R"("a\"b")");
  EXPECT_EQ(json_text::quote("</script>"), R"("<\/script>")");
  EXPECT_EQ(json_text::quote("x\u2028y"), R"("x\u2028y")");
}

TEST(JsonText, TryParseReportsDiscarded) {
  EXPECT_TRUE(json_text::try_parse("{").is_discarded());
  EXPECT_EQ(json_text::try_parse(R"({"z":1,"a":2})").begin().key(), "z");
}

TEST(JsonText, WriterWritesWhatCompactWrites) {
  // Texts at every edge of the plain-text shortcut: escapes, 0x7f, each UTF-8 length and the
  // malformed forms (overlong, surrogate, past U+10FFFF, cut short, stray continuation).
  const std::vector<std::string> texts = {
      "", "plain", "Cô gái đẹp 😀", "quote\" back\\ slash", "line\nfeed\ttab\r\b\f", std::string("nul\0x", 5),
      "\x01\x1f", "\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
      "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\xff", "\x80", "ab\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xe2\x28\xa1", "mixed \xff đ \xc3",
      // Longer runs, with the byte to escape at each place of an eight-byte step.
      "abcdefghijklmnopqrstuvwx", "abcdefgh\"ijklmnop", "abcdefghijklmno\\", "abcdefghijklmnop\x1f", "abcdefg\x7fhij",
      "abcdefghijklmnop\xff", "abcdefghijklmnop\xe1\xba\xa1" "bcdefgh", "0123456789abcde\n0123456789",
      // Escapes already written before a malformed byte further on: none of them may stay.
      "esc\"aped\\\x01 then \xff", "đ\tđ\xc3", "abcdefgh\"ijklmnop\xed\xa0\x80",
      // Escapes and non-ASCII in turn, across eight-byte steps.
      "Cô \"gái\" đẹp\n\x1f\u00e9\x7f\"\"\\\\ 😀abcdefgh\"", "\"abcdefgh", "abcdefg\"", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\"",
      // Accented text read byte by byte: sequences cut at the end, the three-byte leads with a
      // narrower second byte, and a long plain run back to eight-byte steps before an escape.
      "đđ\xc3", "ảả\xe1\xba", "ả\xed\x9f\xbf\xed\xa0\x80", "ả\xe0\xa0\x80\xe0\x9f\xbf", "ả\xef\xbf\xbf\xf4\x8f\xbf\xbf",
      "Một cô gái mặc áo dài trắng đi dạo trên phố cổ Hội An lúc hoàng hôn \"f/1.4\" số 12",
      "đ" "abcdefghijklmnopqrstuvwxyz" "\"\x01" "đ", "ả" "abcdefghijklmnopqrstuvwxyz" "ả\xff"};
  ojson arr = ojson::array();
  std::string out;
  {
    json_text::Writer w(out);
    w.begin_array();
    for (const auto& t : texts) {
      arr.push_back(t);
      w.string(t);
    }
    w.end_array();
  }
  EXPECT_EQ(out, json_text::compact(arr));

  // Members, nesting, numbers and whole values in their places.
  ojson obj = ojson::object();
  obj["a"] = 1;
  obj["đ\"k"] = -2.5;
  obj["n"] = nullptr;
  obj["big"] = INT64_MIN;
  obj["r"] = 1765432109.123456;
  obj["v"] = ojson::parse(R"({"x":[1,{"y":"z"}],"e":[]})");
  obj["list"] = ojson::array({ojson::object(), ojson::array(), 0.1});
  out.clear();
  {
    json_text::Writer w(out);
    w.begin_object();
    w.key("a");
    w.integer(1);
    w.key("đ\"k");
    w.real(-2.5);
    w.key("n");
    w.null();
    w.key("big");
    w.integer(INT64_MIN);
    w.key("r");
    w.real(1765432109.123456);
    w.key("v");
    w.value(obj["v"]);
    w.key("list");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.real(0.1);
    w.end_array();
    w.end_object();
  }
  EXPECT_EQ(out, json_text::compact(obj));
}

namespace {

// {"k0":0,"k1":0,...} of n members.
std::string members(std::size_t n) {
  std::string s = "{";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

}  // namespace

TEST(JsonText, ObjectsOfTooManyMembersAreRefusedWhereTheyGoPastTheLimit) {
  using zrstudio::json_text::Excess;
  const std::size_t max = zrstudio::json_text::MAX_MEMBERS;
  const std::string at_limit = members(max);
  const std::string past = members(max + 1);
  EXPECT_EQ(zrstudio::json_text::parse(at_limit).size(), max);
  EXPECT_THROW(zrstudio::json_text::parse(past), nlohmann::json::parse_error);
  EXPECT_TRUE(zrstudio::json_text::try_parse(past).is_discarded());
  auto e = zrstudio::json_text::excess_at(past);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Excess::Members);
  EXPECT_EQ(e->at, past.rfind(','));
  EXPECT_EQ(e->what(), "an object of more than 4096 members");

  struct Case {
    std::string text;
    std::optional<std::size_t> at;  // where a limit of 2 members is passed
  } cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"b":2,"c":3})", 12},
      {R"([1,2,3,4,5])", std::nullopt},                     // arrays have no limit
      {R"({"a":[1,2,3],"b":{"c":1,"d":2}})", std::nullopt},  // each object counts its own
      {R"({"a":"x,y,z","b":2})", std::nullopt},              // commas in strings do not count
      {R"({"a":"\"","b":2,"c":3})", 15},
      {R"([{"a":1,"b":2},{"a":1,"b":2,"c":3}])", 27},
  };
  for (const auto& c : cases) {
    auto got = zrstudio::json_text::excess_at(c.text, zrstudio::json_text::MAX_DEPTH, 2);
    EXPECT_EQ(got ? std::optional<std::size_t>(got->at) : std::nullopt, c.at) << c.text;
  }
}

TEST(JsonText, ManyObjectsJustUnderTheMemberLimitCannotAddUpEither) {
  // Each object alone is allowed; together their look-ups pass the budget of one text.
  std::string list = "[";
  const std::string one = members(zrstudio::json_text::MAX_MEMBERS);
  for (int i = 0; i < 12; ++i) list += (i ? "," : "") + one;
  list += "]";
  auto e = zrstudio::json_text::excess_at(list);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, zrstudio::json_text::Excess::Members);
  // A long list of ordinary records is far from it.
  std::string records = "[";
  for (int i = 0; i < 20000; ++i)
    records += std::string(i ? "," : "") + R"({"id":"t1","seq":1,"kind":"image","prompt":"p","status":"done"})";
  records += "]";
  EXPECT_FALSE(zrstudio::json_text::excess_at(records));
}
