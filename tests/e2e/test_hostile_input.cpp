// The program at its default settings under hostile requests: files of the output folder that
// would run in the page, links named like pictures, writes through linked folders, bodies that
// would make huge replies or overflow numbers, stored texts without a limit, broken framing,
// unknown accounts, leftovers of a killed start, and descriptors running out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app_harness.h"
#include "raw_connections.h"

using namespace zrtest;
using json = nlohmann::json;

namespace {

struct Raw {
  int status = 0;
  std::string head;  // status line and header fields, lower-cased
  std::string body;
  bool closed = false;  // the server closed the connection after the reply
  bool has(const std::string& lower_field) const { return head.find(lower_field) != std::string::npos; }
};

// Sends `request` as it is and reads until the server closes the connection (or `timeout`).
Raw raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout = 20s) {
  Raw r;
  int fd = connect_to(port);
  if (fd < 0) return r;
  send_all(fd, request);
  std::string resp;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 100);
    if (pr < 0) break;
    if (pr == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto he = resp.find("\r\n\r\n");
  auto sp = resp.find(' ');
  if (sp == std::string::npos || he == std::string::npos) return r;
  r.status = std::atoi(resp.c_str() + sp + 1);
  r.head = resp.substr(0, he);
  for (auto& c : r.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.body = resp.substr(he + 4);
  return r;
}

Raw get(int port, const std::string& target) {
  return raw_exchange(port, "GET " + target + " HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n");
}

void start_server(AppHarness& app) {
  app.env["DISPLAY"] = std::nullopt;
  app.start({"--server"});
  ASSERT_TRUE(app.wait_port()) << app.err();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    v.push_back(it->path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(HostileInput, OutputFilesThatAreNotPicturesOrVideosAreOnlyDownloads) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  const fs::path out = app.dir() / "outputs";
  write_file(out / "page.html", "<script>fetch('/api/projects',{method:'POST'})</script>");
  write_file(out / "pic.svg", "<svg xmlns='http://www.w3.org/2000/svg' onload='alert(1)'/>");
  write_file(out / "notes", "<html><script>alert(1)</script></html>");
  write_file(out / "a.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write_file(out / "clip.mp4", std::string(64, '\0'));

  struct Case {
    const char* name;
    const char* type;  // null: a download
  } cases[] = {{"page.html", nullptr}, {"pic.svg", nullptr}, {"notes", nullptr},
               {"a.png", "content-type: image/png"}, {"clip.mp4", "content-type: video/mp4"}};
  for (const auto& c : cases) {
    Raw r = get(port, std::string("/files/") + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.has("x-content-type-options: nosniff")) << c.name << "\n" << r.head;
    if (c.type) {
      EXPECT_TRUE(r.has(c.type)) << r.head;
      EXPECT_FALSE(r.has("content-disposition")) << r.head;
    } else {
      EXPECT_TRUE(r.has("content-type: application/octet-stream")) << r.head;
      EXPECT_TRUE(r.has("content-disposition: attachment")) << r.head;
    }
  }
  // Every reply of the picture routes says the same, refusals included.
  for (const std::string target : {"/thumb/a.png?w=120", "/thumb/nothing.png", "/api/local-image?path=/nothing.png",
                                   "/api/local-video?path=/nothing.mp4", "/files/nothing.png"}) {
    Raw r = get(port, target);
    EXPECT_NE(r.status, 0) << target;
    EXPECT_TRUE(r.has("x-content-type-options: nosniff")) << target << "\n" << r.head;
  }
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, ALinkNamedLikeAPictureIsNeverCopiedIn) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  const fs::path src = app.scratch() / "src";
  write_file(src / "secret.txt", "the proxy password");
  write_file(src / "face.png", std::string("\x89PNG\r\n\x1a\nface", 12));
  fs::create_symlink(src / "secret.txt", src / "x.png");
  const fs::path chars = app.data() / "characters";

  auto r = http(port, "POST", "/api/characters",
                json({{"name", "Linh"}, {"images", {(src / "x.png").string()}}}).dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(json::parse(r.body)["detail"], "Cần ít nhất 1 ảnh nhân vật");
  EXPECT_TRUE(names_in(chars).empty());

  // Beside a real picture the link is left out; the picture's own bytes are stored.
  r = http(port, "POST", "/api/characters",
           json({{"name", "Linh"}, {"images", {(src / "x.png").string(), (src / "face.png").string()}}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  auto names = names_in(chars);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(chars / names[0]), read_file(src / "face.png"));
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, AllMediaNeverWritesThroughALinkedFolderOutOfTheOutputFolder) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  const fs::path elsewhere = app.scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(app.dir() / "outputs");
  fs::create_symlink(elsewhere, app.dir() / "outputs" / "All_Media");
  const fs::path frame = app.data() / "refs" / "frame_abc.jpg";
  write_file(frame, std::string("\xff\xd8\xff\xe0jpeg", 8));

  auto r = http(port, "POST", "/api/am/save_frame", json({{"path", frame.string()}, {"label", "x"}}).dump());
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(json::parse(r.body)["detail"].get<std::string>().find("liên kết"), std::string::npos) << r.body;
  EXPECT_TRUE(names_in(elsewhere).empty());

  // A real folder there is written as before.
  fs::remove(app.dir() / "outputs" / "All_Media");
  r = http(port, "POST", "/api/am/save_frame", json({{"path", frame.string()}, {"label", "x"}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(names_in(app.dir() / "outputs" / "All_Media").size(), 1u);
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, RefusalsStaySmallWhateverTheBody) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  // Half a million numbers where texts are expected.
  std::string numbers = "{\"prompts\":[";
  for (int i = 0; i < 500000; ++i) numbers += (i ? ",1" : "1");
  numbers += "]}";
  for (const char* route : {"/api/characters/detect", "/api/proxies/check"}) {
    std::string body = std::string(route) == "/api/proxies/check" ? numbers.substr(11, numbers.size() - 12) : numbers;
    auto r = http(port, "POST", route, body, 60s);
    ASSERT_EQ(r.status, 422) << route;
    EXPECT_LT(r.body.size(), 20000u) << route;
    auto detail = json::parse(r.body)["detail"];
    ASSERT_EQ(detail.size(), 51u) << route;
    EXPECT_EQ(detail[0]["type"], "string_type");
    EXPECT_EQ(detail[50]["type"], "too_many_issues");
    EXPECT_EQ(detail[50]["ctx"]["more"], 500000 - 50);
    EXPECT_EQ(detail[50]["msg"], "Còn 499950 lỗi khác không liệt kê");
  }
  // An echoed text is cut.
  auto r = http(port, "POST", "/api/projects", json({{"name", json::array({std::string(100000, 'z')})}}).dump());
  ASSERT_EQ(r.status, 422);
  auto issue = json::parse(r.body)["detail"][0];
  EXPECT_EQ(issue["input"][0], std::string(200, 'z') + "…");
  EXPECT_LT(r.body.size(), 1000u);
  // So is a whole body echoed as the input of a missing field.
  json many = json::object();
  for (int i = 0; i < 4000; ++i) many["k" + std::to_string(i)] = std::string(300, 'v');
  r = http(port, "POST", "/api/projects", many.dump());
  ASSERT_EQ(r.status, 422);
  EXPECT_LT(r.body.size(), 20000u);
  EXPECT_EQ(json::parse(r.body)["detail"][0]["type"], "missing");
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, ANumberBeyondTheRangeOfADoubleIsMalformedJsonOnEveryRoute) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"POST", "/api/projects", R"({"name":1e400})"},
      {"POST", "/api/tasks", R"({"project_id":"p","kind":"image","prompts":["a"],"ref_group":-1e400})"},
      {"POST", "/api/settings", R"({"max_retries":1E+999})"},
      {"POST", "/api/characters/detect", R"({"prompts":[], "x": [1, 2, 3e400]})"},
      {"POST", "/api/writer/generate", R"({"idea":"x","count":1e400})"},
      {"POST", "/api/writer/film", R"({"idea":"x","count":1e400})"},
      {"POST", "/api/autofilm", R"({"idea":"x","count":1e400})"},
      {"POST", "/api/proxies/check", R"([1e400])"},
      {"POST", "/api/am/send", R"({"account_id":"a","t":1e400})"},
  };
  for (const auto& c : cases) {
    auto r = http(port, c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422) << c.target << " " << r.body;
    auto detail = json::parse(r.body)["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << r.body;
    EXPECT_EQ(detail[0]["type"], "json_invalid") << c.target;
    EXPECT_EQ(detail[0]["msg"], "JSON decode error") << c.target;
  }
  auto r = http(port, "POST", "/api/projects", R"({"name":1e400})");
  EXPECT_EQ(json::parse(r.body)["detail"][0]["loc"], json({"body", 8}));
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, FieldsWithFixedValuesIdsAndTheOutputFolderAreChecked) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  auto pr = http(port, "POST", "/api/projects", R"({"name":"Dự án"})");
  ASSERT_EQ(pr.status, 200) << pr.body;
  const std::string pid = json::parse(pr.body)["id"];
  auto task = [&](json extra) {
    json b = {{"project_id", pid}, {"kind", "image"}, {"prompts", {"a"}}, {"run", false}};
    b.update(extra);
    return http(port, "POST", "/api/tasks", b.dump());
  };
  const std::string big(100000, 'r');
  struct Case {
    json fields;
    const char* field;
  } refused[] = {
      {{{"ratio", big}}, "ratio"},          {{{"ratio", "2:1"}}, "ratio"},
      {{{"mode", big}}, "mode"},            {{{"mode", "Model"}}, "mode"},
      {{{"ref_mode", big}}, "ref_mode"},    {{{"cont_account", std::string(65, 'a')}}, "cont_account"},
  };
  for (const auto& c : refused) {
    auto r = task(c.fields);
    EXPECT_EQ(r.status, 422) << c.fields.dump().substr(0, 80);
    auto detail = json::parse(r.body)["detail"];
    EXPECT_EQ(detail[0]["loc"], json({"body", c.field})) << r.body.substr(0, 300);
    EXPECT_LT(r.body.size(), 1000u);
  }
  for (json ok : {json{{"ratio", "16:9"}, {"mode", "model"}, {"model_refs", {"/m.png"}}},
                  json{{"ratio", "3:4"}, {"ref_mode", "shared"}, {"cont_account", std::string(64, 'a')}}})
    EXPECT_EQ(task(ok).status, 200) << ok.dump();
  auto tasks = json::parse(http(port, "GET", "/api/tasks?project_id=" + pid).body);
  EXPECT_LT(tasks.dump().size(), 5000u) << "nothing oversized was stored";
  auto r = http(port, "PATCH", "/api/tasks/nothing", json({{"ratio", "weird"}}).dump());
  EXPECT_EQ(r.status, 422);

  // Accounts' proxy ids.
  auto acc = http(port, "POST", "/api/accounts", "");
  ASSERT_EQ(acc.status, 200) << acc.body;
  const std::string aid = json::parse(acc.body)["id"];
  r = http(port, "PATCH", "/api/accounts/" + aid, json({{"proxy_id", big}}).dump());
  EXPECT_EQ(r.status, 422);
  EXPECT_LT(r.body.size(), 1000u);

  // The output folder: an absolute folder below the root only, at most 4,096 bytes.
  fs::create_symlink("/", app.scratch() / "root-link");
  struct Folder {
    std::string dir;
    std::string msg;
  } folders[] = {
      {"relative/out", "Thư mục lưu phải là đường dẫn đầy đủ (bắt đầu từ gốc ổ đĩa)"},
      {"./out", "Thư mục lưu phải là đường dẫn đầy đủ (bắt đầu từ gốc ổ đĩa)"},
      {"/", "Không dùng thư mục gốc của ổ đĩa làm thư mục lưu — hãy chọn một thư mục con"},
      {"//", "Không dùng thư mục gốc của ổ đĩa làm thư mục lưu — hãy chọn một thư mục con"},
      {"/tmp/..", "Không dùng thư mục gốc của ổ đĩa làm thư mục lưu — hãy chọn một thư mục con"},
      {(app.scratch() / "root-link").string(),
       "Không dùng thư mục gốc của ổ đĩa làm thư mục lưu — hãy chọn một thư mục con"},
      {"/" + std::string(5000, 'd'), "Đường dẫn thư mục quá dài (tối đa 4096 byte)"},
  };
  for (const auto& f : folders) {
    r = http(port, "POST", "/api/settings", json({{"output_dir", f.dir}}).dump());
    EXPECT_EQ(r.status, 422) << f.dir.substr(0, 40) << " " << r.body.substr(0, 300);
    auto detail = json::parse(r.body)["detail"];
    EXPECT_EQ(detail[0]["loc"], json({"body", "output_dir"}));
    EXPECT_EQ(detail[0]["msg"], f.msg);
    EXPECT_LT(r.body.size(), 1000u);
  }
  auto settings = json::parse(http(port, "GET", "/api/settings").body);
  EXPECT_EQ(settings["output_dir_effective"], (app.dir() / "outputs").string());
  // A real folder, and the default again, are taken.
  EXPECT_EQ(http(port, "POST", "/api/settings", json({{"output_dir", (app.scratch() / "out").string()}}).dump()).status,
            200);
  EXPECT_EQ(http(port, "POST", "/api/settings", json({{"output_dir", ""}}).dump()).status, 200);
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, BrokenFramingIsAnsweredAndClosed) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  const std::string h = host_line(port);
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /api/projects HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: ten\r\n\r\n{}", 400},
      {"GET /api/status HTTP/1.1\r\n" + h + "X-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n", 431},
      {"GET /api/status HTTP/1.1\r\n" + h + many + "\r\n", 431},
      {"GET /api/status HTTP/1.1\n" + h.substr(0, h.size() - 2) + "\n\n", 400},
      {"GET /api/status HTTP/1.1\r\n" + h.substr(0, h.size() - 2) + "\nConnection: close\r\n\r\n", 400},
      {std::string("GET /api/st\0atus HTTP/1.1\r\n", 27) + h + "\r\n", 400},
      // Sound requests beside them.
      {"GET /api/status HTTP/1.1\r\n" + h + fifty + "Connection: close\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Raw r = raw_exchange(port, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    EXPECT_TRUE(r.closed) << c.request.substr(0, 60);
    if (c.status != 200) {
      EXPECT_TRUE(r.has("content-type: application/json")) << r.head;
      EXPECT_TRUE(json::parse(r.body)["detail"].is_string()) << r.body;
    }
  }
  EXPECT_EQ(http(port, "GET", "/api/status").status, 200);
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, AnUnknownAccountsBrowserIsNothingToDo) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  auto r = http(port, "POST", "/api/accounts/no-such-account/browser?show=true");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
  // A deleted account too.
  auto acc = http(port, "POST", "/api/accounts", "");
  const std::string aid = json::parse(acc.body)["id"];
  ASSERT_EQ(http(port, "DELETE", "/api/accounts/" + aid).status, 200);
  r = http(port, "POST", "/api/accounts/" + aid + "/browser?show=false");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, StartUpRemovesCharacterFilesNoRowNames) {
  AppHarness app;
  start_server(app);
  write_file(app.scratch() / "face.png", std::string("\x89PNG\r\n\x1a\nface", 12));
  auto r = http(app.port(), "POST", "/api/characters",
                json({{"name", "Mai"}, {"images", {(app.scratch() / "face.png").string()}}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const fs::path chars = app.data() / "characters";
  const auto kept = names_in(chars);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(app.stop(), 0);
  // What a kill during a creation leaves: a copy without its row, and a half-made copy.
  write_file(chars / "c0ffee_1700000000000_0.png", "orphan");
  write_file(chars / "c0ffee_1700000000000_1.png.part", "half");
  start_server(app);
  EXPECT_EQ(names_in(chars), kept);
  auto list = json::parse(http(app.port(), "GET", "/api/characters").body);
  EXPECT_EQ(list["characters"][0]["images"].size(), 1u) << list.dump();
  EXPECT_EQ(app.stop(), 0);
}

namespace {

// {"idea":"x","m0":0,...}: an object of n members.
std::string many_members(std::size_t n) {
  std::string s = R"({"idea":"x")";
  for (std::size_t i = 0; i < n; ++i) s += ",\"m" + std::to_string(i) + "\":0";
  return s + "}";
}

// A number of kB from /proc/<pid>/status ("VmHWM", "VmRSS").
long status_kb(pid_t pid, const std::string& field) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find(field + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + field.size() + 1);
}

}  // namespace

TEST(HostileInput, AnObjectOfVeryManyMembersIsRefusedAtOnceAndThePageKeepsAnswering) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  // Three hundred thousand members, on a route that runs on the loop and on one that does not.
  const std::string body = many_members(330000);
  for (const char* route : {"/api/writer/film", "/api/projects"}) {
    HttpReply refused;
    std::thread poster([&] { refused = http(port, "POST", route, body, 60s); });
    // The status route answers all the while.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(http(port, "GET", "/api/status", "", 10s).status, 200) << route;
    poster.join();
    ASSERT_EQ(refused.status, 422) << route << " " << refused.body.substr(0, 300);
    auto issue = json::parse(refused.body)["detail"][0];
    EXPECT_EQ(issue["type"], "json_invalid");
    EXPECT_EQ(issue["ctx"]["error"], "an object of more than 4096 members");
    EXPECT_EQ(issue["loc"][1], body.find(",\"m4095\":"));
  }
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, AnUploadHoldsAFewTimesItsSizeAndALargerOneIsRefusedUnread) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  ASSERT_EQ(http(port, "GET", "/api/status").status, 200);
  const long before = status_kb(app.pid(), "VmHWM");
  // A picture of 30 MB sent as Base64 by the page.
  const std::string b64 = std::string(40 * 1000 * 1000, 'A');
  const std::string body = R"({"name":"photo.png","data":"data:image/png;base64,)" + b64 + R"("})";
  auto r = http(port, "POST", "/api/refs/upload", body, 60s);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  const auto stored = fs::path(json::parse(r.body)["path"].get<std::string>());
  EXPECT_EQ(fs::file_size(stored), 30u * 1000 * 1000);
  const long grew_kb = status_kb(app.pid(), "VmHWM") - before;
  // The body and the file it holds, and little more (a reading through a JSON value held several
  // copies of the text at once).
  EXPECT_LT(grew_kb, 5 * static_cast<long>(body.size()) / 2 / 1024) << "peak grew by " << grew_kb << " kB";
  // Larger than any picture: refused from its announced length, before it is read.
  const std::string head = "POST /api/refs/upload HTTP/1.1\r\n" + host_line(port) +
                           "Content-Type: application/json\r\nContent-Length: 200000000\r\nConnection: close\r\n\r\n";
  Raw big = raw_exchange(port, head + R"({"name":"big.png","data":")");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(app.stop(), 0);
}

namespace {

// Lowers the running program's soft descriptor limit (the hard one stays).
void lower_nofile(pid_t pid, rlim_t soft) {
  struct rlimit cur {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &cur), 0);
  cur.rlim_cur = soft;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &cur, nullptr), 0);
}

}  // namespace

