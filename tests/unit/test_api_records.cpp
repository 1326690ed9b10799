// Request records read from JSON values: defaults, declared order, required fields, the
// null rule, and in-process construction.
#include <gtest/gtest.h>

#include <functional>

#include "zrstudio/api/records.h"
#include "zrstudio/base/json_text.h"

using namespace zrstudio;
using api::ojson;

namespace {

// Reads a body into record R and returns its fields as compact JSON, or "422 " and the issues if
// there were any. One text for both outcomes lets the tables below compare against a literal, and
// the prefix tells the two apart.
template <class R>
std::string read_fields(const std::string& body) {
  api::Issues issues;
  R rec = api::record_from_json<R>(ojson::parse(body), issues);
  if (!issues.empty()) return "422 " + json_text::compact(issues.list);
  return json_text::compact(api::fields_of(rec));
}

// Gives the issues alone and drops the record. An accepted body yields "[]".
template <class R>
std::string issues_of(const std::string& body) {
  api::Issues issues;
  api::record_from_json<R>(ojson::parse(body), issues);
  return json_text::compact(issues.list);
}

// Each record with the smallest body it accepts: the field map shows every field in declared
// order with its default.
TEST(ApiRecords, SmallestBodiesGiveTheDefaultsInDeclaredOrder) {
  // The records are different types, so each row wraps its read in a function, and one loop can
  // run them all.
  struct Case {
    const char* name;
    std::function<std::string()> read;
    const char* fields;
  } cases[] = {
      {"SettingsIn", [] { return read_fields<api::SettingsIn>("{}"); },
       R"({"output_dir":null,"max_retries":null,"image_timeout":null,"video_timeout":null,"tour_done":null,"stats_enabled":null,"use_topup":null,"video_when_out":null,"touch_vpn":null,"vpn_location":null,"move_old":false})"},
      {"UrlIn", [] { return read_fields<api::UrlIn>(R"({"url":"https://a"})"); }, R"({"url":"https://a"})"},
      {"LangIn", [] { return read_fields<api::LangIn>(R"({"lang":"en"})"); }, R"({"lang":"en"})"},
      {"ProjectIn", [] { return read_fields<api::ProjectIn>(R"({"name":""})"); }, R"({"name":""})"},
      {"CreateIn", [] { return read_fields<api::CreateIn>(R"({"project_id":"p","kind":"image","prompts":[]})"); },
       R"({"project_id":"p","kind":"image","prompts":[],"ratio":"9:16","mode":"free","refs":[],"ref_mode":"pair","ref_group":1,"model_refs":[],"rotate_refs":[],"rotate_label":"bộ đồ","videos":[],"use_characters":true,"run":true,"cont_session":null,"cont_account":null,"check_only":false})"},
      {"TaskEdit", [] { return read_fields<api::TaskEdit>("{}"); },
       R"({"prompt":null,"ratio":null,"refs":null,"rerun":false})"},
      {"ContinueIn", [] { return read_fields<api::ContinueIn>(R"({"prompt":"x"})"); },
       R"({"prompt":"x","kind":null,"refs":[],"run":true})"},
      {"LinksIn", [] { return read_fields<api::LinksIn>(R"({"urls":[]})"); }, R"({"urls":[],"account_id":""})"},
      {"ContinueLinkIn", [] { return read_fields<api::ContinueLinkIn>(R"({"prompt":"x","project_id":"p"})"); },
       R"({"urls":[],"url":"","account_id":"","prompt":"x","project_id":"p","kind":"video","ratio":"9:16","refs":[],"run":true})"},
      {"ActionIn", [] { return read_fields<api::ActionIn>(R"({"ids":["a"],"action":"stop"})"); },
       R"({"ids":["a"],"action":"stop","fresh":false})"},
      {"RunIn", [] { return read_fields<api::RunIn>(R"({"project_id":"p"})"); },
       R"({"project_id":"p","what":"all","kind":null,"fresh":false})"},
      {"UploadIn", [] { return read_fields<api::UploadIn>(R"({"name":"a.png","data":"QQ=="})"); },
       R"({"name":"a.png","data":"QQ=="})"},
      {"MergeIn", [] { return read_fields<api::MergeIn>(R"({"project_id":"p","files":[]})"); },
       R"({"project_id":"p","files":[],"name":"","kind":"video"})"},
      {"FilesIn", [] { return read_fields<api::FilesIn>(R"({"files":["a/b.png"]})"); }, R"({"files":["a/b.png"]})"},
      {"SaveIn", [] { return read_fields<api::SaveIn>(R"({"file":"a.mp4"})"); }, R"({"file":"a.mp4"})"},
      {"OpenIn", [] { return read_fields<api::OpenIn>("{}"); }, R"({"path":""})"},
      {"CharIn", [] { return read_fields<api::CharIn>(R"({"name":"Lan"})"); }, R"({"name":"Lan","note":"","images":[]})"},
      {"CharEdit", [] { return read_fields<api::CharEdit>("{}"); },
       R"({"name":null,"note":null,"add":[],"remove":[]})"},
      {"DetectIn", [] { return read_fields<api::DetectIn>(R"({"prompts":["a"]})"); }, R"({"prompts":["a"]})"},
      {"AccountIn", [] { return read_fields<api::AccountIn>("{}"); },
       R"({"name":null,"email":null,"enabled":null,"image_threads":null,"video_threads":null,"proxy_id":null})"},
      {"BulkIn", [] { return read_fields<api::BulkIn>(R"({"action":"quota"})"); }, R"({"action":"quota"})"},
      {"LimitsIn", [] { return read_fields<api::LimitsIn>("{}"); },
       R"({"max_parallel_accounts":null,"max_total_threads":null})"},
      {"ModeIn", [] { return read_fields<api::ModeIn>(R"({"mode":"sequential"})"); }, R"({"mode":"sequential"})"},
      {"ProxyText", [] { return read_fields<api::ProxyText>(R"({"text":""})"); }, R"({"text":""})"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.read(), k.fields) << k.name;
}

TEST(ApiRecords, RequiredFieldsAreReportedTogether) {
  // Both missing fields are reported in one answer, in declared order. The input shown is the
  // whole body, since a missing field has no value of its own to show.
  EXPECT_EQ(issues_of<api::ContinueLinkIn>(R"({"url":"u"})"),
            R"([{"type":"missing","loc":["body","prompt"],"msg":"Field required","input":{"url":"u"}},)"
            R"({"type":"missing","loc":["body","project_id"],"msg":"Field required","input":{"url":"u"}}])");
  EXPECT_EQ(issues_of<api::UploadIn>("{}"),
            R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{}},)"
            R"({"type":"missing","loc":["body","data"],"msg":"Field required","input":{}}])");
}

TEST(ApiRecords, NullOnlyWhereTheFieldIsOptional) {
  // Fields whose default is null accept an explicit null. Those with a real default, such as ratio
  // or move_old, refuse it and do not fall back to that default.
  struct Case {
    const char* name;
    std::function<std::string()> read;
    bool accepted;
  } cases[] = {
      {"CreateIn ratio null", [] { return read_fields<api::CreateIn>(R"({"project_id":"p","kind":"image","prompts":[],"ratio":null})"); }, false},
      {"CreateIn cont_session null", [] { return read_fields<api::CreateIn>(R"({"project_id":"p","kind":"image","prompts":[],"cont_session":null})"); }, true},
      {"SettingsIn move_old null", [] { return read_fields<api::SettingsIn>(R"({"move_old":null})"); }, false},
      {"SettingsIn output_dir null", [] { return read_fields<api::SettingsIn>(R"({"output_dir":null})"); }, true},
      {"AccountIn proxy_id null", [] { return read_fields<api::AccountIn>(R"({"proxy_id":null})"); }, true},
      {"TaskEdit refs null", [] { return read_fields<api::TaskEdit>(R"({"refs":null})"); }, true},
      {"CharEdit add null", [] { return read_fields<api::CharEdit>(R"({"add":null})"); }, false},
      {"OpenIn path null", [] { return read_fields<api::OpenIn>(R"({"path":null})"); }, false},
  };
  for (const auto& k : cases) {
    std::string got = k.read();
    // A result that does not start with "422 " counts as accepted, and this must agree with the
    // expected flag. The text is printed because it says what was refused.
    EXPECT_EQ(got.rfind("422 ", 0) != 0, k.accepted) << k.name << ": " << got;
  }
}

TEST(ApiRecords, ValuesAreTakenAsGivenAndTypesChecked) {
  // The empty text, false and 0 are values, not none.
  EXPECT_EQ(read_fields<api::AccountIn>(R"({"proxy_id":"","enabled":false,"image_threads":0})"),
            R"({"name":null,"email":null,"enabled":false,"image_threads":0,"video_threads":null,"proxy_id":""})");
  // A whole-valued real is that integer; out-of-range values are the handler's business.
  EXPECT_EQ(read_fields<api::LimitsIn>(R"({"max_total_threads":500.0,"max_parallel_accounts":-3})"),
            R"({"max_parallel_accounts":-3,"max_total_threads":500})");
  // Mixed reference items of an edit pass untouched (the handler normalises them).
  EXPECT_EQ(read_fields<api::TaskEdit>(R"({"refs":["/a.png",{"path":"/b.png","role":"ref"},7]})"),
            R"({"prompt":null,"ratio":null,"refs":["/a.png",{"path":"/b.png","role":"ref"},7],"rerun":false})");
  // Values are not converted between types: "1" and 1 are no booleans, "3" is no integer, and true
  // is no integer either. 1.5 has an issue type of its own, since whole reals such as 500.0 are
  // accepted.
  struct Case {
    const char* name;
    std::function<std::string()> issues;
    const char* type;
  } cases[] = {
      {"bool as text", [] { return issues_of<api::SettingsIn>(R"({"touch_vpn":"1"})"); }, "bool_type"},
      {"bool as number", [] { return issues_of<api::SettingsIn>(R"({"tour_done":1})"); }, "bool_type"},
      {"int as text", [] { return issues_of<api::SettingsIn>(R"({"max_retries":"3"})"); }, "int_type"},
      {"int as bool", [] { return issues_of<api::LimitsIn>(R"({"max_total_threads":true})"); }, "int_type"},
      {"int with fraction", [] { return issues_of<api::CreateIn>(R"({"project_id":"p","kind":"k","prompts":[],"ref_group":1.5})"); }, "int_from_float"},
      {"text as number", [] { return issues_of<api::ProjectIn>(R"({"name":3})"); }, "string_type"},
      {"list as text", [] { return issues_of<api::DetectIn>(R"({"prompts":"one"})"); }, "list_type"},
      {"edit refs as object", [] { return issues_of<api::TaskEdit>(R"({"refs":{"path":"/a"}})"); }, "list_type"},
  };
  for (const auto& k : cases) {
    auto list = ojson::parse(k.issues());
    // Exactly one issue per case. A second would mean that a field other than the one under test
    // was refused too.
    ASSERT_EQ(list.size(), 1u) << k.name;
    EXPECT_EQ(list[0]["type"], k.type) << k.name;
  }
}

TEST(ApiRecords, InProcessConstructionRefusesWhatDoesNotFit) {
  // Builds a record from a JSON value inside the program, without a request. It applies the same
  // field rules, but reports a misfit by throwing instead of filling an issue list.
  auto in = api::make_record<api::ActionIn>(ojson{{"ids", {"t1", "t2"}}, {"action", "retry"}, {"fresh", true}});
  EXPECT_EQ(in.ids, (api::TextList{"t1", "t2"}));
  EXPECT_TRUE(in.fresh);
  // Each record owns its lists.
  auto a = api::make_record<api::MergeIn>(ojson{{"project_id", "p"}, {"files", ojson::array()}});
  auto b = api::make_record<api::MergeIn>(ojson{{"project_id", "p"}, {"files", ojson::array()}});
  // Adding to one record's list must not show in the other, even though both were built from equal
  // empty lists.
  a.files.push_back("x.mp4");
  EXPECT_TRUE(b.files.empty());
  try {
    api::make_record<api::MergeIn>(ojson{{"project_id", "p"}, {"files", "a.mp4"}});
    // Reached only if nothing was thrown. Without it the test would pass on a silently accepted
    // value.
    FAIL() << "accepted a text for a list";
  } catch (const api::ValidationError& e) {
    ASSERT_EQ(e.issues.size(), 1u);
    EXPECT_EQ(e.issues[0]["loc"], ojson::array({"body", "files"}));
  }
}

TEST(ApiRecords, OkEnvelopeAndRefusalShapes) {
  EXPECT_EQ(json_text::compact(api::ok()), R"({"ok":true})");
  EXPECT_EQ(json_text::compact(api::ok({{"n", 0}})), R"({"ok":true,"n":0})");
  EXPECT_EQ(json_text::compact(api::ok({{"id", "a"}, {"seq", 3}})), R"({"ok":true,"id":"a","seq":3})");
  // The extra fields keep the order they were given in, z before a, and follow ok.
  EXPECT_EQ(json_text::compact(api::ok_with(ojson{{"z", 1}, {"a", 2}})), R"({"ok":true,"z":1,"a":2})");
  // Without a text of its own, a refusal uses the standard phrase of its status, "Not Found" for
  // 404.
  EXPECT_EQ(api::refusal_reply(api::HttpRefusal(404)).body, R"({"detail":"Not Found"})");
  EXPECT_EQ(api::refusal_reply(api::HttpRefusal(400, "Không có dự án")).body, R"({"detail":"Không có dự án"})");
  EXPECT_STREQ(api::HttpRefusal(400, "Không có dự án").what(), "Không có dự án");
}

}  // namespace

TEST(ApiRecords, NestingIsCountedOnTheTextOutsideStrings) {
  // Exactly as many levels as allowed, which must still pass. one_more wraps it in a single
  // further pair to go just over.
  const std::string deep_ok = std::string(api::MAX_BODY_DEPTH, '[') + std::string(api::MAX_BODY_DEPTH, ']');
  const std::string one_more = "[" + deep_ok + "]";
  // The second member is the offset of the bracket that goes one level too deep, or nothing when
  // the text is within the limit.
  struct Case {
    std::string text;
    std::optional<std::size_t> at;
  };
  // In one_more the first bracket too many is at offset 256. Behind the 6 characters of {"a": and
  // a blank, the object is level 1 and the bracket at offset 6 is level 2, so level 257 falls at 6
  // + 255 = 261, which is the limit plus 5.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {deep_ok, std::nullopt},
      {one_more, api::MAX_BODY_DEPTH},
      {"{\"a\": " + one_more + "}", api::MAX_BODY_DEPTH + 5},
      // Brackets inside texts, escaped quotes included, are not nesting.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", std::nullopt},
      // Closing brackets never count below zero (bad JSON is the parser's to report).
      {"]]]]" + deep_ok, std::nullopt},
  };
  // Only the first 40 characters are printed, since the generated texts run to hundreds of
  // brackets.
  for (const auto& c : cases) EXPECT_EQ(api::too_deep_at(c.text), c.at) << c.text.substr(0, 40);
}

TEST(ApiRecords, TooDeepBodyIsRefusedBeforeItIsRead) {
  api::Request req;
  // The request is built by hand, so the flag must be set along with the text for the body to
  // count as present.
  req.has_body = true;
  // 100000 levels would be a heavy load for a parser that recurses, so the depth has to be counted
  // on the raw text first. The record is never filled.
  req.body = "{\"name\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  api::Issues issues;
  api::read_record<api::ProjectIn>(req, issues);
  // The object is level 1 and the brackets start at offset 9 with level 2, so level 257 is at 9 +
  // 255 = 264, the position reported in loc.
  EXPECT_EQ(json_text::compact(issues.list),
            "[{\"type\":\"json_invalid\",\"loc\":[\"body\",264],\"msg\":\"JSON decode error\",\"input\":{},"
            "\"ctx\":{\"error\":\"nested deeper than 256 levels\"}}]");
}

// Names, labels and notes have a ceiling counted in characters, not bytes; the refused text is
// not echoed back whole.
TEST(ApiRecords, ShortTextsHaveACeilingInCharacters) {
  // Builds a body with a single field and lets the JSON library do the escaping. Records that need
  // more fields spell out their text below.
  auto body = [](const char* field, const std::string& v) { return ojson({{field, v}}).dump(); };
  std::string viet200, viet201;
  // 200 letters make 600 bytes, so a limit counted in bytes would refuse the text that must still
  // be accepted at 200.
  for (int i = 0; i < 200; ++i) viet200 += "ệ";  // three bytes each
  viet201 = viet200 + "ệ";
  // Pairs of cases sit on both sides of a ceiling: 200 and 201 for names, 5000 and 5001 for notes.
  // The other rows check that the same ceiling applies to further fields.
  struct Case {
    std::string name;
    std::function<std::string()> issues;
    bool refused;
  } cases[] = {
      {"project name at 200", [&] { return issues_of<api::ProjectIn>(body("name", viet200)); }, false},
      {"project name at 201", [&] { return issues_of<api::ProjectIn>(body("name", viet201)); }, true},
      {"account name", [&] { return issues_of<api::AccountIn>(body("name", viet201)); }, true},
      {"account email", [&] { return issues_of<api::AccountIn>(body("email", std::string(100000, 'e'))); }, true},
      {"join name", [&] { return issues_of<api::MergeIn>(R"({"project_id":"p","files":[],"name":")" + viet201 + "\"}"); }, true},
      {"rotate label", [&] { return issues_of<api::CreateIn>(R"({"project_id":"p","kind":"image","prompts":[],"rotate_label":")" + viet201 + "\"}"); }, true},
      {"upload file name", [&] { return issues_of<api::UploadIn>(R"({"data":"","name":")" + viet201 + "\"}"); }, true},
      {"character note at 5000", [&] { return issues_of<api::CharIn>(R"({"name":"a","note":")" + std::string(5000, 'n') + "\"}"); }, false},
      {"character note at 5001", [&] { return issues_of<api::CharEdit>(R"({"note":")" + std::string(5001, 'n') + "\"}"); }, true},
      // Prompts are bounded only by the body ceiling.
      {"long prompt", [&] { return issues_of<api::ContinueIn>(body("prompt", std::string(100000, 'p'))); }, false},
  };
  for (auto& c : cases) {
    std::string got = c.issues();
    // Accepted cases must give no issues at all. The rest of the loop reads the one issue that a
    // refused case produces.
    if (!c.refused) {
      EXPECT_EQ(got, "[]") << c.name;
      continue;
    }
    auto list = ojson::parse(got);
    ASSERT_EQ(list.size(), 1u) << c.name << ": " << got.substr(0, 300);
    EXPECT_EQ(list[0]["type"], "string_too_long") << c.name;
    EXPECT_NE(list[0]["msg"].get<std::string>().find("at most"), std::string::npos) << c.name;
    // Cut to the ceiling (plus an ellipsis): never the oversized text itself.
    const auto max = list[0]["ctx"]["max_length"].get<std::size_t>();
    // The bound is in bytes: up to 3 for each kept letter plus 3 for the ellipsis. With a ceiling
    // of 200 that is 603, which the 201 Vietnamese letters reach exactly when cut.
    EXPECT_LE(list[0]["input"].get<std::string>().size(), max * 3 + 3) << c.name;
  }
}

