// The Muse client against a scripted page, from a sent prompt on: result polling, approvals,
// downloads, cancel, quota reading and page reload. The clock is virtual, so the client's fixed
// waits (90 s, 180 s) are checked exactly without sleeping through them.
#include "muse_client_fake.h"

namespace {

// ----------------------------------------------------------------------------------------
// Result polling

struct Timeline {
  // Thread list and thread result as functions of the virtual time since the start.
  std::function<Json(double)> sessions;
  // Shape is what result_of builds. The status and the files come from separate functions, so a
  // case can show files while the thread is still running, or an idle thread whose files never
  // come.
  std::function<Json(double)> result;
  // The default answers with an empty list, so a case may give just the first two functions and a
  // wait that does ask for approvals finds nothing to decline.
  std::function<Json(double)> approvals = [](double) { return Json::array(); };
};

// Scripts the page for one wait. The lambda keeps its own copy of the timeline but only a
// reference to the client, whose virtual clock it reads at every call, so the client must stay
// where it is. Calls are matched by prefix because their arguments vary; a call that matches
// nothing gets null.
void timeline(FakeClient& c, Timeline tl) {
  c.page = [&c, tl](const std::string& e) -> Json {
    if (starts(e, "window.__zr.sessions()")) return tl.sessions(c.t());
    if (starts(e, "window.__zr.result(")) return tl.result(c.t());
    if (starts(e, "window.__zr.approvals()")) return tl.approvals(c.t());
    if (starts(e, "window.__zr.cancel(")) return Json{{"ok", true}};
    return nullptr;
  };
}

// A thread list with exactly one thread. Its id has to equal the "T" that wait() polls for, or the
// client would treat the thread as missing.
Json listed(const std::string& status) { return Json::array({{{"id", "T"}, {"status", status}}}); }
// The mime follows from kind alone: "image" gives image/png and every other kind gives video/mp4,
// whatever the path ends in.
Json item(const std::string& path, int bytes, const std::string& kind) {
  return {{"path", path}, {"bytes", bytes}, {"kind", kind}, {"mime", kind == "image" ? "image/png" : "video/mp4"}};
}
// The array is built explicitly so that no media yields an empty list and not null; the MediaPaths
// test shows that a reply without the media key is an error, while an empty list is not.
Json result_of(std::vector<Json> media, std::vector<std::string> texts = {}) {
  Json m = Json::array();
  for (auto& x : media) m.push_back(x);
  return {{"media", m}, {"texts", texts}};
}

// How one wait ended: files on success, or else the error text. no_media tells a text-only reply
// from other failures such as the time-out, and hopeless has a meaning only when no_media is set.
struct WaitOutcome {
  std::vector<Json> files;
  std::string error;
  bool no_media = false;
  bool hopeless = false;
  // Virtual seconds on the client's clock when the wait ended, taken on success and on failure
  // alike.
  double at = 0;
};

// Runs wait_result on thread "T" and turns its exceptions into data, so a table can compare
// successes and failures in the same way. The parameter order differs from that of wait_result:
// continuing comes before skip here, and progress comes last. An exception of any other type
// passes through and fails the test.
WaitOutcome wait(FakeClient& c, std::string kind, double timeout = 600, bool continuing = false,
                 std::optional<std::vector<std::string>> skip = std::nullopt, std::optional<long long> since = std::nullopt,
                 MuseClient::ProgressFn progress = {}) {
  WaitOutcome o;
  try {
    // The virtual clock moves only by the waits inside this call, which is why the end time can be
    // compared exactly.
    o.files = run(c.wait_result("T", kind, timeout, progress, skip, continuing, since));
  } catch (const NoMediaReply& e) {
    o.error = e.what();
    o.no_media = true;
    o.hopeless = e.hopeless;
  } catch (const GenerationError& e) {
    o.error = e.what();
  }
  o.at = c.t();
  return o;
}

// Each case fixes when a wait ends, with what, and whether the thread gets cancelled. An idle
// status alone is not enough to finish: without usable files the client waits on for late ones
// before it settles for a text-only reply.
TEST_F(MuseClientTest, WaitResultEnds) {
  const Json img = item("/o/a.png", 10, "image");
  const Json vid = item("/o/b.mp4", 20, "video");
  struct Case {
    std::string name;
    std::string kind;
    // True when the thread already had an answer before this prompt. Its idle status may then be
    // left over from that answer, so idle counts only once the thread was seen running or 90 s
    // have passed.
    bool continuing;
    Timeline tl;
    // Polls come every 4 s, so a limit takes effect at the first poll on or after it. The 15 s for
    // a text-only reply end at 16. A continued thread passes its 90 s at 92, and 92 + 15 = 107 is
    // noticed at 108.
    double at;
    size_t files;
    std::string error;
  } cases[] = {
      {"new thread idle without files: text only 15 s after the first poll",
       "image", false, {[](double) { return listed("idle"); }, [](double) { return result_of({}); }}, 16, 0,
       "Muse trả lời nhưng không có file: không có nội dung"},
      {"continued thread in its old state waits 90 s, then 15 s more",
       "image", true, {[](double) { return listed("idle"); }, [](double) { return result_of({}, {"Ảnh đây"}); }}, 108, 0,
       "Muse trả lời nhưng không có file: Ảnh đây"},
      {"continued thread seen running again ends as soon as idle with files",
       "image", true,
       {[](double t) { return listed(t < 12 ? "running" : "idle"); },
        [img](double t) { return t < 4 ? result_of({}) : result_of({img}); }},
       12, 1, ""},
      {"running with files is not finished until the status changes",
       "image", false,
       {[](double t) { return listed(t < 8 ? "running" : "idle"); }, [img](double) { return result_of({img}); }}, 8, 1, ""},
      {"a thread missing from the list never finishes",
       "image", false, {[](double) { return Json::array(); }, [img](double) { return result_of({img}); }}, 32, 0,
       "Quá 30 giây chưa có kết quả"},
      {"video wanted, only images: text only",
       "video", false, {[](double) { return listed("idle"); }, [img](double) { return result_of({img}); }}, 16, 0,
       "Muse trả lời nhưng không có file: không có nội dung"},
      {"image wanted, only videos: the videos",
       "image", false, {[](double) { return listed("idle"); }, [vid](double) { return result_of({vid}); }}, 0, 1, ""},
      {"video wanted, image first then video",
       "video", false,
       {[](double t) { return listed(t < 20 ? "running" : "idle"); },
        [img, vid](double t) { return t < 20 ? result_of({img}) : result_of({img, vid}); }},
       20, 1, ""},
  };
  for (auto& cs : cases) {
    FakeClient c;
    timeline(c, cs.tl);
    // The short limit is picked by the word "missing" in the case name, so renaming that case
    // changes its limit. The polls at 0 to 28 are within 30.5 s and the cycle at 32 is past it;
    // the message shows whole seconds, hence 30.
    auto o = wait(c, cs.kind, cs.name.find("missing") != std::string::npos ? 30.5 : 600, cs.continuing);
    EXPECT_EQ(o.error, cs.error) << cs.name;
    EXPECT_EQ(o.files.size(), cs.files) << cs.name;
    EXPECT_DOUBLE_EQ(o.at, cs.at) << cs.name;
    if (cs.name.find("missing") != std::string::npos) {
      // A wait that times out cancels the thread exactly once, and as its last call to the page.
      // The other endings leave the thread alone, since it has already stopped by itself.
      EXPECT_EQ(c.count("window.__zr.cancel("), 1);
      EXPECT_EQ(c.evals.back().expr, "window.__zr.cancel(\"T\")");
    } else {
      EXPECT_EQ(c.count("window.__zr.cancel("), 0) << cs.name;
    }
  }
}

// The skip list holds what was there before the prompt, as "path|bytes" or as a bare path. With
// "/o/a.png|10" skipped, the same path at 12 bytes has the key "/o/a.png|12" and counts as new,
// whereas a bare path rules out that file at any size.
TEST_F(MuseClientTest, WaitResultChoosesNewFilesOnly) {
  struct Case {
    std::string name;
    std::vector<Json> media;
    std::vector<std::string> skip;
    // Order matters: a path listed twice keeps its first position but takes the fields of its last
    // entry, so a(1), b(2), a(3) comes back as a with 3 bytes, then b with 2.
    std::vector<std::string> paths;  // returned, in order
    std::vector<int> sizes;
  } cases[] = {
      {"identity key skipped", {item("/o/a.png", 10, "image"), item("/o/b.png", 11, "image")}, {"/o/a.png|10"}, {"/o/b.png"}, {11}},
      {"bare path skipped", {item("/o/a.png", 10, "image"), item("/o/b.png", 11, "image")}, {"/o/a.png"}, {"/o/b.png"}, {11}},
      {"rewritten under the same path is new", {item("/o/a.png", 12, "image")}, {"/o/a.png|10"}, {"/o/a.png"}, {12}},
      {"a path listed twice counts once, later fields, first place",
       {item("/o/a.png", 1, "image"), item("/o/b.png", 2, "image"), item("/o/a.png", 3, "image")}, {},
       {"/o/a.png", "/o/b.png"}, {3, 2}},
      {"kind preferred when present", {item("/o/v.mp4", 5, "video"), item("/o/a.png", 6, "image")}, {}, {"/o/a.png"}, {6}},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    // Copied into a local so that the result lambda can own the list.
    auto media = cs.media;
    timeline(c, {[](double) { return listed("idle"); }, [media](double) { return result_of(media); }});
    auto o = wait(c, "image", 600, false, cs.skip);
    ASSERT_EQ(o.files.size(), cs.paths.size()) << cs.name;
    for (size_t i = 0; i < o.files.size(); ++i) {
      EXPECT_EQ(o.files[i]["path"], cs.paths[i]) << cs.name;
      EXPECT_EQ(o.files[i]["bytes"], cs.sizes[i]) << cs.name;
      // The entries come back whole, not cut down to the path and size used for choosing them.
      EXPECT_TRUE(o.files[i].contains("mime")) << cs.name;
    }
  }
}

// The texts are joined with " | " and only the last 300 characters reach the message. The long
// text is one accented letter and 350 times x, so the letter and the first 50 x fall away.
TEST_F(MuseClientTest, TextOnlyReplyKeepsTheTailAndDecidesHopeless) {
  std::string long_text(350, 'x');
  long_text = "Ầ" + long_text;
  struct Case {
    std::vector<std::string> texts;
    std::string message;
    // A quota notice followed by a question does not make the reply hopeless, while a last text
    // with "LIMIT" does, whatever its letter case.
    bool hopeless;
  } cases[] = {
      {{}, "Muse trả lời nhưng không có file: không có nội dung", false},
      {{"Bạn đã hết hạn mức", "Bạn muốn làm gì tiếp?"},
       "Muse trả lời nhưng không có file: Bạn đã hết hạn mức | Bạn muốn làm gì tiếp?", false},
      {{"Chào", "Daily LIMIT reached"}, "Muse trả lời nhưng không có file: Chào | Daily LIMIT reached", true},
      {{long_text}, "Muse trả lời nhưng không có file: " + std::string(300, 'x'), false},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    auto texts = cs.texts;
    timeline(c, {[](double) { return listed("idle"); }, [texts](double) { return result_of({}, texts); }});
    auto o = wait(c, "image");
    EXPECT_TRUE(o.no_media);
    EXPECT_EQ(o.error, cs.message);
    EXPECT_EQ(o.hopeless, cs.hopeless) << cs.message;
  }
}

// Progress starts at 20 and climbs by up to 70 over the expected duration, with the fraction
// dropped and a cap at 90. For an image that takes 25 s: at 4 s 20 + int(11.2) = 31, at 24 s 20 +
// int(67.2) = 87, and at 28 s 98 is cut to 90. A video climbs one point a second over this
// stretch.
TEST_F(MuseClientTest, ProgressRisesOverTheExpectedDuration) {
  for (auto [kind, expected] : std::vector<std::pair<std::string, std::vector<int>>>{
           {"image", {20, 31, 42, 53, 64, 76, 87, 90, 90}},
           {"video", {20, 24, 28, 32, 36, 40, 44, 48, 52}}}) {
    FakeClient c;
    // Running until 36 gives nine unfinished polls, at 0 to 32, and so nine values. The file is a
    // video in both rounds; the image round still gets it because the other kind is accepted when
    // the wanted one is absent.
    timeline(c, {[](double t) { return listed(t < 36 ? "running" : "idle"); },
                 [](double t) { return t < 36 ? result_of({}) : result_of({item("/o/x", 1, "video")}); }});
    std::vector<int> seen;
    auto o = wait(c, kind, 600, false, std::nullopt, std::nullopt, [&](int p) { seen.push_back(p); });
    // The poll that finds the result reports no progress, so the list ends at the value from 32 s;
    // 100 is not among the values this wait reports.
    EXPECT_EQ(seen, expected) << kind;
    EXPECT_EQ(o.files.size(), 1u);
  }
  // 48 at 10 s for an image.
  EXPECT_EQ(20 + static_cast<int>(70.0 * 10 / 25), 48);
}

// elapsed is the time already used before this wait began, and it is added to the clock when the
// limit is checked. The check comes after a pause and before the next poll, so even a wait that
// starts past its limit polls once and can still collect files that are ready.
TEST_F(MuseClientTest, AWaitTakenUpAgainCountsItsLimitFromTheSend) {
  const Json img = item("/o/a.png", 10, "image");
  const auto running = [](double) { return listed("running"); };
  const auto nothing = [](double) { return result_of({}); };
  struct Case {
    std::string name;
    double elapsed;
    Timeline tl;
    double at;
    size_t files;
    // Number of result readings. From 590 the polls fall at 0, 4 and 8 (598 s used), and at 12 the
    // total is 602, over 600. From 0 they fall at 0 to 600 inclusive, 600 / 4 + 1 = 151, because
    // exactly 600 is not yet over the limit.
    int polls;
    std::string error;
  } cases[] = {
      {"590 s of 600 spent: it times out in the cycle after 10 more seconds", 590, {running, nothing}, 12, 0, 3,
       "Quá 600 giây chưa có kết quả"},
      {"past the limit while nobody watched, still running: one poll, then the time-out", 700, {running, nothing}, 4,
       0, 1, "Quá 600 giây chưa có kết quả"},
      {"past the limit, but the files came meanwhile: they are taken", 700,
       {[](double) { return listed("idle"); }, [img](double) { return result_of({img}); }}, 0, 1, 1, ""},
      {"nothing spent: the whole limit", 0, {running, nothing}, 604, 0, 151, "Quá 600 giây chưa có kết quả"},
  };
  for (auto& cs : cases) {
    FakeClient c;
    timeline(c, cs.tl);
    WaitOutcome o;
    try {
      // Called directly because wait() does not pass on an elapsed time.
      o.files = run(c.wait_result("T", "image", 600, {}, std::nullopt, false, std::nullopt, cs.elapsed));
    } catch (const GenerationError& e) {
      o.error = e.what();
    }
    EXPECT_EQ(o.error, cs.error) << cs.name;
    EXPECT_EQ(o.files.size(), cs.files) << cs.name;
    EXPECT_DOUBLE_EQ(c.t(), cs.at) << cs.name;
    EXPECT_EQ(c.count("window.__zr.result("), cs.polls) << cs.name;
    // Only the time-out cancels; files collected past the limit leave the thread untouched.
    EXPECT_EQ(c.count("window.__zr.cancel("), cs.error.empty() ? 0 : 1) << cs.name;
  }
  // Progress goes on from where the send left it: 10 s after an image's send is 48.
  FakeClient c;
  timeline(c, {[](double t) { return listed(t < 4 ? "running" : "idle"); },
               [img](double t) { return t < 4 ? result_of({}) : result_of({img}); }});
  std::vector<int> seen;
  // The first poll comes at clock 0 but counts as 10 s after the send, so it reports 48 and not
  // 20. The second poll finds the file and reports nothing.
  run(c.wait_result("T", "image", 600, [&](int p) { seen.push_back(p); }, std::nullopt, false, std::nullopt, 10));
  EXPECT_EQ(seen, (std::vector<int>{48}));
}

// Approvals are looked at only when since_ms is given and the thread is running. In the second
// part the thread is idle at 0 and 4, so the first look is at 8. The polls at 12 and 16 come less
// than 10 s later and the one at 20 is due; 32 follows in the same way, and by 44 the wait is
// over.
TEST_F(MuseClientTest, ApprovalsAreDeclinedWhileRunningAtMostEvery10Seconds) {
  {
    FakeClient c;
    timeline(c, {[](double t) { return listed(t < 30 ? "running" : "idle"); },
                 [](double t) { return t < 30 ? result_of({}) : result_of({item("/o/a", 1, "image")}); }});
    wait(c, "image");
    EXPECT_EQ(c.count("window.__zr.approvals()"), 0);  // no since_ms: never
  }
  FakeClient c;
  timeline(c, {[](double t) { return t < 8 ? listed("idle") : listed(t < 40 ? "running" : "idle"); },
               [](double t) { return t < 40 ? result_of({}) : result_of({item("/o/a", 1, "image")}); }});
  // Continued, so the idle start does not finish it.
  wait(c, "image", 600, true, std::nullopt, 1000);
  // The times of the calls are collected, not just their number, since a count of three would not
  // show the spacing.
  std::vector<double> at;
  for (const auto& e : c.evals)
    if (starts(e.expr, "window.__zr.approvals()")) at.push_back(e.at);
  EXPECT_EQ(at, (std::vector<double>{8, 20, 32}));
}

// Only prompts no older than since_ms are declined: with 1000, the one at 500 is left and the one
// at exactly 1000 is taken. A prompt whose options lack "deny" is left for the user, while missing
// or empty options do not stop the decline.
TEST_F(MuseClientTest, DenyApprovals) {
  FakeClient c;
  Json prompts = Json::array({
      {{"id", "p1"}, {"at", 500}, {"options", {"allow", "deny"}}, {"rev", 1}, {"label", "Tải tệp lên"}},  // too old
      {{"id", "p2"}, {"at", 2000}, {"options", {"allow"}}, {"rev", 2}, {"label", "Thanh toán"}},          // no deny
      {{"id", "p3"}, {"at", 2000}, {"rev", 3}, {"label", "Tạo liên kết"}},                                 // no options
      {{"id", "p4"}, {"at", 1000}, {"options", Json::array()}},                                           // empty options, no label
      {{"id", "p5"}, {"at", 3000}, {"options", {"deny"}}, {"label", "Hỏng"}},                              // decline fails
  });
  c.page = [&](const std::string& e) -> Json {
    if (starts(e, "window.__zr.approvals()")) return prompts;
    // One decline fails so that the test sees the failure logged and left out of the count,
    // without an exception reaching the caller.
    if (starts(e, "window.__zr.decide(\"p5\"")) throw CDPError("Lỗi JS: stale rev");
    return nullptr;
  };
  // Three declines are tried, p3, p4 and p5, but only the two that succeeded are counted.
  EXPECT_EQ(run(c.deny_approvals(1000)), 2);
  std::vector<std::string> decides;
  for (const auto& e : c.evals)
    if (starts(e.expr, "window.__zr.decide(")) decides.push_back(e.expr);
  // The rev of the prompt is sent along with the decision, as null when the prompt has none.
  EXPECT_EQ(decides, (std::vector<std::string>{"window.__zr.decide(\"p3\", 'deny', 3)",
                                               "window.__zr.decide(\"p4\", 'deny', null)",
                                               "window.__zr.decide(\"p5\", 'deny', null)"}));
  // The log names a prompt by its label and falls back to the id when there is no label, as with
  // p4.
  EXPECT_EQ(c.logs, (std::vector<std::string>{
                        "[Muse] Tự từ chối yêu cầu \"Tạo liên kết\" (không cần cho việc tạo ảnh/video)",
                        "[Muse] Tự từ chối yêu cầu \"p4\" (không cần cho việc tạo ảnh/video)",
                        "[Muse] ⚠ Không từ chối được yêu cầu phê duyệt \"Hỏng\": Lỗi JS: stale rev"}));

  // When the list itself cannot be read, or comes back as null, the answer is 0 without a log
  // line, so a failed look does not disturb the polling around it.
  FakeClient broken;
  broken.page = [](const std::string&) -> Json { throw CDPError("x"); };
  EXPECT_EQ(run(broken.deny_approvals(0)), 0);
  EXPECT_TRUE(broken.logs.empty());
  FakeClient none;
  none.page = [](const std::string&) -> Json { return nullptr; };
  EXPECT_EQ(run(none.deny_approvals(0)), 0);
}

TEST_F(MuseClientTest, PollFailuresAroundAReloadAreRiddenOver) {
  {
    // The failing poll happens while a reload is under way: 2 s pause, then polling goes on.
    FakeClient c;
    // Counts the thread list readings. The first finds an idle thread without files, the second
    // fails, and from the third on the result has a file.
    int calls = 0;
    c.page = [&](const std::string& e) -> Json {
      if (starts(e, "window.__zr.sessions()")) {
        if (++calls == 2) {
          // The client tells a failure caused by a reload from a real one by this counter having
          // changed during the poll. Without the increment the exception would end the wait, as
          // the second block shows.
          ++c.refresh_gen;  // a reload ended meanwhile
          throw CDPError("Mất kết nối với Chrome");
        }
        return listed("idle");
      }
      if (starts(e, "window.__zr.result(")) return result_of(calls >= 3 ? std::vector<Json>{item("/o/a", 1, "image")} : std::vector<Json>{});
      return nullptr;
    };
    auto o = wait(c, "image");
    EXPECT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.at, 6);  // 0, 4 (failed), 6
    EXPECT_EQ(c.sleeps, (std::vector<double>{4, 2}));
  }
  {
    FakeClient c;
    c.page = [&](const std::string& e) -> Json {
      if (starts(e, "window.__zr.sessions()")) return listed("running");
      throw CDPError("Lỗi JS: result failed");
    };
    // No reload took place here, so the page's error leaves the wait unchanged instead of being
    // retried.
    EXPECT_EQ(error_of<CDPError>([&] { run(c.wait_result("T", "image", 600)); }), "Lỗi JS: result failed");
  }
}

