#include "zrstudio/base/json_text.h"

#include <gtest/gtest.h>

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