// A 422 stays small whatever the body: fifty issues listed and the rest counted, echoed texts
// and structures cut.
TEST(ApiRecords, IssueListsAndEchoedInputsAreBounded) {
  // Numbers where texts are expected: every one of the 100000 items is an issue, which makes this
  // the worst case for the size of the reply.
  ojson prompts = ojson::array();
  for (int i = 0; i < 100000; ++i) prompts.push_back(i);
  api::Issues issues;
  api::record_from_json<api::DetectIn>(ojson{{"prompts", prompts}}, issues);
  // The counter goes on past the 50 issues that are stored, so the reply can still say how many
  // there were.
  EXPECT_EQ(issues.count(), 100000u);
  EXPECT_EQ(issues.list.size(), 50u);
  // Issues are kept in list order, so the fiftieth stored one belongs to item 49.
  EXPECT_EQ(issues.list[49]["loc"], ojson({"body", "prompts", 49}));
  const ojson detail = ojson::parse(api::validation_reply(issues).body)["detail"];
  // The reply adds one closing entry to the 50 stored issues. Its "more" is the rest: 100000 - 50
  // = 99950.
  ASSERT_EQ(detail.size(), 51u);
  EXPECT_EQ(detail[50]["type"], "too_many_issues");
  EXPECT_EQ(detail[50]["ctx"]["more"], 99950);

  // Texts cut to 200 characters (not bytes) and an ellipsis; structures to a few dozen members.
  std::string viet;
  for (int i = 0; i < 300; ++i) viet += "ệ";
  // Three shapes in one value: a text over the limit, a small list that fits, and a huge list. The
  // cuts must also apply to values nested inside the object.
  const ojson echo = api::echo_of(ojson{{"a", viet}, {"b", ojson::array({std::string(199, 'x'), 7, nullptr})},
                                        {"c", prompts}});
  std::string viet200;
  for (int i = 0; i < 200; ++i) viet200 += "ệ";
  EXPECT_EQ(echo["a"], viet200 + "…");
  // 199 characters are under the limit of 200, so this list comes back unchanged, with its number
  // and its null.
  EXPECT_EQ(echo["b"], ojson::array({std::string(199, 'x'), 7, nullptr}));
  EXPECT_LT(echo["c"].size(), 50u);
  // The size of the whole echo is checked as well, as the parts could each be cut and still add up
  // to a large reply.
  EXPECT_LT(json_text::compact(echo).size(), 2000u);

  // A number beyond the range of a double is malformed JSON like any other.
  api::Request req;
  req.has_body = true;
  // The text is valid JSON by its grammar, but 1e400 is above the largest double, about 1.8e308.
  // The reported position 9 is where the number begins, and the message is the parser's own.
  req.body = R"({"name": 1e400})";
  api::Issues bad;
  api::read_record<api::ProjectIn>(req, bad);
  EXPECT_EQ(json_text::compact(bad.list),
            "[{\"type\":\"json_invalid\",\"loc\":[\"body\",9],\"msg\":\"JSON decode error\",\"input\":{},"
            "\"ctx\":{\"error\":\"number overflow parsing '1e400'\"}}]");
}
