// The task runner: the one Runner object of the process, its one-second dispatch loop, the
// scheduler pass that deals queued tasks over the accounts, task executions with their retry
// policy, run control, result files and the per-account background operations.
//
// The runner belongs to the event loop: its maps change only there, under `mutex`, so handlers on
// the HTTP worker threads may read copies of them. `dispatching` and `shutting_down` are atomic.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zrstudio/base/async.h"
#include "zrstudio/db.h"
#include "zrstudio/runner/worker_client.h"

namespace zrstudio::worker {

using Row = db::Row;

// ---- constants and named waits

// How many clarifying questions of Muse one execution answers before it gives up.
inline constexpr int NUDGES = 2;
// File endings that count as videos when a project folder is numbered.
inline const std::vector<std::string> VIDEO_EXT = {".mp4", ".mov", ".webm"};
// Pause between two turns of the dispatch loop.
inline constexpr std::chrono::milliseconds DISPATCH_PERIOD{1000};
// A finished task re-reads the account's quota when the last reading is older than this.
inline constexpr double QUOTA_STALE_SECONDS = 120.0;
// The sign-in wait gives up after this long, polling the page this often.
inline constexpr std::chrono::milliseconds LOGIN_LIMIT{900'000};
inline constexpr std::chrono::milliseconds LOGIN_POLL{3000};
// Recording an execution's outcome is tried this many times, this far apart, when the store is busy.
inline constexpr int OUTCOME_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds OUTCOME_RETRY_PAUSE{2000};
// A task whose prompt may already be at Muse is never sent again while its account cannot be
// reached: it tries the account again after this pause.
inline constexpr std::chrono::milliseconds ACCOUNT_WAIT_PAUSE{15000};
// Pause before the account's browser is opened again for a conversation whose page was lost.
inline constexpr std::chrono::milliseconds REFOLLOW_PAUSE{2000};
// At a quit, how long the sends already handed to Muse may take to be answered and recorded. Not
// scaled: a send cut off after Muse took it would be sent again at the next start.
inline std::chrono::milliseconds SEND_DRAIN_WAIT{15000};

// ---- output naming (results live under the output root, one folder per project)

// The setting `output_dir`, or the default output folder when it is empty. Not created here.
std::string output_root();
// A project name folded to an ASCII folder name; never empty ("du_an").
std::string slug(const std::string& name);
// The title used in video file names: at most `n` characters of the prompt, safe for file names.
std::string prompt_title(const std::string& prompt, std::size_t n = 50);
// The next free video number judged from the video files in one project folder (>= 1).
std::int64_t next_video_no(const std::string& folder_path);
// Gives every queued video/remix task without a number its `out_no`, in prompt order.
void reserve_video_numbers();
// The file extension used for a result of media type `mime` (see Runner::_save).
std::string result_ext(const std::string& mime);

// ---- account predicates (now <= 0: the current time)

bool weekly_out(const Row& acc, double now = 0);
bool topup_left(const Row& acc);
bool on_topup(const Row& acc, double now = 0);
bool video_when_out();
bool quota_exhausted(const Row& acc, double now = 0);
// The same with the setting `use_topup` already read ("0": off).
bool quota_exhausted(const Row& acc, double now, bool use_topup);
// The account's proxy as the browser layer launches it with, or nothing.
std::optional<ProxyRecord> proxy_of(const Row& account);

// ---- usage counts: a finished task reports (kind, files). Empty until the counts exist.
using StatsRecord = std::function<void(const std::string& kind, std::int64_t n)>;
void set_stats_record(StatsRecord fn);

// The dealing rules of one scheduler pass: which account takes a queued task, given each usable
// account's thread limits (0 closes a group) and quota, the caps on busy accounts and on running
// executions, the conversations in use and the dealing mode. The executions already running
// count from the start, and each task dealt counts from then on.
class Dealer {
 public:
  struct Account {
    std::string id;
    std::int64_t image_limit = 2, video_limit = 2;
    bool out = false;  // its quota is used up
  };
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // `accounts` in dealing order; `active`: task id -> (account id, kind) of the executions that
  // passes started; `running`: how many executions run in all (those filed by hand too).
  Dealer(std::vector<Account> accounts, bool slow_video, std::string mode, std::int64_t max_total,
         std::int64_t max_accounts, const std::map<std::string, std::pair<std::string, std::string>>& active,
         std::size_t running);
  // Whether an account could take a task of the group now (room only shrinks as tasks are dealt).
  bool room(bool image) const { return image ? room_image_ : room_video_; }
  // Whether account `i` had used up its quota when the dealer was made.
  bool used_up(std::size_t i) const { return accs_[i].out; }
  // A conversation that a running task follows: no other task following it is dealt.
  void conversation_in_use(std::string session);
  // The position of the account that takes the task, or `none`; `rr` is the rotation counter.
  // A task of a conversation (session_id or cont_session) that names its account stays on it.
  std::size_t deal(const std::string& kind, const std::string& session_id, const std::string& cont_session,
                   const std::string& account_id, std::int64_t& rr);

 private:
  bool can_take(std::size_t i, bool image) const;
  bool any_room(bool image) const;

  std::vector<Account> accs_;
  bool slow_video_;
  std::string mode_;
  std::int64_t max_total_, max_accs_;
  std::vector<std::int64_t> image_load_, video_load_, busy_;
  std::int64_t busy_n_ = 0, running_n_ = 0;
  std::set<std::string> sessions_;
  std::vector<std::size_t> free_, pool_;
  bool room_image_ = false, room_video_ = false;
};

class Runner {
 public:
  Runner();
  // Ends the dispatch loop (a runner made by a test may go before the loop does).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // ---- fields shared with other threads
  std::atomic<bool> dispatching{false};
  std::atomic<bool> shutting_down{false};
  mutable std::mutex mutex;  // held while the loop changes a map; readers copy under it

  // ---- life cycle (on the loop)
  void start();
  // The first step of a quit, taken while the program still holds its port: nothing is launched
  // any more, every execution that has not handed its message to Muse is stopped (its row stays
  // "running" and is queued again at the next start), and the sends under way get up to
  // SEND_DRAIN_WAIT to be answered and have their conversations recorded; each such execution
  // then stops too. Writes one activity-log line when there was work. Later calls wait for the
  // first to end.
  boost::asio::awaitable<void> wind_down();
  // Winds down (when that was not done yet), cancels what still runs and closes the clients.
  boost::asio::awaitable<void> shutdown();
  // Ends the dispatch loop and waits until it no longer touches this object.
  boost::asio::awaitable<void> end_dispatch_loop();

  // The account's client, made on first use; VPN settings applied at every call. Loop only.
  ClientPtr client(const std::string& account_id);
  boost::asio::awaitable<void> close_account(std::string account_id);
  // Before an account is deleted: its operations (the runner's own quiet ones included) are
  // cancelled and awaited, its client is shut, and no client or operation is made for it again.
  // When shutting the client fails, the failure reaches the caller and the account stays usable.
  boost::asio::awaitable<void> retire_account(std::string account_id);
  // Makes clients (tests install a scripted one); empty: the real Muse engine.
  ClientFactory client_factory;

  // ---- dealing (on the loop)
  void _dispatch();
  std::int64_t _load(const std::string& kind, const std::string& account_id) const;
  // Marks the task running on the account, then starts its execution (_start).
  void _launch(const Row& t, const Row& acc);
  // Starts the execution of a task whose row already reads as running.
  void _start(const Row& t, Row acc);
  // The same with an account row shared with other executions; the execution makes its own copy
  // (with `_out` set when given) on its first step.
  void _start(const Row& t, std::shared_ptr<const Row> acc, std::optional<bool> out);
  boost::asio::awaitable<void> _run(std::string task_id, Row acc);
  void _fail(const Row& t, const std::string& name, const std::string& msg);
  // Stores one result file; returns its path relative to the output root ("folder/name").
  // `resumed`: the task was taken up again after a restart, so a file that already stands under
  // the name it would have had (or one of its "_lan" names) holding exactly these bytes is its
  // own, written just before the program ended and not yet recorded: it is taken as it is.
  std::string _save(const Row& t, std::int64_t idx, const std::string& data, const std::string& mime,
                    bool resumed = false);

  // ---- run control (any thread)
  std::int64_t run(const std::optional<std::vector<std::string>>& task_ids = std::nullopt,
                   const std::optional<std::string>& project_id = std::nullopt,
                   const std::vector<std::string>& statuses = {"idle", "stopped"},
                   const std::optional<std::string>& kind = std::nullopt);
  std::pair<std::int64_t, std::int64_t> halt();
  void pause();
  std::int64_t stop(const std::optional<std::vector<std::string>>& task_ids = std::nullopt);

  // ---- account operations (on the loop, except stop_ops)
  async::Task spawn_op(const std::string& account_id, std::function<boost::asio::awaitable<void>()> coro);
  std::int64_t stop_ops();
  boost::asio::awaitable<void> check_account(std::string account_id);
  boost::asio::awaitable<void> check_quota(std::string account_id, bool quiet = false);
  boost::asio::awaitable<void> refresh_session(std::string account_id);
  boost::asio::awaitable<void> login(std::string account_id);
  // Files a sign-in wait for the account unless one is still pending; true when one was started.
  bool start_login(const std::string& account_id);
  boost::asio::awaitable<void> show_browser(std::string account_id, bool visible);
  boost::asio::awaitable<void> open_thread(std::string account_id, std::string url);

  // ---- conversation ownership (on the loop)
  boost::asio::awaitable<std::set<std::string>> account_sessions(Row acc);
  boost::asio::awaitable<std::map<std::string, Row>> owners_of(std::vector<std::string> session_ids,
                                                               std::string account_id);
  // Any account. (A defaulted text parameter of a coroutine does not compile with g++ 12.)
  boost::asio::awaitable<std::map<std::string, Row>> owners_of(std::vector<std::string> session_ids) {
    return owners_of(std::move(session_ids), std::string());
  }

  // ---- the launch gate (any thread)
  // While held (an update being installed), the dispatch loop launches nothing: queued tasks,
  // and tasks run, created or retried meanwhile, stay queued.
  void hold_launches(bool on) { launch_hold_.store(on); }
  bool launches_held() const { return launch_hold_.load() || shutting_down.load(); }

  // ---- copies for other threads
  std::size_t active_count() const { return active_n_.load(); }
  bool is_active(const std::string& task_id) const;
  std::map<std::string, std::pair<std::string, std::string>> active_meta_copy() const;
  // Unfinished operations filed for the account.
  std::size_t ops_running(const std::string& account_id) const;
  // Whether the account has a sign-in wait that has not finished.
  bool login_pending(const std::string& account_id) const;
  // Ids of the accounts that have a client, in the order they were made.
  std::vector<std::string> client_ids() const;
  // Applies a VPN settings change to every client (on the loop).
  void push_vpn(const std::string* location, const bool* on);

  // A running execution filed by hand (tests, and callers that run one outside the pass).
  void add_active(const std::string& task_id, std::function<void()> cancel);
  void remove_active(const std::string& task_id);

  // ---- seams
  // Replaces the scheduler pass when set (tests of the loop itself).
  std::function<void()> dispatch_pass;
  std::chrono::milliseconds period = DISPATCH_PERIOD;
  std::atomic<std::size_t> passes{0};
  bool started() const { return started_.load(); }
  // Wall clock in seconds since the epoch (tests may pin it).
  std::function<double()> clock;
  double now() const;

  // Round-robin counter of the rotating dealing mode.
  std::int64_t rr = 0;

 private:
  // An execution's send to Muse, from just before the message goes out until its conversation is
  // recorded (or the send failed). A quit waits for these. end() throws the cancellation when a
  // quit began meanwhile: the execution stops there, its conversation recorded, to be followed
  // at the next start.
  class Sending {
   public:
    Sending(Runner& r, std::string task_id);
    ~Sending();
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;
    void end();

   private:
    void release();
    Runner* runner_;
    std::string task_id_;
    bool ended_ = false;
  };
  friend class Sending;
  // Throws the cancellation when a quit has begun: a send not started is not started.
  Sending _begin_send(const std::string& task_id);

  struct Active {
    async::Task task;
    std::function<void()> cancel_fn;
    void cancel() const {
      if (task) task.cancel();
      else if (cancel_fn) cancel_fn();
    }
  };
  boost::asio::awaitable<void> _loop();
  boost::asio::awaitable<void> _execute(std::string task_id, Row acc, Row t);
  boost::asio::awaitable<void> _store_outcome(std::string task_id, std::function<void()> write);
  void _leave_running(const std::string& task_id, const std::string& why, const std::string& status);
  boost::asio::awaitable<void> _cancel_at_muse(std::string account_id, std::string session_id);
  // The conversation of a send begun at `since` that was never recorded, looked for at Muse.
  boost::asio::awaitable<std::optional<std::string>> _find_send(ClientPtr c, Row acc, std::string task_id, Row t,
                                                                double since);
  // Opens the account's page again after it was lost; false when Muse no longer lists `sid`.
  boost::asio::awaitable<bool> _reopen(ClientPtr c, Row acc, std::string task_id, std::string seq, std::string sid);
  std::int64_t _stop_ops_on_loop();

  // What the pass reads from the accounts and settings tables, kept between passes (loop only).
  struct DealCache;
  std::unique_ptr<DealCache> deal_;
  std::unique_ptr<DealCache> _read_deal(std::uint64_t version);

  std::map<std::string, Active> active_;
  std::map<std::string, std::pair<std::string, std::string>> active_meta_;
  std::atomic<std::size_t> active_n_{0};
  std::map<std::string, ClientPtr> clients_;
  std::vector<std::string> client_order_;
  std::map<std::string, std::map<std::uint64_t, async::Task>> ops_;
  std::map<std::string, async::Task> login_tasks_;
  std::set<std::string> retired_;
  std::uint64_t next_op_ = 0;
  async::Task loop_task_;
  std::atomic<bool> started_{false};
  std::atomic<bool> launch_hold_{false};
  // Task ids whose send is under way (loop only); `sends_idle_` is set while there are none.
  std::set<std::string> sending_;
  async::AsyncEvent sends_idle_;
  std::size_t sends_finished_at_quit_ = 0;
  bool wound_down_ = false;
  async::AsyncEvent wind_down_done_;
  std::string last_loop_error_;
};

// The single runner of the process.
Runner& runner();

}  // namespace zrstudio::worker