TEST(HostileInput, TheConnectionCeilingFollowsTheDescriptorLimitOfTheMoment) {
  AppHarness app;
  start_server(app);
  const int port = app.port();
  ASSERT_EQ(http(port, "GET", "/api/status").status, 200);
  // Lowered after the start, with room for the connections the new ceiling allows: idle
  // connections beyond it make room for the next one instead of running accept out of descriptors.
  const std::size_t before = open_fds(app.pid());
  const rlim_t limit = 2 * before + 60;
  lower_nofile(app.pid(), limit);
  IdleConnections idle;
  idle.open(port, 200);
  ASSERT_EQ(idle.size(), 200u);
  // The page still gets in while they are held, long before any of them would time out.
  EXPECT_EQ(http(port, "GET", "/api/status", "", 10s).status, 200);
  EXPECT_LT(open_fds(app.pid()), limit);
  EXPECT_EQ(app.err().find("http accept failed"), std::string::npos) << app.err().substr(0, 2000);
  EXPECT_EQ(app.stop(), 0);
}

TEST(HostileInput, OutOfDescriptorsIdleConnectionsMakeRoomForTheNextRequest) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers' run-time checks need descriptors of their own at the moment none is left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
#endif
  AppHarness app;
  start_server(app);
  const int port = app.port();
  ASSERT_EQ(http(port, "GET", "/api/status").status, 200);
  lower_nofile(app.pid(), open_fds(app.pid()) + 16);
  IdleConnections idle;
  idle.open(port, 100);
  EXPECT_EQ(http(port, "GET", "/api/status", "", 10s).status, 200);
  EXPECT_EQ(app.stop(), 0);
}
