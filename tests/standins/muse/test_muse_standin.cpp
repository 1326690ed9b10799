// The Muse stand-in as C++ tests see it through zrtest::MuseStandin: its HTTPS interface with a
// real certificate chain, ranged file reads, the attachment budget and the journal.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>

#include "muse_standin.h"
#include "time_limits.h"

namespace {

// Drives a local HTTPS server through libcurl and checks both the replies and what the server
// object itself reports: journal, threads, accepted messages. request() carries each HTTP call and
// fills a Reply, whose status stays 0 when no response arrived. Fixture tests share one server
// whose accounts and journal outlive a single test, so each test that signs in uses account names
// of its own, and counts are taken after clear_journal() or against an earlier baseline. State is
// set up first through calls such as set_account(), queue() or make_thread(), then exercised over
// HTTP.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// libcurl may deliver one body in many pieces, so each is appended. Returning anything other than
// size * n would make curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line, with data that is not NUL-terminated. The status line and the
// closing blank line hold no colon and are skipped. "Content-Length: 17\r\n" is stored as
// "content-length" -> "17"; a repeated header keeps its last value.
size_t header_line(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // HTTP header names are case-insensitive, so lower-casing lets tests look them up one way. The
    // unsigned char cast matters because std::tolower is undefined for negative values.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

// A request to the Muse host name (resolved to loopback), checked against the test CA.
Reply request(const zrtest::MuseStandin& muse, const std::string& method, const std::string& path,
              const std::string& cookie, const std::string& body = {}, const std::string& range = {},
              long timeout_ms = 60000) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string url = muse.url(path);
  const std::string ca = muse.ca().ca_pem().string();
  // curl expects HOST:PORT:ADDRESS here, and host() already includes the port. Resolving this way
  // keeps the host name in the URL, so the certificate is still checked against it. Both lists
  // must stay alive until the transfer is over.
  curl_slist* resolve = curl_slist_append(nullptr, (muse.host() + ":127.0.0.1").c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // An empty string turns proxies off, even one named in the environment, which could not reach
  // this loopback server.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Keeps curl from using signals for timeouts, which is needed because request() also runs on a
  // second thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  // NOBODY makes curl send HEAD and not wait for a body. Setting only the method name to HEAD
  // would leave it waiting for the content-length bytes that never come.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (method == "POST") {
    // The explicit size keeps curl from measuring the body with strlen. POSTFIELDS does not copy,
    // so body has to outlive curl_easy_perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // The result is checked only when timeout_ms is 60000, the default. With any other limit a
  // failed transfer passes silently and the caller must judge by the Reply. HTTP error statuses
  // such as 404 still count as CURLE_OK.
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(resolve);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // A caller with a short limit of its own means to give up.
  if (timeout_ms == 60000) EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << path;
  return r;
}

// Each byte becomes two lower-case digits, high half first: 0xaf gives "af". The 32-byte digest
// therefore yields 64 characters.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string b64(const std::string& data) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four input bytes reserve 9 characters; the call returns 8, and the
  // resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class MuseStandinTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so a setting changed by one test is still in
  // force for the next.
  static void SetUpTestSuite() { muse_ = new zrtest::MuseStandin(opts()); }
  static void TearDownTestSuite() {
    delete muse_;
    muse_ = nullptr;
  }
  static zrtest::MuseStandin::Options opts() {
    zrtest::MuseStandin::Options o;
    o.default_delay_ms = 50;
    return o;
  }
  std::string signed_in(const std::string& account) { return muse_->session_cookie(account); }
  static zrtest::MuseStandin* muse_;
};

zrtest::MuseStandin* MuseStandinTest::muse_ = nullptr;

TEST_F(MuseStandinTest, ServesThePageOnAnyPathOverTheMuseHostName) {
  EXPECT_EQ(muse_->host(), "muse.localhost:" + std::to_string(muse_->port()));
  const Reply signed_out = request(*muse_, "GET", "/thread/abc", "");
  EXPECT_EQ(signed_out.status, 200);
  EXPECT_NE(signed_out.body.find("window.muse"), std::string::npos);
  EXPECT_EQ(request(*muse_, "GET", "/api/me", "").status, 401);
  // The page load is journaled with a null account because the request carried no cookie.
  const auto loads = muse_->journal("pageLoad");
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.back().at("path"), "/thread/abc");
  EXPECT_TRUE(loads.back().at("account").is_null());
}

