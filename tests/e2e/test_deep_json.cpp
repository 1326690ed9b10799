// Text nested a million levels deep reaches every reader of JSON from outside the process: each
// refuses it in its own usual way, and the process lives on (copying or printing such a value
// would need a million nested calls).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "simple_http.h"
#include "test_routes_harness.h"
#include "zrstudio/api/guides.h"
#include "zrstudio/api/proxy_routes.h"
#include "zrstudio/base/json_depth.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"
#include "zrstudio/update/updater.h"
#include "zrstudio/writer/writer.h"

using namespace zrstudio;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t DEPTH = 1000000;

std::string nested(const std::string& inner) { return std::string(DEPTH, '[') + inner + std::string(DEPTH, ']'); }

// What a reader made of the text: its refusal in its own words, or what it gave back.
using Reader = std::function<std::string(const std::string& text)>;

std::string thrown(const std::function<void()>& f) {
  try {
    f();
    return "no refusal";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(DeepJson, EveryOutsideReaderRefusesAMillionLevels) {
  routes_test::fresh_db();
  zrtest::SimpleHttp web;
  const std::string sig = std::string(86, 'A') + "==";  // 64 bytes: the check reaches the signature
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    const char* reader;
    std::string text;
    Reader read;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"json_text::parse", nested("1"),
       [](const std::string& t) { return thrown([&] { (void)json_text::parse(t); }); },
       "[json.exception.parse_error.101] parse error at byte 257: syntax error - nested deeper than 256 levels"},
      {"json_text::try_parse", nested("1"),
       [](const std::string& t) { return json_text::try_parse(t).is_discarded() ? "discarded" : "read"; },
       "discarded"},
      {"chat answer", R"(Đây: {"scenes":[{"scene":)" + nested("1") + R"(,"prompt":"a cat"}]})",
       [](const std::string& t) { return writer::parse_reply(t) ? "read" : "no object"; }, "no object"},
      {"chat answer in a block", "```json\n{\"a\": " + nested("") + "}\n```",
       [](const std::string& t) { return writer::parse_reply(t) ? "read" : "no object"; }, "no object"},
      {"update manifest", R"({"sig":")" + sig + R"(","version":"9.9.9","x":)" + nested("1.5") + "}",
       [&](const std::string& t) {
         return thrown([&] { (void)updater::read_manifest(t, key, routes_test::app_base()); });
       },
       "bản cập nhật trên máy chủ không đọc được (không phải JSON UTF-8)"},
      {"guides list", R"({"guides":)" + nested("") + "}",
       [&](const std::string& t) {
         web.add_route({{"path", "/guides"}, {"body", t}});
         return thrown([&] { (void)api::fetch_guides(web.url("/guides")); });
       },
       "[json.exception.parse_error.101] parse error at byte 266: syntax error - nested deeper than 256 levels"},
      {"proxy check and IP service", R"({"query":"1.2.3.4","country":)" + nested("") + "}",
       [&](const std::string& t) {
         // The stand-in is both the proxy and the service behind it.
         ::setenv("TARVO_IPGEO_URL", web.url("").c_str(), 1);
         const std::string path(api::IPGEO_PATH.substr(0, api::IPGEO_PATH.find('?')));
         web.add_route({{"path", web.url("") + path}, {"body", t}});  // asked through the proxy
         web.add_route({{"path", path}, {"body", t}});                // asked directly
         return api::_check_proxy(ojson{{"host", "127.0.0.1"}, {"port", web.port()}}).status;
       },
       "dead"},
      {"list read back from the store", nested("\"a.png\""),
       [](const std::string& t) { return db::task_json_column(ojson(t), "outputs", "t1").dump(); }, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.reader;
  // The guides list that could not be read was not cached.
  EXPECT_FALSE(fs::exists(api::GUIDES_CACHE()));
  // The proxy check really asked the service.
  EXPECT_FALSE(web.requests().empty());
}

TEST(DeepJson, TheLimitIsTheRequestBodiesOne) {
  // 256 levels read; 257 do not; brackets inside strings do not count.
  EXPECT_NO_THROW(json_text::parse(std::string(256, '[') + std::string(256, ']')));
  EXPECT_THROW(json_text::parse(std::string(257, '[') + std::string(257, ']')), nlohmann::json::parse_error);
  EXPECT_NO_THROW(json_text::parse("[\"" + std::string(1000, '[') + "\"]"));
  EXPECT_EQ(json_text::too_deep_at("[\"\\\"[\", [[]]]", 2), 9u);
  EXPECT_EQ(json_text::too_deep_at(R"(["\\", [[]]])", 2), 8u);
  EXPECT_EQ(json_text::too_deep_at(R"(["[[[[)", 2), std::nullopt);
}

TEST(DeepJson, EveryOutsideReaderRefusesAnObjectOfVeryManyMembers) {
  // A hundred and fifty thousand members (within every size limit): read as they are, over ten
  // thousand million key comparisons.
  routes_test::fresh_db();
  zrtest::SimpleHttp web;
  std::string members;
  for (int i = 0; i < 150000; ++i) members += ",\"m" + std::to_string(i) + "\":0";
  const std::string sig = std::string(86, 'A') + "==";
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string refused = "an object of more than 4096 members";
  struct Case {
    const char* reader;
    std::function<std::string()> read;
    std::string expected;  // the whole answer, or a part of the refusal's text
  } cases[] = {
      {"json_text::parse", [&] { return thrown([&] { (void)json_text::parse("{\"a\":1" + members + "}"); }); }, refused},
      {"chat answer",
       [&] { return writer::parse_reply("Đây: {\"scenes\":[]" + members + "}") ? "read" : "no object"; }, "no object"},
      {"update manifest",
       [&] {
         return thrown([&] {
           (void)updater::read_manifest(R"({"sig":")" + sig + R"(","version":"9.9.9")" + members + "}", key,
                                        routes_test::app_base());
         });
       },
       "bản cập nhật trên máy chủ không đọc được (không phải JSON UTF-8)"},
      {"guides list",
       [&] {
         web.add_route({{"path", "/guides"}, {"body", R"({"guides":[])" + members + "}"}});
         return thrown([&] { (void)api::fetch_guides(web.url("/guides")); });
       },
       refused},
  };
  for (const auto& c : cases) {
    const std::string got = c.read();
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.reader << ": " << got.substr(0, 200);
  }
  EXPECT_FALSE(fs::exists(api::GUIDES_CACHE()));
}
