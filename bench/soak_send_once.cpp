// A long run of the program the way a user leaves it running, with the program killed and quit
// under it: every prompt must reach Muse once, every task end, every result file belong to one
// task, and nothing temporary stay behind.
//
// The built program (--server, the settings it ships with apart from the VPN, which is turned off
// as a user behind no VPN would, towards the loopback Muse) over a fresh data folder, four
// accounts signed in to the loopback Muse stand-in, and a batch of image and video prompts. About
// a third of the sends are answered 2–6 s after Muse took the message (standing rules of the
// stand-in matched on a tag in the prompt); some prompts get a text-only reply, some a refused
// send; one account's whole-file downloads fail; accounts lose their page's link, fall asleep or
// have their browser killed now and then. While tasks are being sent the program is killed (SIGKILL) or quit (SIGTERM) at
// random moments, and started again each time, until every task is done or error. Then:
//   sent_twice   prompts Muse accepted more often than their task's sends allow (the stand-in's
//                own record: a prompt without a scripted failure once, one whose reply is
//                scripted to be text only at most once per attempt);
//   lost         tasks created that did not end done or error;
//   orphans      files in the output folder named by no task, or by more than one;
//   missing      files a task names that are not on disk;
//   temporaries  `tarvo_ghep_*` folders, `data/update*`, `.part`/`.tmp` files (the account
//                browsers' own profile folders aside).
// Exit status 0 when all of these are 0.
//
// Needs Debian's chromium (through tests/support/chrome-shim), node, ffmpeg and openssl, like the
// e2e tests. Not a ctest test: a run takes about 15 minutes.
//   build-rel/soak_send_once [prompts=1000] [kills=10] [quits=5] [seed]
#include "app_harness.h"
#include "program_bench_support.h"
#include "bench_support.h"
#include "muse_standin.h"
#include "zrstudio/base/async.h"
#include "zrstudio/bundle.h"
#include "zrstudio/engine/chrome.h"
#include "zrstudio/engine/muse.h"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace muse = zrstudio::engine::muse;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const int ACCOUNTS = 4;

json json_of(const zrtest::HttpReply& r) { return json::parse(r.body, nullptr, false); }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string stamp(Clock::time_point t0) {
  char b[32];
  std::snprintf(b, sizeof b, "[%7.1f s] ", since(t0));
  return b;
}

// What a prompt is scripted to meet at Muse, carried as a tag in its text.
enum class Fault { none, text_reply, refused };

struct Prompt {
  std::string tag;   // unique, e.g. "⟨S0042⟩"
  std::string kind;  // image / video
  int delay_s = 0;   // answer held this long after acceptance (0: at once)
  Fault fault = Fault::none;
  std::string text;
};

class Soak {
 public:
  Soak(int prompts, int kills, int quits, unsigned seed)
      : standin_(standin_options()), rng_(seed), n_prompts_(prompts), kills_(kills), quits_(quits) {
    home_ = app_.scratch() / "home";
    fs::create_directories(home_);
    standin_.ca().add_to_nssdb(home_);
    zrtest::point_outside_to_loopback(app_, standin_.host());
    const char* p = std::getenv("PATH");
    const std::string path = zrtest::chrome_shim_dir().string() + ":" + (p ? p : "");
    app_.env["HOME"] = home_.string();
    app_.env["PATH"] = path;
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("TARVO_MUSE_HOST", standin_.host().c_str(), 1);
    zrstudio::engine::chrome::set_profiles_root(app_.data() / "chrome");
  }

  ~Soak() {
    app_.stop(30s);
    zrbench::kill_mentioning(app_.dir().string());
  }

  int run() {
    t0_ = Clock::now();
    start();
    // The settings a new user has, but no VPN between the browsers and the loopback Muse.
    if (zrtest::http(app_.port(), "POST", "/api/settings", R"({"touch_vpn": false})").status != 200)
      throw std::runtime_error("the settings were refused");
    for (int i = 0; i < ACCOUNTS; ++i) add_account();
    say("4 accounts ready");
    script_muse();
    create_prompts();
    drive();
    return check();
  }