TEST_F(MuseStandinTest, AccountStatesShowInMe) {
  const std::string cookie = signed_in("states");
  struct Case {
    nlohmann::json fields;
    long status;
  };
  const Case cases[] = {
      {{{"expired", false}, {"barred", false}}, 200},
      {{{"expired", true}}, 401},
      {{{"expired", false}, {"barred", true}}, 403},
  };
  // The order matters: the cases act on one account in turn. The last one clears expired
  // explicitly, so its 403 can only come from barred.
  for (const auto& c : cases) {
    muse_->set_account("states", c.fields);
    EXPECT_EQ(request(*muse_, "GET", "/api/me", cookie).status, c.status) << c.fields.dump();
  }
  // barred is lifted in the same call, since the loop left it set and /api/me would otherwise
  // answer 403. A sleeping account still gets 200; the state shows only in the body.
  muse_->set_account("states", {{"barred", false}, {"sleep", 30}});
  const Reply me = request(*muse_, "GET", "/api/me", cookie);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(nlohmann::json::parse(me.body).at("vm"), "sleeping");
  const auto machine = nlohmann::json::parse(request(*muse_, "GET", "/api/machine", cookie).body);
  EXPECT_EQ(machine.at("connected"), false);
}

TEST_F(MuseStandinTest, GeneratedFileIsReadInRangesAndMatchesItsDigest) {
  const std::string cookie = signed_in("files");
  // 3145745 bytes, deliberately no multiple of the 2097152-byte step below, so the last range is a
  // short one.
  const std::size_t size = 3 * 1024 * 1024 + 17;
  const std::string id = muse_->make_thread("files", {{"files", {{{"kind", "image"}, {"bytes", size}}}}});
  const auto t = muse_->thread(id);
  const std::string path = t.at("media").at(0).at("path");
  ASSERT_EQ(t.at("media").at(0).at("bytes"), size);

  const std::string q = "/api/files?path=" + path;  // generated paths hold only URL-safe characters
  const Reply head = request(*muse_, "HEAD", q, cookie);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(size));

  std::string whole;
  // HTTP ranges include both ends, hence the -1. The two requests are 0-2097151 and
  // 2097152-3145744, and the second returns 1048593 bytes.
  for (std::size_t off = 0; off < size; off += 2097152) {
    const std::size_t end = std::min(off + 2097152, size) - 1;
    const Reply part = request(*muse_, "GET", q, cookie, {}, std::to_string(off) + "-" + std::to_string(end));
    ASSERT_EQ(part.status, 206);
    EXPECT_EQ(part.headers.at("content-range"),
              "bytes " + std::to_string(off) + "-" + std::to_string(end) + "/" + std::to_string(size));
    whole += part.body;
  }
  EXPECT_EQ(sha256_hex(whole), t.at("media").at(0).at("sha256").get<std::string>());
  // A PNG file starts with byte 0x89 followed by the letters "PNG", so the check begins at index
  // 1.
  EXPECT_EQ(whole.substr(1, 3), "PNG");

  // The last valid offset is size - 1, so a range starting at size is the first that cannot be
  // satisfied.
  const Reply past = request(*muse_, "GET", q, cookie, {}, std::to_string(size) + "-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers.at("content-range"), "bytes */" + std::to_string(size));
  // Another account does not see the file.
  EXPECT_EQ(request(*muse_, "HEAD", q, signed_in("stranger")).status, 404);
}

TEST_F(MuseStandinTest, VideosAreRealMp4sOfTheAskedSize) {
  const std::string cookie = signed_in("video");
  // The first video asks for a size and the second leaves it out; the loop checks the second
  // against the size the thread reports for it.
  const std::string id = muse_->make_thread(
      "video", {{"files", {{{"kind", "video"}, {"bytes", 200000}}, {{"kind", "video"}}}}});
  const auto media = muse_->thread(id).at("media");
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].at("bytes"), 200000);
  EXPECT_EQ(media[0].at("mime"), "video/mp4");
  for (const auto& m : media) {
    const Reply r = request(*muse_, "GET", "/api/files?path=" + m.at("path").get<std::string>(), cookie);
    ASSERT_EQ(r.status, 200);
    // An MP4 box starts with a four-byte length and then its type, so "ftyp" sits at offset 4.
    EXPECT_EQ(r.body.substr(4, 4), "ftyp");
    EXPECT_EQ(r.body.size(), m.at("bytes").get<std::size_t>());
  }
}