// media_paths gives the "path|bytes" keys that wait_result accepts as its skip list. It does not
// merge repeated paths: the same path at 1 and at 2 bytes yields two keys, so both states count as
// old.
TEST_F(MuseClientTest, MediaPaths) {
  FakeClient c;
  c.page = [](const std::string&) { return result_of({item("/o/a.png", 1, "image"), item("/o/a.png", 2, "image")}); };
  EXPECT_EQ(run(c.media_paths("T")), (std::vector<std::string>{"/o/a.png|1", "/o/a.png|2"}));
  EXPECT_EQ(c.evals[0].expr, "window.__zr.result(\"T\")");
  EXPECT_EQ(c.evals[0].timeout, 30);
  c.page = [](const std::string&) { return result_of({}); };
  EXPECT_TRUE(run(c.media_paths("T")).empty());
  c.page = [](const std::string&) { return Json{{"texts", Json::array()}}; };
  // A reply without a media list is refused and not read as "no files"; taken as empty, it would
  // make the old files of the thread look new.
  EXPECT_THROW(run(c.media_paths("T")), GenerationError);
}

// ----------------------------------------------------------------------------------------
// Download and cancel

struct RawFile {
  std::string data;
  // Kept as Json so that a case can hand out something other than a number.
  Json handle = 7;
  long long size_reported = -1;  // -1: the real size
  // Must not exceed the length of the slice that it shortens.
  long long short_by = 0;        // bytes the last slice leaves out
  int fail_slice = -1;           // index of a slice that throws
  bool close_fails = false;
};