 private:
  static zrtest::MuseStandin::Options standin_options() {
    zrtest::MuseStandin::Options o;
    o.default_delay_ms = 20;  // Muse "generates" at once: the run is about sends, not waiting
    return o;
  }

  void say(const std::string& s) { std::cout << stamp(t0_) << s << std::endl; }

  void start() {
    app_.start({"--server"});
    if (!app_.wait_port(60s)) throw std::runtime_error("the program did not start: " + app_.err());
  }

  void add_account() {
    const std::string aid = zrbench::add_signed_in_account(app_, standin_, ctx_, signers_);
    accounts_.push_back(aid);
  }


  // Standing rules on every account (a prompt may be dealt to any of them), picked by tag.
  void script_muse() {
    json rules = json::array();
    const json text_only = {{"delayMs", 20}, {"text", "Xin lỗi, yêu cầu này không tạo được."}};
    const json refusal = {{"ok", false}, {"reason", "rate_limited"}, {"error", {{"kind", "quota"}, {"message", "Too many requests"}}}};
    rules.push_back({{"match", "⟪TXT⟫"}, {"outcome", text_only}});
    rules.push_back({{"match", "⟪TXTD⟫"}, {"outcome", text_only}, {"answerDelayMs", 4000}});
    rules.push_back({{"match", "⟪REF⟫"}, {"refuse", refusal}});
    for (int d = 2; d <= 6; ++d) rules.push_back({{"match", "⟪D" + std::to_string(d) + "⟫"}, {"answerDelayMs", d * 1000}});
    for (const auto& a : accounts_) standin_.control("POST", "/__control/rules", {{"account", a}, {"rules", rules}});
    // One account's whole-file downloads fail all along: its results come down another way.
    standin_.set_account(accounts_[1], {{"wholeFiles", "error"}});
  }