TEST_F(MuseStandinTest, SendsAreJournaledAndTheBudgetHolds) {
  const std::string cookie = signed_in("sender");
  // Drops entries left by other tests, so that exactly two messages can be expected below.
  muse_->clear_journal();
  const std::string small = "tham chiếu";
  const nlohmann::json ok_body = {
      {"text", "[Tạo ảnh · tỷ lệ 1:1 vuông]\nmột quả táo"},
      {"attachments", {{{"kind", "image"}, {"filename", "táo.png"}, {"mimeType", "image/png"}, {"dataBase64", b64(small)}}}}};
  const Reply sent = request(*muse_, "POST", "/api/threads", cookie, ok_body.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto reply = nlohmann::json::parse(sent.body);
  EXPECT_EQ(reply.at("ok"), true);
  const std::string id = reply.at("id");
  EXPECT_EQ(id.size(), 36u);

  // One byte more than 10 MiB (10 * 1024 * 1024). In base64 it grows to 13981016 characters.
  const std::string big(10485761, 'x');
  const nlohmann::json big_body = {
      {"text", "quá nặng"},
      {"attachments", {{{"kind", "image"}, {"filename", "a.jpg"}, {"mimeType", "image/jpeg"}, {"dataBase64", b64(big)}}}}};
  const auto refused = nlohmann::json::parse(request(*muse_, "POST", "/api/threads", cookie, big_body.dump()).body);
  // Comparing the whole object also rules out extra fields, such as a thread id on a refused send.
  EXPECT_EQ(refused, nlohmann::json({{"ok", false}, {"reason", "too_large"}}));

  const auto msgs = muse_->journal("message");
  // The refused send is journaled too, after the accepted one.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("text"), ok_body.at("text"));
  EXPECT_EQ(msgs[0].at("thread"), id);
  EXPECT_EQ(msgs[0].at("attachments").at(0).at("name"), "táo.png");
  // Size and digest are those of the decoded bytes, not of the base64 text that was sent.
  EXPECT_EQ(msgs[0].at("attachments").at(0).at("size"), small.size());
  EXPECT_EQ(msgs[0].at("attachments").at(0).at("sha256"), sha256_hex(small));
  EXPECT_EQ(msgs[1].at("ok"), false);
  EXPECT_EQ(msgs[1].at("reason"), "too_large");

  // A queued refusal comes back as is, once.
  muse_->set_account("sender", {{"refuseNext", {{{"ok", false}, {"reason", "send_failed"}}}}});
  const auto forced = nlohmann::json::parse(
      request(*muse_, "POST", "/api/threads/" + id + "/messages", cookie, R"({"text":"lại"})").body);
  EXPECT_EQ(forced, nlohmann::json({{"ok", false}, {"reason", "send_failed"}}));
  const auto again = nlohmann::json::parse(
      request(*muse_, "POST", "/api/threads/" + id + "/messages", cookie, R"({"text":"lại"})").body);
  EXPECT_EQ(again.at("ok"), true);
  // A message posted to an existing thread answers with that thread's id, not a new one.
  EXPECT_EQ(again.at("id"), id);
}

// The status check does not stop the test, so parsing goes on; a body that is not JSON then throws
// and fails the test.
nlohmann::json get_json(const zrtest::MuseStandin& muse, const std::string& path, const std::string& cookie) {
  const Reply r = request(muse, "GET", path, cookie);
  EXPECT_EQ(r.status, 200) << path << " " << r.body;
  return nlohmann::json::parse(r.body);
}

TEST_F(MuseStandinTest, StagedOutcomeRunsUntilItsLastStage) {
  const std::string cookie = signed_in("stages");
  // An image first, then the video; the first stage would take a minute unless advanced.
  muse_->queue("stages", {{{"delayMs", 60000}, {"files", {{{"kind", "image"}}}}, {"text", "ảnh trước"},
                           {"then", {{"delayMs", 0}, {"files", {{{"kind", "video"}}}}}}}});
  const auto sent = nlohmann::json::parse(
      request(*muse_, "POST", "/api/threads", cookie, R"({"text":"[Tạo video · tỷ lệ 9:16 dọc]\nbiển"})").body);
  const std::string id = sent.at("id");
  // Still running because the first stage has a 60000 ms delay; advance() then ends that wait.
  EXPECT_EQ(get_json(*muse_, "/api/threads/" + id, cookie).at("status"), "running");
  muse_->advance(id);
  nlohmann::json t;
  // Polls up to 100 times with 50 ms pauses, about 5 seconds plus request time. If the thread
  // never turns idle, the ASSERT after the loop stops the test.
  for (int i = 0; i < 100; ++i) {
    t = get_json(*muse_, "/api/threads/" + id, cookie);
    if (t.at("status") == "idle") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(t.at("status"), "idle");
  ASSERT_EQ(t.at("media").size(), 2u);
  EXPECT_EQ(t.at("media")[0].at("kind"), "image");
  EXPECT_EQ(t.at("media")[1].at("kind"), "video");
  EXPECT_EQ(t.at("texts"), nlohmann::json::array({"ảnh trước"}));
  const auto events = get_json(*muse_, "/api/threads/" + id + "/history?n=10", cookie).at("events");
  // Index 1 holds the first stage's single file and index 2 the video of the second stage, so the
  // stages stay separate events while the thread's media list joins them.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].at("media").size(), 1u);
  EXPECT_EQ(events[2].at("media").at(0).at("kind"), "video");
  // Reading the thread and its history through the API does not mark it as seen.
  EXPECT_EQ(get_json(*muse_, "/api/threads", cookie).at(0).at("seen"), false);
}

// The message is taken before the held answer goes out: a client that gives up and sends the
// same prompt again shows as a duplicate in the record of accepted messages.
TEST_F(MuseStandinTest, DelayedAnswerComesAfterTheMessageIsAccepted) {
  const std::string cookie = signed_in("slow");
  const std::string text = "[Tạo ảnh · tỷ lệ 1:1 vuông]\nchậm trả lời";
  const nlohmann::json body = {{"text", text}};
  // A baseline is needed because accepted() covers the shared server, where other tests may
  // already have sent messages.
  const auto accepted_before = muse_->accepted().size();
  // Long enough that the record is read before the answer even on a slow run.
  const auto delay = zrtest::scaled(std::chrono::milliseconds(1500)).count();
  muse_->set_account("slow", {{"answerDelayMs", delay}});

  Reply answered;
  // answered is written by this thread and may be read only after join(). Until then use EXPECT,
  // not ASSERT: an early return would destroy a joinable thread and end the process.
  std::thread client([&] { answered = request(*muse_, "POST", "/api/threads", cookie, body.dump()); });
  // Accepted (recorded, thread made) while the answer is still held.
  EXPECT_TRUE(zrtest::eventually([&] { return muse_->accepted().size() == accepted_before + 1; },
                                 std::chrono::seconds(1)));
  const auto held = muse_->journal("message").back();
  EXPECT_EQ(held.at("ok"), true);
  EXPECT_FALSE(held.contains("answeredAt"));
  client.join();
  ASSERT_EQ(answered.status, 200) << answered.body;
  const std::string id = nlohmann::json::parse(answered.body).at("id");
  const auto entry = muse_->journal("message").back();
  EXPECT_EQ(entry.at("thread"), id);
  // Both times are in the journal entry, so their difference measures the hold on the server's
  // side, without the client's connection time.
  EXPECT_GE(entry.at("answeredAt").get<long long>() - entry.at("at").get<long long>(), delay);
  EXPECT_TRUE(muse_->duplicate_sends().empty());

  // A client that gives up before the answer leaves the message accepted all the same.
  muse_->clear_journal();
  // The 200 ms limit runs out while the answer is still held. The Reply is ignored, and the curl
  // timeout is not reported as a failure.
  request(*muse_, "POST", "/api/threads", cookie, body.dump(), {}, 200);
  EXPECT_TRUE(zrtest::eventually(
      [&] {
        const auto msgs = muse_->journal("message");
        // The entry may lack "unanswered" until the server notices the client is gone, so a
        // missing field counts as false and the wait goes on.
        return msgs.size() == 1 && msgs[0].value("unanswered", false);
      },
      std::chrono::seconds(5)));
  const auto dups = muse_->duplicate_sends();
  // The count of 2 includes the first send, made before clear_journal(), so clearing the journal
  // leaves the record of accepted messages intact.
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0].at("text"), text);
  EXPECT_EQ(dups[0].at("count"), 2);
  // Each accepted send made its own thread, even though the text was the same.
  EXPECT_NE(dups[0].at("threads")[0], dups[0].at("threads")[1]);

  // A rule's delay wins over the account's; null puts the account back on the default (none).
  muse_->set_account("slow", {{"answerDelayMs", nullptr}});
  muse_->control("POST", "/__control/rules",
                 {{"account", "slow"}, {"rules", {{{"match", "quy tắc chậm"}, {"answerDelayMs", 800}}}}});
  EXPECT_EQ(request(*muse_, "POST", "/api/threads", cookie, R"({"text":"nhanh"})").status, 200);
  // "nhanh" does not match the rule and the account has no delay left, so its entry has no
  // answerDelayMs; the next text matches and gets 800.
  EXPECT_FALSE(muse_->journal("message").back().contains("answerDelayMs"));
  EXPECT_EQ(request(*muse_, "POST", "/api/threads", cookie, R"({"text":"quy tắc chậm"})").status, 200);
  EXPECT_EQ(muse_->journal("message").back().at("answerDelayMs"), 800);
}

// Uses a server of its own, because stopping the shared one would break the other tests. The port
// is read before stop() to have a value to compare with after the restart.
TEST_F(MuseStandinTest, ARestartKeepsThePort) {
  zrtest::MuseStandin::Options o;
  o.host_name = "other.localhost";
  zrtest::MuseStandin own(o);
  const int port = own.port();
  own.stop();
  EXPECT_FALSE(own.running());
  own.start();
  EXPECT_EQ(own.port(), port);
  EXPECT_EQ(own.url("/x"), "https://other.localhost:" + std::to_string(port) + "/x");
  // A full request shows that the restarted server really answers, with a certificate that still
  // verifies for the changed host name.
  EXPECT_EQ(request(own, "GET", "/", "").status, 200);
}

}  // namespace