// Plays a file behind the open, slice and close calls of the page. The reported size and the real
// data are independent, so the two can be made to disagree.
void raw(FakeClient& c, const RawFile& f) {
  c.page = [&c, f](const std::string& e) -> Json {
    if (starts(e, "window.__zr.rawOpen(")) return {{"id", f.handle}, {"size", f.size_reported < 0 ? (long long)f.data.size() : f.size_reported}};
    if (starts(e, "window.__zr.rawSlice(")) {
      long long h, off, len;
      // The arguments are read back from the expression text, which also proves that the handle
      // went out as a plain number. The length is the full slice size even for the last slice; the
      // page cuts it at the end of the file.
      EXPECT_EQ(std::sscanf(e.c_str(), "window.__zr.rawSlice(%lld, %lld, %lld)", &h, &off, &len), 3);
      EXPECT_EQ(len, 2097152);
      // The offset divided by the slice size gives the index, so offset 2097152 is slice 1.
      if (f.fail_slice >= 0 && off / 2097152 == f.fail_slice) throw CDPError("Lỗi JS: slice");
      // substr throws for a start beyond the end, so an offset past the data is answered with an
      // empty slice here, as it is when the page overstates the size.
      std::string part = off < (long long)f.data.size() ? f.data.substr(off, len) : "";
      // Only a slice that reaches the end is shortened: "hello" with short_by 1 arrives as "hell".
      if (off + len >= (long long)f.data.size() && f.short_by) part.resize(part.size() - f.short_by);
      return b64(part);
    }
    if (starts(e, "window.__zr.rawClose(")) {
      if (f.close_fails) throw CDPError("Lỗi JS: close");
      return nullptr;
    }
    return nullptr;
  };
}