  void create_prompts() {
    json project = json_of(zrtest::http(app_.port(), "POST", "/api/projects", R"({"name": "soak"})"));
    if (!project.is_object() || !project["id"].is_string()) throw std::runtime_error("no project: " + project.dump());
    project_ = project["id"];
    std::uniform_int_distribution<int> delay(2, 6);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < n_prompts_; ++i) {
      Prompt p;
      char tag[32];
      std::snprintf(tag, sizeof tag, "⟨S%04d⟩", i + 1);
      p.tag = tag;
      p.kind = (i / 25) % 3 == 1 ? "video" : "image";  // a third videos, in runs of 25
      const double r = u(rng_);
      std::string mark;
      // A text-only reply holds a slot for minutes (the program answers Muse twice, then tries
      // once more), so few of them.
      if (r < 0.004) {
        p.fault = Fault::text_reply;
        mark = " ⟪TXT⟫";
      } else if (r < 0.006) {
        p.fault = Fault::text_reply;
        p.delay_s = 4;
        mark = " ⟪TXTD⟫";
      } else if (r < 0.026) {
        p.fault = Fault::refused;
        mark = " ⟪REF⟫";
      } else if (u(rng_) < 0.34) {
        p.delay_s = delay(rng_);
        mark = " ⟪D" + std::to_string(p.delay_s) + "⟫";
      }
      p.text = "Cảnh thử " + p.tag + " " + (p.kind == "video" ? "con thuyền trôi qua vịnh lúc bình minh" : "bình gốm trên bàn gỗ") + mark;
      prompts_.push_back(p);
    }
    for (std::size_t at = 0; at < prompts_.size(); at += 25) {
      json body = json::object();
      body["project_id"] = project_;
      body["kind"] = prompts_[at].kind;
      body["ratio"] = prompts_[at].kind == "video" ? "16:9" : "1:1";
      json list = json::array();
      for (std::size_t i = at; i < std::min(prompts_.size(), at + 25); ++i) list.push_back(prompts_[i].text);
      body["prompts"] = list;
      body["run"] = true;
      auto made = zrtest::http(app_.port(), "POST", "/api/tasks", body.dump());
      if (made.status != 200) throw std::runtime_error("creating prompts failed: " + made.body);
    }
    int delayed = 0, txt = 0, ref = 0, videos = 0;
    for (const auto& p : prompts_) {
      delayed += p.delay_s > 0;
      txt += p.fault == Fault::text_reply;
      ref += p.fault == Fault::refused;
      videos += p.kind == "video";
    }
    say(std::to_string(prompts_.size()) + " prompts created: " + std::to_string(videos) + " videos, " +
        std::to_string(prompts_.size() - videos) + " images; answer delayed 2–6 s: " + std::to_string(delayed) +
        "; text-only reply: " + std::to_string(txt) + "; refused send: " + std::to_string(ref));
  }

  json tasks() {
    json t = json_of(zrtest::http(app_.port(), "GET", "/api/tasks?project_id=" + project_, "", 60s));
    if (!t.is_object() || !t["tasks"].is_array()) return json::array();
    return t["tasks"];
  }

  struct Counts {
    int done = 0, error = 0, running = 0, sending = 0, queued = 0, other = 0;
    int open() const { return running + queued + other; }
  };
  Counts count(const json& list) {
    Counts c;
    for (const auto& t : list) {
      const std::string s = t.value("status", std::string());
      if (s == "done") ++c.done;
      else if (s == "error") ++c.error;
      else if (s == "running") {
        ++c.running;
        if (t.value("message", std::string()).find("Đang gửi") != std::string::npos) ++c.sending;
      } else if (s == "queued") ++c.queued;
      else ++c.other;
    }
    return c;
  }
  std::string show(const Counts& c) {
    return "done " + std::to_string(c.done) + ", error " + std::to_string(c.error) + ", running " + std::to_string(c.running) +
           " (sending " + std::to_string(c.sending) + "), queued " + std::to_string(c.queued) + ", other " + std::to_string(c.other);
  }

  // Kills and quits at random moments while tasks are being sent, each followed by a start, then
  // waits for every task to end.
  void drive() {
    std::vector<char> events(static_cast<std::size_t>(kills_), 'K');
    events.insert(events.end(), static_cast<std::size_t>(quits_), 'Q');
    std::shuffle(events.begin(), events.end(), rng_);
    std::uniform_int_distribution<int> pause_ms(8000, 22000);
    std::uniform_int_distribution<int> jitter_ms(0, 1500);
    std::uniform_int_distribution<int> which(0, ACCOUNTS - 1);
    std::size_t next = 0;
    auto next_event_at = Clock::now() + std::chrono::milliseconds(pause_ms(rng_));
    auto last_change = Clock::now();
    auto next_report = Clock::now();
    auto next_muse_fault = Clock::now() + 45s;
    int last_done = -1;
    Counts c;
    while (true) {
      c = count(tasks());
      if (c.done + c.error != last_done) {
        last_done = c.done + c.error;
        last_change = Clock::now();
      }
      if (Clock::now() >= next_report) {
        say(show(c));
        next_report = Clock::now() + 30s;
      }
      if (c.open() == 0 && c.done + c.error == n_prompts_) break;
      if (since(last_change) > 300) {
        say("STUCK: nothing ended for 300 s: " + show(c));
        break;
      }
      if (!app_.running()) throw std::runtime_error("the program ended by itself: " + app_.err().substr(0, 4000));
      // Troubles of Muse and of the browsers now and then: a page's link breaks, an account's
      // machine naps, an account's browser dies.
      if (Clock::now() >= next_muse_fault) {
        const std::string a = accounts_[static_cast<std::size_t>(which(rng_))];
        if (muse_faults_ % 3 == 0) {
          standin_.set_account(a, {{"breakLink", true}});
          say("Muse fault: link broken on " + a);
        } else if (muse_faults_ % 3 == 1) {
          standin_.set_account(a, {{"sleep", 10}});
          say("Muse fault: machine of " + a + " asleep 10 s");
        } else {
          const auto pids = zrtest::pids_with_arg((app_.data() / "chrome" / a).string());
          zrtest::kill_pids(pids);
          say("browser of " + a + " killed (" + std::to_string(pids.size()) + " processes)");
        }
        ++muse_faults_;
        next_muse_fault = Clock::now() + 30s;
      }
      if (next < events.size() && Clock::now() >= next_event_at && c.running > 0 &&
          (c.sending > 0 || Clock::now() >= next_event_at + 20s)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter_ms(rng_)));
        const char e = events[next++];
        const Counts at = count(tasks());
        if (e == 'K') {
          app_.signal(SIGKILL);
          if (!app_.wait_exit(30s)) throw std::runtime_error("a killed program did not end");
          say("kill -9 #" + std::to_string(++done_kills_) + " with " + show(at));
        } else {
          const auto q0 = Clock::now();
          app_.signal(SIGTERM);
          auto st = app_.wait_exit(40s);
          const double took = since(q0);
          if (!st) {
            app_.signal(SIGKILL);
            app_.wait_exit(30s);
            say("QUIT HUNG: SIGTERM did not end the program in 40 s; killed");
            ++hung_quits_;
          }
          say("quit #" + std::to_string(++done_quits_) + " with " + show(at) + ": ended in " + std::to_string(took).substr(0, 5) +
              " s, exit " + (st ? std::to_string(*st) : std::string("-")));
          if (st && *st != 0) ++bad_exits_;
        }
        start();
        restarts_++;
        next_event_at = Clock::now() + std::chrono::milliseconds(pause_ms(rng_));
        last_change = Clock::now();
      }
      std::this_thread::sleep_for(250ms);
    }
    if (next < events.size()) say("only " + std::to_string(next) + " of " + std::to_string(events.size()) + " kills/quits happened");
    say("run ended: " + show(c));
  }

  std::string norm(const fs::path& p) { return p.lexically_normal().string(); }

  int check() {
    const json list = tasks();
    const json settings = json_of(zrtest::http(app_.port(), "GET", "/api/settings"));
    const fs::path out_root = settings.value("output_dir_effective", std::string());
    const json logs = json_of(zrtest::http(app_.port(), "GET", "/api/logs?since=0"));

    // What Muse accepted, per prompt tag, from the stand-in's own record.
    const json accepted = standin_.accepted();
    const json raw_dups = standin_.duplicate_sends();
    std::map<std::string, std::vector<json>> by_tag;
    std::set<std::string> task_threads;
    std::vector<json> untagged;
    for (const auto& m : accepted) {
      const std::string text = m.value("text", std::string());
      const auto at = text.find("⟨S");
      if (at == std::string::npos) {
        untagged.push_back(m);
        continue;
      }
      const auto end = text.find("⟩", at);
      by_tag[text.substr(at, end + std::string("⟩").size() - at)].push_back(m);
      task_threads.insert(m.value("thread", std::string()));
    }
    // The program's answers to Muse asking back go into the task's own conversation.
    int follow_ups = 0, stray = 0;
    for (const auto& m : untagged) {
      if (task_threads.count(m.value("thread", std::string()))) ++follow_ups;
      else {
        ++stray;
        say("ACCEPTED OUTSIDE ANY TASK'S CONVERSATION: " + m.dump());
      }
    }

    std::map<std::string, const Prompt*> prompt_of;
    for (const auto& p : prompts_) prompt_of[p.tag] = &p;

    int lost = 0, sent_twice = 0, done_unsent = 0, clean_errors = 0, refused_accepted = 0;
    std::map<std::string, int> named;  // output path → times named
    int missing = 0;
    std::set<std::string> seen_tags;
    std::map<std::string, int> error_messages;
    for (const auto& t : list) {
      const std::string prompt = t.value("prompt", std::string());
      const auto at = prompt.find("⟨S");
      const std::string tag = at == std::string::npos ? "" : prompt.substr(at, prompt.find("⟩", at) + std::string("⟩").size() - at);
      seen_tags.insert(tag);
      const std::string st = t.value("status", std::string());
      const int attempts = t.value("attempts", 0);
      const Prompt* p = prompt_of.count(tag) ? prompt_of[tag] : nullptr;
      const std::size_t n = by_tag.count(tag) ? by_tag[tag].size() : 0;
      if (st != "done" && st != "error") {
        ++lost;
        say("LOST: " + t.dump());
      }
      if (st == "error") ++error_messages[t.value("message", std::string())];
      // How many accepted messages the task's own sends allow.
      std::size_t allowed = 1;
      if (p && p->fault == Fault::text_reply) allowed = static_cast<std::size_t>(attempts) + 1;
      if (p && p->fault == Fault::refused) allowed = 0;
      if (n > allowed) {
        if (p && p->fault == Fault::refused) ++refused_accepted;
        else ++sent_twice;
        std::string threads;
        for (const auto& m : by_tag[tag]) threads += " " + m.value("account", std::string()) + "/" + m.value("thread", std::string());
        say("SENT " + std::to_string(n) + "x (allowed " + std::to_string(allowed) + "): " + tag + " task " + t.value("id", std::string()) +
            " status " + st + " attempts " + std::to_string(attempts) + " session " + t.value("session_id", std::string()) +
            " threads:" + threads);
        twice_.push_back({t.value("seq", 0), tag});
      }
      if (st == "done" && n == 0) ++done_unsent;
      if (st == "error" && p && p->fault == Fault::none) {
        ++clean_errors;
        say("ERROR without a scripted fault: " + tag + " " + t.value("message", std::string()));
      }
      json outs = t["outputs"];
      if (outs.is_string()) outs = json::parse(outs.get<std::string>(), nullptr, false);
      if (outs.is_array())
        for (const auto& o : outs) {
          const std::string rel = o.is_string() ? o.get<std::string>() : o.value("path", o.value("file", std::string()));
          const std::string full = norm(out_root / rel);
          ++named[full];
          if (!fs::exists(full)) {
            ++missing;
            say("MISSING: " + full + " named by " + tag);
          }
        }
      if (st == "done" && (!outs.is_array() || outs.empty())) say("DONE WITHOUT FILES: " + t.dump());
    }
    int not_created = 0;
    for (const auto& p : prompts_)
      if (!seen_tags.count(p.tag)) ++not_created;

    int orphans = 0, named_twice = 0, files = 0;
    for (const auto& [path, k] : named)
      if (k > 1) {
        ++named_twice;
        say("NAMED " + std::to_string(k) + "x: " + path);
      }
    std::error_code ec;
    if (fs::exists(out_root))
      for (auto it = fs::recursive_directory_iterator(out_root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        ++files;
        if (!named.count(norm(it->path()))) {
          ++orphans;
          say("ORPHAN: " + it->path().string());
        }
      }

    // The last quit, then what stays on disk.
    const auto q0 = Clock::now();
    auto st = app_.stop(40s);
    say("final quit: ended in " + std::to_string(since(q0)).substr(0, 5) + " s, exit " + (st ? std::to_string(*st) : std::string("killed")));
    int temporaries = 0;
    const fs::path chrome = app_.data() / "chrome";
    for (auto it = fs::recursive_directory_iterator(app_.dir(), ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& f = it->path();
      if (norm(f).rfind(norm(chrome), 0) == 0) {
        it.disable_recursion_pending();  // the browsers' own profile files
        continue;
      }
      const std::string name = f.filename().string();
      const bool temp = (it->is_directory() && name.rfind("tarvo_ghep_", 0) == 0) ||
                        (f.parent_path() == app_.data() && name.rfind("update", 0) == 0) ||
                        (it->is_regular_file() && (f.extension() == ".part" || f.extension() == ".tmp"));
      if (temp) {
        ++temporaries;
        say("TEMPORARY LEFT: " + f.string());
      }
    }

    explain_twice();

    int quit_lines = 0;
    if (logs.is_object() && logs["logs"].is_array())
      for (const auto& l : logs["logs"]) {
        const std::string text = l.value("text", std::string());
        if (text.find("Muse đã nhận prompt gửi dở") != std::string::npos || text.find("gửi lại") != std::string::npos ||
            text.find("Thoát") != std::string::npos || text.find("thoát") != std::string::npos)
          ++quit_lines;
      }

    const Counts c = count(list);
    std::cout << "\n==== soak: " << prompts_.size() << " prompts, " << ACCOUNTS << " accounts, " << done_kills_ << " kill -9, "
              << done_quits_ << " quits (" << hung_quits_ << " hung, " << bad_exits_ << " non-zero exits), " << muse_faults_
              << " Muse link/sleep faults and browser kills, " << since(t0_) << " s ====\n"
              << "tasks: " << list.size() << " (not created " << not_created << "), done " << c.done << ", error " << c.error << "\n";
    for (const auto& [m, k] : error_messages) std::cout << "  error x" << k << ": " << m << "\n";
    std::cout << "accepted by Muse: " << accepted.size() << " messages, stand-in duplicates (any text accepted twice): "
              << raw_dups.size() << " (answers to Muse asking back included), answers to Muse asking back: " << follow_ups
              << ", messages outside any task's conversation: " << stray << "\n"
              << "sent_twice " << sent_twice << "\n"
              << "refused_but_accepted " << refused_accepted << "\n"
              << "lost " << lost << "\n"
              << "done_but_never_accepted " << done_unsent << "\n"
              << "errors_without_scripted_fault " << clean_errors << "\n"
              << "result_files " << files << ", orphans " << orphans << ", named_twice " << named_twice << ", missing " << missing << "\n"
              << "temporaries " << temporaries << "\n"
              << "activity lines on resumed or interrupted sends: " << quit_lines << std::endl;
    return sent_twice + refused_accepted + stray + lost + not_created + orphans + named_twice + missing + temporaries + done_unsent == 0 ? 0 : 1;
  }

  // What Muse and the program recorded about each prompt sent too often: the stand-in's message
  // entries (which account, thread, when answered) and the task's activity-log lines.
  void explain_twice() {
    if (twice_.empty()) return;
    const json messages = standin_.journal("message");
    for (const auto& [seq, tag] : twice_) {
      std::cout << "---- " << tag << " (task #" << seq << ")\n";
      std::set<std::string> threads;
      for (const auto& m : messages)
        if (m.value("text", std::string()).find(tag) != std::string::npos) {
          std::cout << "  muse message: " << m.dump() << "\n";
          if (m["thread"].is_string()) threads.insert(m["thread"].get<std::string>());
        }
      for (const auto& th : threads) {
        json t = standin_.thread(th);
        json events = json::array();
        if (t.contains("events") && t["events"].is_array())
          for (const auto& e : t["events"]) events.push_back({{"type", e.value("type", json())}, {"at", e.value("at", json())}, {"text", e.value("text", json())}});
        std::cout << "  muse thread " << th << ": status " << t.value("status", json()).dump() << " owners " << t.value("owners", json()).dump()
                  << " events " << events.dump() << "\n";
      }
      const std::string cmd = "sqlite3 -separator ' ' '" + (app_.data() / "studio.db").string() +
                              "' \"SELECT datetime(t,'unixepoch','subsec'), text FROM logs WHERE text LIKE '%#" + std::to_string(seq) +
                              ":%' OR text LIKE '%#" + std::to_string(seq) + " %' ORDER BY id\"";
      std::cout << "  activity of task #" << seq << ":" << std::endl;
      if (std::system(cmd.c_str()) != 0) std::cout << "  (the store could not be read)\n";
    }
    std::cout << std::flush;
  }

  std::vector<std::pair<int, std::string>> twice_;
  zrtest::MuseStandin standin_;
  zrtest::AppHarness app_;
  fs::path home_;
  boost::asio::io_context ctx_;
  std::vector<std::unique_ptr<muse::MuseClient>> signers_;
  std::vector<std::string> accounts_;
  std::string project_;
  std::vector<Prompt> prompts_;
  std::mt19937 rng_;
  int n_prompts_, kills_, quits_;
  int done_kills_ = 0, done_quits_ = 0, hung_quits_ = 0, bad_exits_ = 0, restarts_ = 0, muse_faults_ = 0;
  Clock::time_point t0_;
};

}  // namespace

int main(int argc, char** argv) {
  const int prompts = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int kills = argc > 2 ? std::atoi(argv[2]) : 10;
  const int quits = argc > 3 ? std::atoi(argv[3]) : 5;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : std::random_device{}();
  std::cout << "soak_send_once: prompts " << prompts << ", kills " << kills << ", quits " << quits << ", seed " << seed << std::endl;
  try {
    Soak soak(prompts, kills, quits, seed);
    return soak.run();
  } catch (const std::exception& e) {
    std::cerr << "soak failed: " << e.what() << "\n";
    return 2;
  }
}