// Each case fixes the exact sequence of calls. The offset moves on by the slice size and not by
// the bytes received, so a short first slice of a 5-byte file is not followed by another call; the
// total is compared with the reported size afterwards.
TEST_F(MuseClientTest, DownloadReadsSlicesAndAlwaysCloses) {
  // One byte more than a slice forces a second slice of a single byte. That byte differs from the
  // rest, so a lost or misplaced tail shows in the comparison.
  std::string big(2097152 + 1, 'a');
  big.back() = 'z';
  struct Case {
    std::string name;
    RawFile f;
    std::vector<std::string> exprs;
    std::string error;
  } cases[] = {
      {"empty file", {""}, {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawClose(7)"}, ""},
      {"one byte over a slice",
       {big},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawSlice(7, 2097152, 2097152)",
        "window.__zr.rawClose(7)"},
       ""},
      {"fewer bytes than the size",
       {"hello", 7, -1, 1},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"more bytes than the size",
       {"hello", 7, 3},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"failed slice still closes",
       {big, 7, -1, 0, 1},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawSlice(7, 2097152, 2097152)",
        "window.__zr.rawClose(7)"},
       "Lỗi JS: slice"},
      {"failed close replaces the slice failure",
       {big, 7, -1, 0, 0, true},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Lỗi JS: close"},
      // The size is the page's word only: the first empty slice ends the reading, so a false
      // size costs one call more, not size/slice calls.
      {"a size larger than the file ends at the first empty slice",
       {"hello", 7, 1LL << 30},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawSlice(7, 2097152, 2097152)",
        "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"nothing at all behind a size",
       {"", 7, 10},
       {"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)", "window.__zr.rawClose(7)"},
       "Tải file bị thiếu dữ liệu"},
      {"a handle that is not a number is refused", {"abc", "1);alert(1"}, {"window.__zr.rawOpen(\"/o/x.png\")"},
       "Muse trả về mã file không hợp lệ"},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    raw(c, cs.f);
    std::string got, err;
    try {
      got = run(c.download("/o/x.png"));
    } catch (const std::exception& e) {
      // Failures come from the page and from the client's own checks, so they are caught by their
      // common base and told apart by text.
      err = e.what();
    }
    EXPECT_EQ(err, cs.error) << cs.name;
    // Compared for failures too: once a numeric handle was received, rawClose is the last call,
    // and a refused handle is put into no further expression.
    EXPECT_EQ(c.exprs(), cs.exprs) << cs.name;
    if (cs.error.empty()) {
      EXPECT_EQ(got, cs.f.data) << cs.name;
    }
  }
}

// Deleting an account frees its client. A task cancelled while its references wait in the pool's
// queue (behind long packings of other tasks) moves on at once; the packing that runs later must
// not reach into the freed client.
TEST_F(MuseClientTest, PackingLeftInThePoolNeverTouchesADeletedClient) {
  namespace za = zrstudio::async;
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zr_pack_queue_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "a.png";
  { std::ofstream(file) << "not a picture"; }

  // Every pool thread held until the gate opens: more blockers are posted until one stays queued.
  std::promise<void> open_gate;
  // A shared future, because every blocker waits on its own copy and one set_value releases them
  // all.
  std::shared_future<void> gate = open_gate.get_future().share();
  std::atomic<int> started{0};
  int posted = 0;
  // A pool of four threads would take four blockers and leave the fifth queued: posted is 5,
  // started stays 4, and the loop ends. The pool's size need not be known this way; 256 bounds the
  // attempt.
  while (posted < 256) {
    boost::asio::post(za::default_pool(), [&started, gate] {
      ++started;
      gate.wait();
    });
    ++posted;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (started.load() < posted) break;
  }

  // Held by a plain pointer because the moment of deletion is the point of the test: after the
  // task has ended and before the queued packing runs.
  auto* client = new MuseClient("acc-pack", [](const std::string&) {});
  boost::asio::io_context ctx;
  std::vector<TaskRef> refs{TaskRef{file.string(), "ref", ""}};
  auto submit = client->submit("image", "một con mèo", "1:1", refs);
  // Drops the returned text, since the task is spawned from an awaitable without a value.
  auto as_task = [](awaitable<std::string> a) -> awaitable<void> { co_await std::move(a); };
  za::Task task = za::spawn(ctx, as_task(std::move(submit)));
  ctx.run_for(std::chrono::milliseconds(100));
  // If the task were already over, the packing would not have been waiting behind the blockers and
  // the rest would prove nothing.
  EXPECT_FALSE(task.done()) << "the packing should be waiting in the pool's queue";
  task.cancel();
  // The cancellation is delivered by running the context, for at most 100 rounds of 10 ms. restart
  // is needed because a context that ran out of work stays stopped and would return at once.
  for (int i = 0; i < 100 && !task.done(); ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(task.done());
  EXPECT_TRUE(za::is_cancellation(task.error()));
  delete client;

  // Only now can a pool thread reach the packing, when the client it was started for no longer
  // exists. Opening the gate before the delete would lose that order.
  open_gate.set_value();
  // The queued packing runs now; its result goes back to a coroutine that is gone.
  for (int i = 0; i < 50; ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  // The overload with an error code keeps a failed clean-up from throwing out of the test.
  std::filesystem::remove_all(dir, ec);
}

TEST_F(MuseClientTest, DownloadClosesTheHandleWhenTheTaskIsCancelled) {
  FakeClient c;
  raw(c, {std::string(3 * 2097152, 'q')});
  // Real time is needed because the cancellation comes from a real timer while a slice is pending.
  // A slice takes 200 ms and the timer fires at 50 ms, so the first slice is interrupted.
  c.virtual_time = false;
  c.delay = [](const std::string& e) { return starts(e, "window.__zr.rawSlice(") ? 0.2 : 0.0; };
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal sig;
  std::exception_ptr ended;
  // The completion handler carries the cancellation slot, which is how the signal reaches the
  // download; it keeps the exception and ignores the text.
  boost::asio::co_spawn(ctx, c.download("/o/x.png"),
                        boost::asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, std::string) { ended = e; }));
  boost::asio::steady_timer t(ctx, std::chrono::milliseconds(50));
  t.async_wait([&](auto) { sig.emit(boost::asio::cancellation_type::terminal); });
  ctx.run();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(zrstudio::async::is_cancellation(ended));
  // The close still goes out after the cancellation, so the page does not keep the file open for a
  // task that is gone.
  EXPECT_EQ(c.exprs().back(), "window.__zr.rawClose(7)");
}

// The helper holds the open handle, so slices are asked for without installing it again; only a
// session lost between slices goes back through reconnection and installation.
TEST_F(MuseClientTest, DownloadSlicesSkipTheScriptWhileTheSessionLasts) {
  // Three full slices and 5 bytes make four slice calls, the last at 3 * 2097152 = 6291456.
  const std::string data(3 * 2097152 + 5, 'k');
  const std::vector<std::string> slices{"window.__zr.rawOpen(\"/o/x.png\")", "window.__zr.rawSlice(7, 0, 2097152)",
                                        "window.__zr.rawSlice(7, 2097152, 2097152)",
                                        "window.__zr.rawSlice(7, 4194304, 2097152)",
                                        "window.__zr.rawSlice(7, 6291456, 2097152)", "window.__zr.rawClose(7)"};
  {
    FakeClient c;
    raw(c, {data});
    EXPECT_EQ(run(c.download("/o/x.png")), data);
    EXPECT_EQ(c.exprs(), slices);
    // Installed for rawOpen and rawClose only, whatever the number of slices.
    EXPECT_EQ(c.ops, (std::vector<std::string>{"attach", "send Page.enable", "inject", "inject"}));
  }
  {
    FakeClient c;
    raw(c, {data});
    // The scripted page is copied first, so that the replacement can pass each call on to it.
    auto answer = c.page;
    c.page = [&c, answer](const std::string& e) {
      Json r = answer(e);
      // The session drops after the second slice was answered, so its data is kept and the third
      // slice is the one that finds no connection.
      if (e == "window.__zr.rawSlice(7, 2097152, 2097152)") c.alive = false;  // the tab's socket drops
      return r;
    };
    EXPECT_EQ(run(c.download("/o/x.png")), data);
    EXPECT_EQ(c.exprs(), slices);
    // The first inject belongs to rawOpen. The third slice closes the dead session, attaches again
    // and injects, and the last inject belongs to rawClose. The expressions are the same as
    // without the drop: no slice is read twice and the file is not opened again.
    EXPECT_EQ(c.ops, (std::vector<std::string>{"attach", "send Page.enable", "inject", "close", "attach",
                                               "send Page.enable", "inject", "inject"}));
  }
}

// cancel does not throw when the page call fails: the failure text comes back as a JSON string in
// place of the reply object, so a caller has to look at the type to tell them apart.
TEST_F(MuseClientTest, CancelReturnsTheReplyOrTheFailureText) {
  FakeClient c;
  c.page = [](const std::string&) { return Json{{"ok", true}}; };
  EXPECT_EQ(run(c.cancel("T")), Json({{"ok", true}}));
  EXPECT_EQ(c.evals[0].timeout, 20);
  c.page = [](const std::string&) -> Json { throw CDPError("Mất kết nối với Chrome"); };
  EXPECT_EQ(run(c.cancel("T")), Json("Mất kết nối với Chrome"));
}

// ----------------------------------------------------------------------------------------
// Quota and reload

TEST_F(MuseClientTest, QuotaWithoutNavigation) {
  FakeClient c;
  c.page = [](const std::string&) { return Json{{"pct", 40}, {"tier", "pro"}}; };
  EXPECT_EQ(run(c.quota()), Json({{"pct", 40}, {"tier", "pro"}}));
  EXPECT_EQ(c.exprs(), std::vector<std::string>{"window.__zr.quota()"});
  EXPECT_EQ(c.evals[0].timeout, 40);
  EXPECT_TRUE(c.sleeps.empty());
}

// When the quota can only be read on the settings page, the client notes the current path, goes
// there, reads once a second and then returns. The return happens after a failed reading as well,
// so the tab is not left on the settings page.
TEST_F(MuseClientTest, QuotaVisitsTheSettingsPageAndComesBack) {
  struct Case {
    Json here;
    int ready_on;  // reading after the visit that has the data (0: never)
    // Expected target of the way back, as a quoted JSON string. A thread path is restored as it
    // was; the settings page itself, the root, an empty path and null all lead to a new thread.
    std::string back;
  } cases[] = {
      {"/thread/0e5a7f3c-1111-4222-8333-944455556666", 3, "\"/thread/0e5a7f3c-1111-4222-8333-944455556666\""},
      {"/thread/new", 1, "\"/thread/new\""},
      {"/subscriptions", 1, "\"/thread/new\""},
      {"/", 1, "\"/thread/new\""},
      {"", 1, "\"/thread/new\""},
      {nullptr, 1, "\"/thread/new\""},
      {"/thread/x", 0, "\"/thread/x\""},
  };
  for (const auto& cs : cases) {
    FakeClient c;
    int reads = 0;
    c.page = [&](const std::string& e) -> Json {
      if (e == "window.__zr.quota()") {
        ++reads;
        // The first reading comes before the visit, so reading n after it is number n + 1. With
        // ready_on 3 the fourth reading has the data and reports 3.
        if (cs.ready_on && reads > cs.ready_on) return {{"needNav", false}, {"pct", 12}, {"read", reads - 1}};
        return {{"needNav", true}};
      }
      if (e == "window.__zr.path()") return cs.here;
      if (starts(e, "window.__zr.goto(")) return true;
      return nullptr;
    };
    std::string err;
    Json q;
    try {
      q = run(c.quota());
    } catch (const GenerationError& e) {
      err = e.what();
    }
    auto ex = c.exprs();
    // The checks below index from both ends, so a shorter list must stop the test here.
    ASSERT_GE(ex.size(), 4u);
    EXPECT_EQ(ex[1], "window.__zr.path()");
    EXPECT_EQ(ex[2], "window.__zr.goto('/subscriptions')");
    EXPECT_EQ(ex[ex.size() - 2], "window.__zr.goto(" + cs.back + ")");
    EXPECT_EQ(ex.back(), "window.__zr.resetChat()");
    EXPECT_EQ(c.sleeps.back(), 1.5);
    if (cs.ready_on) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(q["read"], cs.ready_on);
      // One pause of 1 s for each reading after the visit, and 1.5 s after the way back: 3 + 1 = 4
      // for ready_on 3.
      EXPECT_EQ(c.sleeps.size(), static_cast<size_t>(cs.ready_on) + 1);
    } else {
      EXPECT_EQ(err, "Trang Cài đặt của Muse không trả về hạn mức");
      // One reading before the visit and 25 after it, then the client gives up.
      EXPECT_EQ(c.count("window.__zr.quota()"), 26);
      std::vector<double> expected(25, 1.0);
      expected.push_back(1.5);
      EXPECT_EQ(c.sleeps, expected);
    }
  }
}

// The page refuses the change of route by answering false. As the tab never left its thread, there
// is no way back to make: one goto and no chat reset.
TEST_F(MuseClientTest, QuotaFailsWhenTheSettingsPageCannotBeOpened) {
  FakeClient c;
  c.page = [](const std::string& e) -> Json {
    if (e == "window.__zr.quota()") return {{"needNav", true}};
    if (e == "window.__zr.path()") return "/thread/a";
    return false;
  };
  EXPECT_EQ(error_of<GenerationError>([&] { run(c.quota()); }), "Không chuyển được sang trang Cài đặt của Muse");
  EXPECT_EQ(c.count("window.__zr.resetChat()"), 0);
  EXPECT_EQ(c.count("window.__zr.goto("), 1);
}

// The reload here ends in an exception, and the state it must leave behind is checked all the
// same: the counter raised, waiting tasks let go and the send lock free. If one of these were
// skipped on failure, later sends or polls would hang or misjudge their errors.
TEST_F(MuseClientTest, ReloadReconnectsAroundTheNavigationAndAlwaysRaisesTheCounter) {
  FakeClient c;
  c.page = [](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return page_state(false, false, true);
    return nullptr;
  };
  // Starting without a session makes the reload attach before it can navigate; the close and
  // second attach that follow give it a fresh session for the new page.
  c.alive = false;
  EXPECT_EQ(error_of<NotLoggedIn>([&] { run(c.refresh_session()); }), "Tài khoản chưa đăng nhập Muse");
  EXPECT_EQ(c.refresh_gen, 1);
  EXPECT_TRUE(c.not_refreshing.is_set());
  EXPECT_FALSE(c.send_lock.locked());
  // Only the first six steps are compared, as those after them belong to checking the state of the
  // loaded page.
  EXPECT_EQ(std::vector<std::string>(c.ops.begin(), c.ops.begin() + 6),
            (std::vector<std::string>{"attach", "send Page.enable", "send Page.navigate https://muse.test/thread/new", "close",
                                      "attach", "send Page.enable"}));
  EXPECT_EQ(c.sleeps.front(), 3.0);
}

TEST_F(MuseClientTest, ReloadWaitsForASendInProgress) {
  const double settle = muse::OPEN_SETTLE;
  // A setting shared by the whole process, shortened because this test runs in real time. It must
  // be put back at the end, or later tests would run with the short value.
  muse::OPEN_SETTLE = 0.01;
  FakeClient c;
  c.virtual_time = false;
  c.delay = [](const std::string& e) { return starts(e, "window.__zr.send(") ? 0.2 : 0.0; };
  c.page = [](const std::string& e) -> Json {
    if (starts(e, "window.__zr.state()")) return page_state(true, true);
    if (starts(e, "window.__zr.send(")) return {{"ok", true}, {"sessionId", "t"}};
    return nullptr;
  };
  boost::asio::io_context ctx;
  // Starts as false, so the check also fails if the timer never fires.
  bool still_set_during_send = false;
  std::vector<std::string> order;
  boost::asio::co_spawn(ctx, [&]() -> awaitable<void> {
    std::vector<muse::Attachment> none;
    co_await c._send("a", std::move(none), std::nullopt);
    order.push_back("send done");
  }, boost::asio::detached);
  boost::asio::co_spawn(ctx, [&]() -> awaitable<void> {
    co_await zrstudio::async::sleep_for(std::chrono::milliseconds(50));
    // Creating the awaitable does not start it; the reload begins at the co_await below, which
    // leaves room to arm the timer first.
    auto op = c.refresh_session();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    // Fires about 100 ms into a send of 200 ms, while the reload is waiting its turn. The event
    // must still be set: a reload that announced itself before it got the send lock would hold up
    // others for a page change that has not begun.
    t.async_wait([&](auto) { still_set_during_send = c.not_refreshing.is_set(); });
    co_await std::move(op);
    order.push_back("reload done");
  }, boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(still_set_during_send);
  EXPECT_EQ(order, (std::vector<std::string>{"send done", "reload done"}));
  EXPECT_EQ(c.refresh_gen, 1);
  muse::OPEN_SETTLE = settle;
}

}  // namespace
