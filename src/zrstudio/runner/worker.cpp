#include "zrstudio/runner/worker.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "zrstudio/base/json_text.h"
#include "zrstudio/base/numbers.h"
#include "zrstudio/base/text.h"
#include "zrstudio/engine/cdp.h"
#include "zrstudio/engine/muse.h"

namespace zrstudio::worker {

// Defined with the naming functions: hands a finished task's count to the usage counts.
void record_stats(const std::string& kind, std::int64_t n);

namespace {

namespace muse = engine::muse;
using engine::cdp::CDPError;

std::string text_of(const Row& r, const char* key) {
  if (!r.contains(key) || r[key].is_null()) return "";
  const auto& v = r[key];
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string seq_of(const Row& t) { return text_of(t, "seq"); }

std::int64_t whole(const std::string& key) {
  std::string v = db::get_setting(key);
  if (text::strip(v).empty()) return 0;
  return numbers::parse_int(v);
}

void safe_log(const std::string& line) {
  try {
    db::log(line);
  } catch (const std::exception& e) {
    spdlog::warn("activity log write failed: {} ({})", e.what(), line);
  }
}

// A readable, stable name for the kind of a failure, for messages that have no text of their own.
std::string type_name(const std::exception& e) {
  if (dynamic_cast<const muse::NoMediaReply*>(&e)) return "NoMediaReply";
  if (dynamic_cast<const muse::GenerationError*>(&e)) return "GenerationError";
  if (dynamic_cast<const muse::NotLoggedIn*>(&e)) return "NotLoggedIn";
  if (dynamic_cast<const CDPError*>(&e)) return "CDPError";
  if (dynamic_cast<const async::TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const db::Error*>(&e)) return "DatabaseError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
  return "Exception";
}

// Failures an execution treats as an ordinary failed attempt whose text is shown as it is.
bool plain_failure(const std::exception& e) {
  return dynamic_cast<const muse::GenerationError*>(&e) || dynamic_cast<const CDPError*>(&e) ||
         dynamic_cast<const async::TimeoutError*>(&e) || dynamic_cast<const std::runtime_error*>(&e) ||
         dynamic_cast<const std::system_error*>(&e);
}

std::vector<Ref> refs_of(const Row& t) {
  std::vector<Ref> out;
  if (!t.contains("refs") || !t["refs"].is_array()) return out;
  for (const auto& r : t["refs"]) out.push_back(Ref{text_of(r, "path"), text_of(r, "role"), text_of(r, "label")});
  return out;
}

std::vector<std::string> keys_of(const std::string& stored) {
  std::vector<std::string> out;
  if (text::strip(stored).empty()) return out;
  auto j = json_text::parse(stored);
  for (const auto& v : j) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return json_text::spaced(a, true);
}

std::string in_marks(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m += i ? ",?" : "?";
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The object and its loop

struct Runner::DealCache {
  std::uint64_t version = 0;  // db::accounts_version() before the reads
  std::vector<std::shared_ptr<const Row>> accs;  // the accounts that may deal, in dealing order
  std::vector<Dealer::Account> limits;  // by position in accs (`out` is set per pass)
  bool slow_video = true, use_topup = true;
  std::string mode;
  std::int64_t max_total = 0, max_accs = 0;
};

Runner::Runner() = default;

Runner::~Runner() {
  if (loop_task_) loop_task_.cancel();
}

double Runner::now() const {
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Runner::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  loop_task_ = async::spawn(_loop());
}

boost::asio::awaitable<void> Runner::end_dispatch_loop() {
  if (!loop_task_) co_return;
  loop_task_.cancel();
  // The loop reads this object until it has ended: wait for that, not just for the request.
  co_await loop_task_.join();
}

boost::asio::awaitable<void> Runner::_loop() {
  for (;;) {
    if (dispatching.load()) {
      std::string failure;
      bool failed = false;
      try {
        if (dispatch_pass) dispatch_pass();
        else _dispatch();
        passes.fetch_add(1);
        last_loop_error_.clear();
      } catch (const std::exception& e) {
        if (async::is_cancellation(e)) throw;
        failure = e.what();
        failed = true;
      }
      // A cause that lasts would otherwise write the same line every second.
      if (failed && failure != last_loop_error_) {
        last_loop_error_ = failure;
        safe_log("[HỆ THỐNG] Lỗi bộ điều phối: " + failure);
      }
    }
    // Outside the error handling: a cancellation during the pause ends the loop.
    co_await async::sleep_for(async::scaled(period));
  }
}

namespace {
bool account_known(const std::string& account_id) {
  return db::one("SELECT id FROM accounts WHERE id=?", {account_id}).has_value();
}
}  // namespace

ClientPtr Runner::client(const std::string& account_id) {
  ClientPtr c;
  {
    std::lock_guard lk(mutex);
    auto it = clients_.find(account_id);
    if (it != clients_.end()) c = it->second;
  }
  if (!c) {
    {
      // A deleted account never gets a client again: that would start its browser anew.
      std::lock_guard lk(mutex);
      if (retired_.count(account_id)) throw std::runtime_error("Tài khoản này đã bị xoá");
    }
    // Nor does an id the store does not have: each would be kept for good.
    if (!account_known(account_id)) throw std::runtime_error("Không có tài khoản này");
    auto log = [](const std::string& line) { safe_log(line); };
    c = client_factory ? client_factory(account_id, log) : make_muse_client(account_id, log);
    std::lock_guard lk(mutex);
    clients_[account_id] = c;
    client_order_.push_back(account_id);
  }
  c->set_vpn(db::get_setting("touch_vpn") == "1", db::get_setting("vpn_location"));
  return c;
}

boost::asio::awaitable<void> Runner::close_account(std::string account_id) {
  ClientPtr c;
  {
    std::lock_guard lk(mutex);
    auto it = clients_.find(account_id);
    if (it == clients_.end()) co_return;
    c = it->second;
    clients_.erase(it);
    std::erase(client_order_, account_id);
  }
  co_await c->shutdown();
}

boost::asio::awaitable<void> Runner::retire_account(std::string account_id) {
  std::vector<async::Task> stopping;
  {
    std::lock_guard lk(mutex);
    retired_.insert(account_id);
    if (auto it = ops_.find(account_id); it != ops_.end())
      for (auto& [k, t] : it->second) stopping.push_back(t);
    if (auto it = login_tasks_.find(account_id); it != login_tasks_.end()) stopping.push_back(it->second);
  }
  for (auto& t : stopping) t.cancel();
  // While the browser is shut no operation or client is made for the account. Only once it is
  // shut is the account retired for good: when shutting fails, the account stays usable.
  std::exception_ptr failed;
  try {
    for (auto& t : stopping) co_await t.join();
    co_await close_account(account_id);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    {
      std::lock_guard lk(mutex);
      retired_.erase(account_id);
    }
    std::rethrow_exception(failed);
  }
}

boost::asio::awaitable<void> Runner::shutdown() {
  shutting_down.store(true);
  std::vector<Active> targets;
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lk(mutex);
    for (auto& [id, a] : active_) targets.push_back(a);
    for (auto& id : client_order_) cs.push_back(clients_[id]);
  }
  for (auto& a : targets) {
    try {
      a.cancel();
    } catch (const std::exception& e) {
      spdlog::warn("cancelling an execution at exit failed: {}", e.what());
    }
  }
  for (auto& c : cs) {
    try {
      co_await c->close();
    } catch (const std::exception& e) {
      spdlog::warn("closing a Muse client at exit failed: {}", e.what());
    }
  }
}

void Runner::push_vpn(const std::string*, const bool*) {
  bool on = db::get_setting("touch_vpn") == "1";
  std::string loc = db::get_setting("vpn_location");
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lk(mutex);
    for (auto& [id, c] : clients_) cs.push_back(c);
  }
  for (auto& c : cs) {
    c->set_vpn(on, loc);
    c->clear_vpn_port();
  }
}

// ---------------------------------------------------------------------------------------
// Copies for other threads

bool Runner::is_active(const std::string& task_id) const {
  std::lock_guard lk(mutex);
  return active_.count(task_id) > 0;
}

std::map<std::string, std::pair<std::string, std::string>> Runner::active_meta_copy() const {
  std::lock_guard lk(mutex);
  return active_meta_;
}

std::size_t Runner::ops_running(const std::string& account_id) const {
  std::lock_guard lk(mutex);
  auto it = ops_.find(account_id);
  if (it == ops_.end()) return 0;
  std::size_t n = 0;
  for (auto& [k, t] : it->second) n += !t.done();
  return n;
}

bool Runner::login_pending(const std::string& account_id) const {
  std::lock_guard lk(mutex);
  auto it = login_tasks_.find(account_id);
  return it != login_tasks_.end() && !it->second.done();
}

std::vector<std::string> Runner::client_ids() const {
  std::lock_guard lk(mutex);
  return client_order_;
}

void Runner::add_active(const std::string& task_id, std::function<void()> cancel) {
  std::lock_guard lk(mutex);
  active_[task_id] = Active{async::Task{}, std::move(cancel)};
  active_n_.store(active_.size());
}

void Runner::remove_active(const std::string& task_id) {
  std::lock_guard lk(mutex);
  active_.erase(task_id);
  active_meta_.erase(task_id);
  active_n_.store(active_.size());
}

// ---------------------------------------------------------------------------------------
// The scheduler pass

std::int64_t Runner::_load(const std::string& kind, const std::string& account_id) const {
  const bool img = kind == "image";
  std::int64_t n = 0;
  for (const auto& [id, m] : active_meta_)
    if (m.first == account_id && (m.second == "image") == img) ++n;
  return n;
}

namespace {

// A queued task as the dealing sees it, with its place in the dealing order.
struct Queued {
  std::string id, kind, session_id, cont_session, account_id, project_id;
  db::Cells::Type seq_type = db::Cells::Type::Null;
  std::int64_t seq_i = 0;
  double seq_r = 0;
  std::string seq_t;
  std::int64_t rowid = 0;
};

std::string cell_text(const db::Cells& c, int i) {
  switch (c.type(i)) {
    case db::Cells::Type::Null: return "";
    case db::Cells::Type::Text: return std::string(c.text(i));
    default: return c.value(i).dump();
  }
}

// The queue of one thread group in dealing order (project id text, then seq; ties in row order,
// as the index keeps them). Both groups' listings are merged into the one order of the queue.
constexpr const char* QUEUE_COLUMNS = "SELECT id, kind, session_id, cont_session, account_id, project_id, seq, rowid ";
const std::string QUEUE_IMAGE = std::string(QUEUE_COLUMNS) +
                                "FROM tasks INDEXED BY ix_tasks_queued_image "
                                "WHERE status='queued' AND origin='muse' AND kind='image' ORDER BY project_id, seq";
const std::string QUEUE_VIDEO = std::string(QUEUE_COLUMNS) +
                                "FROM tasks INDEXED BY ix_tasks_queued_video "
                                "WHERE status='queued' AND origin='muse' AND kind<>'image' ORDER BY project_id, seq";

Queued queued_of(const db::Cells& c) {
  Queued t;
  t.id = cell_text(c, 0);
  t.kind = cell_text(c, 1);
  t.session_id = cell_text(c, 2);
  t.cont_session = cell_text(c, 3);
  t.account_id = cell_text(c, 4);
  t.project_id = cell_text(c, 5);
  t.seq_type = c.type(6);
  if (t.seq_type == db::Cells::Type::Integer) t.seq_i = c.integer(6);
  else if (t.seq_type == db::Cells::Type::Real) t.seq_r = c.real(6);
  else if (t.seq_type == db::Cells::Type::Text) t.seq_t = std::string(c.text(6));
  t.rowid = c.integer(7);
  return t;
}

// SQLite's order of two seq values: null, then numbers by value, then text (binary).
int seq_order(const Queued& a, const Queued& b) {
  using T = db::Cells::Type;
  auto rank = [](T t) { return t == T::Null ? 0 : (t == T::Text ? 2 : 1); };
  if (rank(a.seq_type) != rank(b.seq_type)) return rank(a.seq_type) < rank(b.seq_type) ? -1 : 1;
  if (rank(a.seq_type) == 2) return a.seq_t.compare(b.seq_t) < 0 ? -1 : (a.seq_t == b.seq_t ? 0 : 1);
  if (rank(a.seq_type) == 0) return 0;
  if (a.seq_type == T::Integer && b.seq_type == T::Integer) return a.seq_i < b.seq_i ? -1 : (a.seq_i > b.seq_i ? 1 : 0);
  long double x = a.seq_type == T::Integer ? static_cast<long double>(a.seq_i) : a.seq_r;
  long double y = b.seq_type == T::Integer ? static_cast<long double>(b.seq_i) : b.seq_r;
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool deals_before(const Queued& a, const Queued& b) {
  if (int c = a.project_id.compare(b.project_id)) return c < 0;
  if (int c = seq_order(a, b)) return c < 0;
  return a.rowid < b.rowid;
}

// A result row as db::q gives it.
Row row_of(const db::Cells& c) {
  Row r = Row::object();
  for (int i = 0, n = c.count(); i < n; ++i) r[std::string(c.name(i))] = c.value(i);
  return r;
}

// Found by row number (as read from the queue) and checked by id, so a row that took the place
// of a deleted one is left alone.
constexpr const char* LAUNCH_SQL =
    "UPDATE tasks SET status='running', account_id=?, progress=5, message='Đang gửi tới Muse', updated_at=? "
    "WHERE rowid=? AND id=? AND status='queued'";

// Launch rows are marked running in small transactions: each holds the store's lock only briefly.
constexpr std::size_t LAUNCH_BATCH = 50;

// Marks one batch of launched rows running. These commits do not wait for the disk: were the
// machine to lose power before the next commit that does, the rows would read "queued" again,
// which is what the start-up repair makes of a running row anyway. Waiting for the disk here
// would hold the store's lock for the length of a disk flush per batch. `level` is the store's
// own sync level, read by the first batch of a pass.
std::vector<std::int64_t> mark_running(const std::vector<db::Args>& rows, std::optional<std::int64_t>& level) {
  auto lk = db::lock();
  if (!level) {
    auto prev = db::one("PRAGMA synchronous");
    level = prev && (*prev)["synchronous"].is_number() ? (*prev)["synchronous"].get<std::int64_t>() : 2;
  }
  if (*level <= 1) return db::many(LAUNCH_SQL, rows);
  db::x("PRAGMA synchronous=NORMAL");
  struct Restore {
    std::int64_t level;
    ~Restore() {
      try {
        db::x("PRAGMA synchronous=" + std::to_string(level));
      } catch (const std::exception& e) {
        spdlog::warn("restoring the store's disk sync level failed: {}", e.what());
      }
    }
  } restore{*level};
  return db::many(LAUNCH_SQL, rows);
}

}  // namespace

// ---- the dealing rules

Dealer::Dealer(std::vector<Account> accounts, bool slow_video, std::string mode, std::int64_t max_total,
               std::int64_t max_accounts, const std::map<std::string, std::pair<std::string, std::string>>& active,
               std::size_t running)
    : accs_(std::move(accounts)),
      slow_video_(slow_video),
      mode_(std::move(mode)),
      max_total_(max_total),
      max_accs_(max_accounts) {
  const std::size_t na = accs_.size();
  image_load_.assign(na, 0);
  video_load_.assign(na, 0);
  busy_.assign(na, 0);
  std::unordered_map<std::string_view, std::size_t> pos;
  for (std::size_t i = 0; i < na; ++i) pos.emplace(accs_[i].id, i);
  // Busy accounts count any account with an execution, usable or not.
  std::set<std::string_view> seen;
  for (const auto& [tid, m] : active) {
    if (auto p = pos.find(m.first); p != pos.end()) {
      ++(m.second == "image" ? image_load_ : video_load_)[p->second];
      ++busy_[p->second];
    }
    seen.insert(m.first);
  }
  busy_n_ = static_cast<std::int64_t>(seen.size());
  running_n_ = static_cast<std::int64_t>(running);
  bool all_out = true;
  for (const auto& a : accs_) all_out = all_out && a.out;
  const bool usable = na > 0 && (slow_video_ || !all_out);
  room_image_ = usable && any_room(true);
  room_video_ = usable && any_room(false);
}

bool Dealer::can_take(std::size_t i, bool image) const {
  if (accs_[i].out && !slow_video_) return false;
  if ((image ? image_load_[i] : video_load_[i]) >= (image ? accs_[i].image_limit : accs_[i].video_limit)) return false;
  if (max_accs_ != 0 && busy_[i] == 0 && busy_n_ >= max_accs_) return false;
  return true;
}

bool Dealer::any_room(bool image) const {
  if (max_total_ != 0 && running_n_ >= max_total_) return false;
  for (std::size_t i = 0; i < accs_.size(); ++i)
    if (can_take(i, image)) return true;
  return false;
}

void Dealer::conversation_in_use(std::string session) { sessions_.insert(std::move(session)); }

std::size_t Dealer::deal(const std::string& kind, const std::string& session_id, const std::string& cont_session,
                         const std::string& account_id, std::int64_t& rr) {
  const bool image = kind == "image";
  if (!room(image)) return none;
  if (!cont_session.empty() && sessions_.count(cont_session)) return none;
  const std::size_t na = accs_.size();
  free_.clear();
  for (std::size_t i = 0; i < na; ++i)
    if (can_take(i, image)) free_.push_back(i);
  if (free_.empty()) return none;

  std::size_t chosen = none;
  if ((!session_id.empty() || !cont_session.empty()) && !account_id.empty()) {
    for (auto i : free_)
      if (accs_[i].id == account_id) chosen = i;
    if (chosen == none) return none;
  } else {
    pool_.clear();
    for (auto i : free_)
      if (!accs_[i].out) pool_.push_back(i);
    if (pool_.empty()) pool_ = free_;
    if (mode_ == "sequential") {
      chosen = pool_.front();
    } else {
      chosen = pool_[static_cast<std::size_t>(rr % static_cast<std::int64_t>(pool_.size()))];
      ++rr;
    }
  }
  if (!cont_session.empty()) sessions_.insert(cont_session);
  ++(image ? image_load_ : video_load_)[chosen];
  if (busy_[chosen]++ == 0) ++busy_n_;
  ++running_n_;
  room_image_ = any_room(true);
  room_video_ = any_room(false);
  return chosen;
}

// ---- the pass

// The accounts and settings as the pass uses them, read after `version` was taken.
std::unique_ptr<Runner::DealCache> Runner::_read_deal(std::uint64_t version) {
  auto c = std::make_unique<DealCache>();
  c->version = version;
  // Read beside the writers, like the queue: the store's lock is not held while rows are built.
  db::read("SELECT * FROM accounts WHERE enabled=1 AND status NOT IN ('logged_out','checking') ORDER BY seq", {},
           [&](const db::Cells& cells) {
             c->accs.push_back(std::make_shared<const Row>(row_of(cells)));
             return true;
           });
  auto limit = [](const Row& a, const char* key) -> std::int64_t {
    auto it = a.find(key);
    return it != a.end() && it->is_number() ? it->get<std::int64_t>() : 2;
  };
  for (const auto& acc : c->accs)
    c->limits.push_back({text_of(*acc, "id"), limit(*acc, "image_threads"), limit(*acc, "video_threads"), false});
  c->use_topup = db::get_setting("use_topup") != "0";
  c->slow_video = video_when_out();
  c->mode = db::get_setting("account_mode");
  c->max_total = whole("max_total_threads");
  c->max_accs = whole("max_parallel_accounts");
  return c;
}

void Runner::_dispatch() {
  reserve_video_numbers();
  const double t_now = now();
  // Accounts and settings are read again only once they have changed.
  const std::uint64_t version = db::accounts_version();
  if (!deal_ || deal_->version != version) deal_ = _read_deal(version);
  const DealCache& dc = *deal_;
  const auto& accs = dc.accs;
  std::vector<Dealer::Account> limits = dc.limits;
  for (std::size_t i = 0; i < accs.size(); ++i) limits[i].out = quota_exhausted(*accs[i], t_now, dc.use_topup);
  Dealer dealer(std::move(limits), dc.slow_video, dc.mode, dc.max_total, dc.max_accs, active_meta_, active_.size());

  // The queue in dealing order: each group's listing is read only as long as the group has room,
  // and the two are merged. Room only shrinks during a pass, so a group that is full stays full
  // and nothing more of its listing is read.
  std::vector<std::pair<Queued, std::size_t>> chosen_list;
  bool any_queued = false;
  {
    // One state of the file for the conversations in use and both listings.
    db::ReadSession rs;
    if (dealer.room(true) || dealer.room(false)) {
      const std::size_t running = rs.open("SELECT cont_session, session_id FROM tasks WHERE status='running'");
      while (rs.step(running)) {
        const db::Cells c = rs.cells(running);
        std::string s = cell_text(c, 0);
        if (s.empty()) s = cell_text(c, 1);
        if (!s.empty()) dealer.conversation_in_use(std::move(s));
      }
    }
    struct Head {
      std::size_t stmt = 0;
      bool has = false;
      Queued t;
    } img, vid;
    auto next = [&](Head& h) {
      h.has = rs.step(h.stmt);
      if (h.has) h.t = queued_of(rs.cells(h.stmt));
    };
    img.stmt = rs.open(QUEUE_IMAGE);
    vid.stmt = rs.open(QUEUE_VIDEO);
    next(img);
    next(vid);
    any_queued = img.has || vid.has;
    for (;;) {
      const bool take_img = img.has && dealer.room(true), take_vid = vid.has && dealer.room(false);
      if (!take_img && !take_vid) break;
      Head& h = take_img && (!take_vid || deals_before(img.t, vid.t)) ? img : vid;
      Queued t = std::move(h.t);
      next(h);
      if (active_.count(t.id)) continue;
      const std::size_t i = dealer.deal(t.kind, t.session_id, t.cont_session, t.account_id, rr);
      if (i != Dealer::none) chosen_list.emplace_back(std::move(t), i);
    }
  }

  if (!any_queued) {
    if (active_.empty()) {
      dispatching.store(false);
      db::log("[HỆ THỐNG] Đã chạy hết hàng chờ.");
    }
    return;
  }

  // Rows first (a task still queued when its turn comes), then the executions.
  std::optional<std::int64_t> sync_level;
  for (std::size_t from = 0; from < chosen_list.size(); from += LAUNCH_BATCH) {
    const std::size_t to = std::min(chosen_list.size(), from + LAUNCH_BATCH);
    std::vector<db::Args> rows;
    const double t_mark = now();
    for (std::size_t k = from; k < to; ++k) {
      const Queued& t = chosen_list[k].first;
      rows.push_back({dc.limits[chosen_list[k].second].id, t_mark, t.rowid, t.id});
    }
    auto changed = mark_running(rows, sync_level);
    for (std::size_t k = from; k < to; ++k) {
      if (changed[k - from] == 0) continue;  // stopped or deleted since it was read
      const auto& [t, i] = chosen_list[k];
      Row row = Row::object();
      row["id"] = t.id;
      row["kind"] = t.kind;
      _start(row, accs[i], dealer.used_up(i));
    }
  }
}

void Runner::_launch(const Row& t, const Row& acc) {
  db::update("tasks", text_of(t, "id"),
             {{"status", "running"}, {"account_id", text_of(acc, "id")}, {"progress", 5}, {"message", "Đang gửi tới Muse"}});
  _start(t, acc);
}

void Runner::_start(const Row& t, Row acc) { _start(t, std::make_shared<const Row>(std::move(acc)), std::nullopt); }

void Runner::_start(const Row& t, std::shared_ptr<const Row> acc, std::optional<bool> out) {
  const std::string id = text_of(t, "id");
  const std::string aid = text_of(*acc, "id");
  auto ran = std::make_shared<bool>(false);
  {
    std::lock_guard lk(mutex);
    active_meta_[id] = {aid, text_of(t, "kind")};
  }
  auto body = [](Runner* self, std::string task_id, std::shared_ptr<const Row> shared, std::optional<bool> out_flag,
                 std::shared_ptr<bool> flag) -> boost::asio::awaitable<void> {
    *flag = true;
    Row a = *shared;
    if (out_flag) a["_out"] = *out_flag;
    co_await self->_run(std::move(task_id), std::move(a));
  };
  async::Task task = async::spawn(body(this, id, std::move(acc), out, ran), [this, id, aid, ran](std::exception_ptr ep) {
    {
      std::lock_guard lk(mutex);
      active_.erase(id);
      active_meta_.erase(id);
      active_n_.store(active_.size());
    }
    // Stopped before its first step: the execution never saw its cancellation, so the row is
    // handled here, or it would stay "running" until the next start.
    // Like a stop later on, it forgets its conversation and asks Muse to stop generating there,
    // so a task on the follow road does not go on at Muse and a later run starts afresh.
    if (!*ran && ep && async::is_cancellation(ep) && !shutting_down.load()) {
      try {
        auto row = db::one("SELECT session_id FROM tasks WHERE id=?", {id});
        if (row) {
          db::update("tasks", id, {{"status", "stopped"}, {"progress", 0}, {"message", "Đã dừng"}, {"session_id", nullptr}});
          const std::string sid = text_of(*row, "session_id");
          if (!sid.empty()) async::spawn(_cancel_at_muse(aid, sid));
        }
      } catch (const std::exception& e) {
        spdlog::warn("marking a task stopped failed: {}", e.what());
      }
    }
    // However the execution ended, its row does not stay "running" (a failing store write in its
    // last steps included); at exit the rows stay running on purpose, to be followed next start.
    if (ep && !shutting_down.load()) {
      std::string why = "Đã dừng";
      bool stopped = async::is_cancellation(ep);
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        if (!stopped) why = e.what();
      } catch (...) {
      }
      _leave_running(id, why, stopped ? "stopped" : "error");
    }
  });
  std::lock_guard lk(mutex);
  active_[id] = Active{task, {}};
  active_n_.store(active_.size());
}

// ---------------------------------------------------------------------------------------
// Task execution

void Runner::_fail(const Row& t, const std::string& name, const std::string& msg) {
  const std::string id = text_of(t, "id");
  std::int64_t attempts = (t["attempts"].is_number() ? t["attempts"].get<std::int64_t>() : 0) + 1;
  std::int64_t retries = whole("max_retries");
  if (attempts <= retries) {
    db::update("tasks", id,
               {{"status", "queued"}, {"attempts", attempts}, {"progress", 0}, {"session_id", nullptr},
                {"message", "Thử lại lần " + std::to_string(attempts) + ": " + text::first_chars(msg, 200)}});
    db::log("[" + name + "] Tác vụ #" + seq_of(t) + " lỗi, thử lại (" + std::to_string(attempts) + "/" +
            std::to_string(retries) + "): " + msg);
  } else {
    db::update("tasks", id,
               {{"status", "error"}, {"attempts", attempts}, {"progress", 0}, {"message", text::first_chars(msg, 500)}});
    db::log("[" + name + "] ❌ Tác vụ #" + seq_of(t) + " lỗi: " + msg);
  }
}

boost::asio::awaitable<void> Runner::_run(std::string task_id, Row acc) {
  auto row = db::one("SELECT * FROM tasks WHERE id=?", {task_id});
  if (!row) co_return;
  Row t = db::task_row(*row);
  const std::string name = text_of(acc, "name");
  ClientPtr c = client(text_of(acc, "id"));

  enum class End { none, cancelled, signed_out, failed };
  End end = End::none;
  std::exception_ptr cancel_ep;
  std::string msg;
  try {
    co_await _execute(task_id, acc, t);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) {
      end = End::cancelled;
      cancel_ep = std::current_exception();
    } else if (dynamic_cast<const muse::NotLoggedIn*>(&e)) {
      end = End::signed_out;
      msg = e.what();
    } else {
      end = End::failed;
      msg = e.what();
      if (!plain_failure(e)) msg = type_name(e) + ": " + msg;
      else if (msg.empty()) msg = type_name(e);
    }
  }

  if (end == End::cancelled) {
    if (shutting_down.load()) std::rethrow_exception(cancel_ep);
    // From here on a second stop cannot cut the clean-up short: the row always leaves "running".
    co_await async::shield();
    std::string sid;
    try {
      auto cur = db::one("SELECT session_id FROM tasks WHERE id=?", {task_id});
      if (!cur) std::rethrow_exception(cancel_ep);
      sid = text_of(*cur, "session_id");
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      spdlog::warn("reading a stopped task failed: {}", e.what());
    }
    if (!sid.empty()) co_await _cancel_at_muse(text_of(acc, "id"), sid);
    auto record = _store_outcome(task_id, [&] {
      db::update("tasks", task_id, {{"status", "stopped"}, {"progress", 0}, {"message", "Đã dừng"}, {"session_id", nullptr}});
    });
    co_await std::move(record);
    std::rethrow_exception(cancel_ep);
  }
  if (end == End::signed_out) {
    auto record = _store_outcome(task_id, [&] {
    db::update("accounts", text_of(acc, "id"), {{"status", "logged_out"}, {"status_msg", msg}, {"checked_at", now()}});
    // A prompt already sent lives in a conversation of this account: the task waits for it.
    auto cur = db::one("SELECT session_id FROM tasks WHERE id=?", {task_id});
    bool bound = !text_of(t, "cont_session").empty() || (cur && !text_of(*cur, "session_id").empty());
    if (bound)
      db::update("tasks", task_id, {{"status", "queued"}, {"progress", 0}, {"message", "Chờ " + name + " đăng nhập lại"}});
    else
      db::update("tasks", task_id,
                 {{"status", "queued"}, {"progress", 0}, {"message", "Chờ tài khoản khác"}, {"account_id", nullptr}});
    db::log("[" + name + "] ⚠ " + msg + ". Tác vụ #" + seq_of(t) + " trả về hàng chờ.");
    });
    co_await std::move(record);
  }
  if (end == End::failed) {
    auto record = _store_outcome(task_id, [&] { _fail(t, name, msg); });
    co_await std::move(record);
  }
}

boost::asio::awaitable<void> Runner::_store_outcome(std::string task_id, std::function<void()> write) {
  // A busy store must not leave the row "running" until the next start: try again a few times
  // after a pause, then fall back to the plain error row.
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    try {
      write();
      co_return;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    spdlog::warn("recording the outcome of task {} failed (attempt {}): {}", task_id, attempt, failure);
    if (attempt >= OUTCOME_ATTEMPTS) {
      _leave_running(task_id, failure, "error");
      co_return;
    }
    co_await async::sleep_for(async::scaled(OUTCOME_RETRY_PAUSE));
  }
}

void Runner::_leave_running(const std::string& task_id, const std::string& why, const std::string& status) {
  try {
    db::x("UPDATE tasks SET status=?, progress=0, message=? WHERE id=? AND status='running'",
          {status, text::first_chars(why, 500), task_id});
  } catch (const std::exception& e) {
    spdlog::error("task {} stays marked running: {}", task_id, e.what());
  }
}

boost::asio::awaitable<void> Runner::_cancel_at_muse(std::string account_id, std::string session_id) {
  try {
    ClientPtr c = client(account_id);
    co_await c->cancel(session_id);
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    spdlog::warn("cancel request for a stopped task failed: {}", e.what());
  }
}

boost::asio::awaitable<void> Runner::_execute(std::string task_id, Row acc, Row t) {
  const std::string name = text_of(acc, "name");
  const std::string aid = text_of(acc, "id");
  const std::string kind = text_of(t, "kind");
  const std::string kind_vi = kind == "image" ? "ảnh" : "video";
  const std::string seq = seq_of(t);
  ClientPtr c = client(aid);

  co_await c->ensure_ready(proxy_of(acc));
  if (text_of(acc, "status") != "ok")
    db::update("accounts", aid, {{"status", "ok"}, {"status_msg", ""}, {"checked_at", now()}});

  std::string sid = text_of(t, "session_id");
  const std::string cont = text_of(t, "cont_session");
  std::vector<std::string> skip = keys_of(text_of(t, "cont_skip"));

  if (!sid.empty()) {
    db::update("tasks", task_id, {{"progress", 30}, {"message", "Theo dõi tiếp " + kind_vi + " đang tạo dở"}});
    db::log("[" + name + "] Theo dõi tiếp tác vụ #" + seq + " (chat " + sid.substr(0, 8) + ")");
  } else {
    if (!cont.empty()) {
      skip = co_await c->media_paths(cont);
      db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    }
    std::optional<std::string> into;
    if (!cont.empty()) into = cont;
    sid = co_await c->submit(kind, text_of(t, "prompt"), text_of(t, "ratio"), refs_of(t), into);
    db::update("tasks", task_id,
               {{"session_id", sid}, {"last_session", sid}, {"last_account", aid}, {"progress", 20},
                {"message", "Muse đang tạo " + kind_vi}});
    db::log("[" + name + "] Tác vụ #" + seq + ": đã gửi, chat " + sid.substr(0, 8));
  }

  const double timeout = numbers::parse_real(db::get_setting(kind == "image" ? "image_timeout" : "video_timeout"));
  int nudges = 0;
  double created = t["created_at"].is_number() ? t["created_at"].get<double>() : now();
  const long long since_ms = static_cast<long long>(created * 1000);
  auto on_progress = [task_id](int p) { db::update("tasks", task_id, {{"progress", p}}); };
  std::vector<Json> items;
  for (;;) {
    bool nudge = false;
    try {
      items = co_await c->wait_result(sid, kind == "image" ? "image" : "video", timeout, on_progress, skip,
                                      !cont.empty() || nudges > 0, since_ms);
    } catch (const muse::NoMediaReply& e) {
      if (nudges >= NUDGES || e.hopeless) throw;
      nudge = true;
    }
    if (!nudge) break;
    ++nudges;
    skip = co_await c->media_paths(sid);
    db::update("tasks", task_id, {{"cont_skip", list_text(skip)}});
    co_await c->say(sid, kind == "image" ? "Được, hãy tạo ảnh đi." : "Được, hãy làm video đi.");
    const std::string count = " (lần " + std::to_string(nudges) + "/" + std::to_string(NUDGES) + ")";
    db::update("tasks", task_id, {{"progress", 20}, {"message", "Muse hỏi lại — đã trả lời \"Được, hãy làm\"" + count}});
    db::log("[" + name + "] Tác vụ #" + seq + ": Muse chưa làm " + kind_vi +
            " mà hỏi lại → đã trả lời \"Được, hãy làm\"" + count);
  }

  db::update("tasks", task_id, {{"progress", 92}, {"message", "Đang tải file về"}});
  std::vector<std::string> saved;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string data = co_await c->download(text_of(items[i], "path"));
    // Decoding, re-encoding and the synced writes leave the loop. Shielded: a stop that comes
    // meanwhile lets the file be finished and takes effect at the next step, as before.
    auto save = async::shielded(async::offload(
        [this, t, i, data = std::move(data), mime = text_of(items[i], "mime")] {
          return _save(t, static_cast<std::int64_t>(i), data, mime);
        }));
    saved.push_back(co_await std::move(save));
  }
  db::update("tasks", task_id, {{"status", "done"}, {"progress", 100}, {"message", "Hoàn tất"}, {"outputs", list_text(saved)}});

  // The task is done: what follows is bookkeeping, and its failure must not turn the task into a
  // failure (that would send the prompt again).
  try {
    std::string joined;
    for (std::size_t i = 0; i < saved.size(); ++i) joined += (i ? ", " : "") + saved[i];
    db::log("[" + name + "] ✅ Tác vụ #" + seq + " xong " + kind_vi + ": " + joined);
    record_stats(kind, static_cast<std::int64_t>(saved.size()));
    auto q = db::one("SELECT quota_checked_at FROM accounts WHERE id=?", {aid});
    double last = (q && (*q)["quota_checked_at"].is_number()) ? (*q)["quota_checked_at"].get<double>() : 0;
    if (now() - last > QUOTA_STALE_SECONDS) spawn_op(aid, [this, aid] { return check_quota(aid, true); });
  } catch (const std::exception& e) {
    spdlog::warn("bookkeeping after task {} was done failed: {}", task_id, e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Run control

std::int64_t Runner::run(const std::optional<std::vector<std::string>>& task_ids,
                         const std::optional<std::string>& project_id, const std::vector<std::string>& statuses,
                         const std::optional<std::string>& kind) {
  std::int64_t n = 0;
  if (task_ids && !task_ids->empty()) {
    db::Args args(task_ids->begin(), task_ids->end());
    n = db::x("UPDATE tasks SET status='queued', progress=0, message='Chờ chạy', attempts=0 WHERE id IN (" +
                  in_marks(task_ids->size()) + ") AND status NOT IN ('running','queued') AND origin='muse'",
              args);
  } else if (project_id && !statuses.empty()) {
    db::Args args{*project_id};
    for (const auto& s : statuses) args.push_back(s);
    std::string sql = "UPDATE tasks SET status='queued', progress=0, message='Chờ chạy', attempts=0 WHERE project_id=? AND status IN (" +
                      in_marks(statuses.size()) + ") AND origin='muse'";
    if (kind) {
      sql += " AND kind=?";
      args.push_back(*kind);
    }
    n = db::x(sql, args);
  }
  dispatching.store(true);
  return n;
}

std::pair<std::int64_t, std::int64_t> Runner::halt() {
  dispatching.store(false);
  auto r = db::one("SELECT COUNT(*) n FROM tasks WHERE status='queued'");
  std::int64_t n = r ? (*r)["n"].get<std::int64_t>() : 0;
  db::x("UPDATE tasks SET status='stopped', message='Đã dừng — chưa gửi' WHERE status='queued'");
  std::int64_t running = static_cast<std::int64_t>(active_count());
  db::log("[HỆ THỐNG] Đã dừng: " + std::to_string(n) + " prompt chưa gửi sẽ không chạy, " + std::to_string(running) +
          " tác vụ đang chạy sẽ chạy nốt.");
  return {n, running};
}

void Runner::pause() {
  dispatching.store(false);
  db::log("[HỆ THỐNG] Tạm dừng: không giao tác vụ mới, tác vụ đang chạy vẫn chạy nốt.");
}

std::int64_t Runner::stop(const std::optional<std::vector<std::string>>& task_ids) {
  std::vector<Active> targets;
  if (!task_ids) {
    dispatching.store(false);
    db::x("UPDATE tasks SET status='idle', message='' WHERE status='queued'");
    std::lock_guard lk(mutex);
    for (auto& [id, a] : active_) targets.push_back(a);
  } else {
    if (!task_ids->empty()) {
      db::Args args(task_ids->begin(), task_ids->end());
      db::x("UPDATE tasks SET status='stopped', message='Đã dừng' WHERE status='queued' AND id IN (" +
                in_marks(task_ids->size()) + ")",
            args);
    }
    std::lock_guard lk(mutex);
    for (const auto& id : *task_ids) {
      auto it = active_.find(id);
      if (it != active_.end()) targets.push_back(it->second);
    }
  }
  // Task::cancel hands itself to the loop when called from another thread.
  for (auto& a : targets) a.cancel();
  return static_cast<std::int64_t>(targets.size());
}

// ---------------------------------------------------------------------------------------
// Account operations

async::Task Runner::spawn_op(const std::string& account_id, std::function<boost::asio::awaitable<void>()> coro) {
  {
    std::lock_guard lk(mutex);
    if (retired_.count(account_id)) return async::Task{};
  }
  const std::uint64_t key = ++next_op_;
  // The operation's callable lives in the coroutine frame, so a coroutine lambda's captures stay
  // valid for as long as it runs.
  auto hold = [](std::function<boost::asio::awaitable<void>()> f) -> boost::asio::awaitable<void> { co_await f(); };
  async::Task task = async::spawn(hold(std::move(coro)), [this, account_id, key](std::exception_ptr) {
    std::lock_guard lk(mutex);
    auto it = ops_.find(account_id);
    if (it != ops_.end()) it->second.erase(key);
  });
  std::lock_guard lk(mutex);
  if (!task.done()) ops_[account_id][key] = task;
  else ops_[account_id];
  return task;
}

std::int64_t Runner::_stop_ops_on_loop() {
  std::vector<async::Task> targets;
  {
    std::lock_guard lk(mutex);
    for (auto& [aid, set] : ops_)
      for (auto& [k, t] : set)
        if (!t.done()) targets.push_back(t);
    for (auto& [aid, t] : login_tasks_)
      if (!t.done()) targets.push_back(t);
  }
  for (auto& t : targets) t.cancel();
  return static_cast<std::int64_t>(targets.size());
}

std::int64_t Runner::stop_ops() {
  std::int64_t n = async::on_loop() ? _stop_ops_on_loop() : async::run_on_loop([this] { return _stop_ops_on_loop(); });
  db::x("UPDATE accounts SET status='unknown', status_msg='Đã dừng kiểm tra' WHERE status='checking'");
  return n;
}

boost::asio::awaitable<void> Runner::check_account(std::string account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  db::update("accounts", account_id, {{"status", "checking"}, {"status_msg", "Đang kiểm tra"}});
  ClientPtr c = client(account_id);
  try {
    co_await c->ensure_ready(proxy_of(*row));
  } catch (const muse::NotLoggedIn& e) {
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", e.what()}, {"checked_at", now()}});
    db::log(tag + "Chưa đăng nhập Muse.");
    co_return;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    db::update("accounts", account_id,
               {{"status", "error"}, {"status_msg", text::first_chars(e.what(), 300)}, {"checked_at", now()}});
    db::log(tag + "Lỗi kiểm tra: " + e.what());
    co_return;
  }
  db::update("accounts", account_id, {{"status", "ok"}, {"status_msg", "Đã đăng nhập"}, {"checked_at", now()}});
  db::log(tag + "Đã đăng nhập Muse.");
}

namespace {
Json field(const Json& q, const char* k) { return q.is_object() && q.contains(k) ? q[k] : Json(); }
Json text_or_empty(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get<std::string>().empty())) return "";
  return v;
}
}  // namespace

boost::asio::awaitable<void> Runner::check_quota(std::string account_id, bool quiet) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  ClientPtr c = client(account_id);
  Json q;
  try {
    co_await c->ensure_ready(proxy_of(*row));
    q = co_await c->quota();
    Json topup_pct;
    Json total = field(q, "topupTotal");
    if (total.is_number() && total.get<double>() != 0) {
      if (!q.contains("topupBalance")) throw std::runtime_error("'topupBalance'");
      Json bal = q["topupBalance"];
      double T = total.get<double>();
      double B = bal.is_number() ? bal.get<double>() : 0;
      double U = T - std::max(0.0, std::min(B, T));
      topup_pct = numbers::round_half_even_int(U * 100 / T);
    }
    Json label = text_or_empty(field(q, "subtitle"));
    if (label == "") label = text_or_empty(field(q, "label"));
    const double t = now();
    db::update("accounts", account_id,
               {{"quota_pct", field(q, "pct")}, {"quota_reset", field(q, "resetsAt")},
                {"quota_status", text_or_empty(field(q, "status"))}, {"quota_tier", text_or_empty(field(q, "tier"))},
                {"quota_label", label}, {"topup_pct", topup_pct},
                {"topup_label", text_or_empty(field(q, "topupLabel"))}, {"quota_checked_at", t},
                {"status", "ok"}, {"status_msg", "Đã đăng nhập"}, {"checked_at", t}});
  } catch (const muse::NotLoggedIn& e) {
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", e.what()}, {"checked_at", now()}});
    db::log(tag + "Chưa đăng nhập, không đọc được hạn mức.");
    co_return;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    if (!quiet) db::log(tag + "Lỗi đọc hạn mức: " + e.what());
    co_return;
  }
  if (!quiet)
    db::log(tag + "Hạn mức: " + numbers::py_str(field(q, "tier")) + " · đã dùng " + numbers::py_str(field(q, "pct")) +
            "% · " + numbers::py_str(field(q, "subtitle")) + " · token bổ sung: " +
            numbers::py_str(field(q, "topupLabel")));
}

boost::asio::awaitable<void> Runner::refresh_session(std::string account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  db::update("accounts", account_id, {{"status", "checking"}, {"status_msg", "Đang làm mới phiên"}});
  ClientPtr c = client(account_id);
  try {
    co_await c->open(proxy_of(*row), false);
    co_await c->refresh_session();
  } catch (const muse::NotLoggedIn& e) {
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", e.what()}, {"checked_at", now()}});
    db::log(tag + "Phiên đã hết, cần đăng nhập lại.");
    co_return;
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    db::update("accounts", account_id,
               {{"status", "error"}, {"status_msg", text::first_chars(e.what(), 300)}, {"checked_at", now()}});
    db::log(tag + "Lỗi làm mới phiên: " + e.what());
    co_return;
  }
  db::update("accounts", account_id, {{"status", "ok"}, {"status_msg", "Phiên tốt (vừa làm mới)"}, {"checked_at", now()}});
  db::log(tag + "Đã làm mới phiên Muse.");
}

// ---------------------------------------------------------------------------------------
// Sign-in wait and browser windows

boost::asio::awaitable<void> Runner::login(std::string account_id) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) co_return;  // the routes only ask for listed accounts
  const std::string tag = "[" + text_of(*row, "name") + "] ";
  ClientPtr c = client(account_id);
  db::update("accounts", account_id, {{"status", "checking"}, {"status_msg", "Đang chờ bạn đăng nhập trong Chrome"}});
  db::log(tag + "Mở Chrome để đăng nhập Muse…");
  std::string failure;
  bool failed = false;
  try {
    co_await c->open(proxy_of(*row), true);
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit = async::scaled(LOGIN_LIMIT);
    while (std::chrono::steady_clock::now() - t0 < limit) {
      Json st = co_await c->state();
      bool in = st.is_object() && st.value("connected", false) == true && st.value("hasChat", false) == true;
      if (in) {
        co_await c->set_visible(false);
        db::update("accounts", account_id, {{"status", "ok"}, {"status_msg", "Đã đăng nhập"}, {"checked_at", now()}});
        db::log(tag + "✅ Đăng nhập Muse thành công, đã ẩn Chrome.");
        co_return;
      }
      co_await async::sleep_for(async::scaled(LOGIN_POLL));
    }
    db::update("accounts", account_id, {{"status", "logged_out"}, {"status_msg", "Hết 15 phút chờ đăng nhập"}});
  } catch (const std::exception& e) {
    if (async::is_cancellation(e)) throw;
    failure = e.what();
    failed = true;
  }
  if (failed) {
    db::update("accounts", account_id, {{"status", "error"}, {"status_msg", text::first_chars(failure, 300)}});
    db::log(tag + "Lỗi mở Chrome đăng nhập: " + failure);
  }
}

bool Runner::start_login(const std::string& account_id) {
  {
    std::lock_guard lk(mutex);
    auto it = login_tasks_.find(account_id);
    if (it != login_tasks_.end() && !it->second.done()) return false;
  }
  async::Task t = async::spawn(login(account_id));
  std::lock_guard lk(mutex);
  login_tasks_[account_id] = t;
  return true;
}

boost::asio::awaitable<void> Runner::show_browser(std::string account_id, bool visible) {
  {
    // An unknown or deleted account has no browser to show: nothing to do.
    std::lock_guard lk(mutex);
    if (retired_.count(account_id)) co_return;
  }
  if (!account_known(account_id)) co_return;
  ClientPtr c = client(account_id);
  if (!c->has_session()) co_return;
  co_await c->set_visible(visible);
}

boost::asio::awaitable<void> Runner::open_thread(std::string account_id, std::string url) {
  auto row = db::one("SELECT * FROM accounts WHERE id=?", {account_id});
  if (!row) throw std::runtime_error("Tài khoản tạo hội thoại này đã bị xoá");
  ClientPtr c = client(account_id);
  if (c->browser_port() && c->browser_reachable(std::nullopt)) {
    // the running browser is used as it is
  } else if (auto saved = c->adoptable_port()) {
    // Adopted only when the browser on the saved port is this account's own.
    c->adopt(*saved, proxy_of(*row));
  } else {
    co_await c->browser_start(proxy_of(*row), false);
  }
  co_await c->open_view(url);
}

// ---------------------------------------------------------------------------------------
// Conversation ownership

boost::asio::awaitable<std::set<std::string>> Runner::account_sessions(Row acc) {
  ClientPtr c = client(text_of(acc, "id"));
  co_await c->ensure_ready(proxy_of(acc));
  Json list = co_await c->sessions();
  std::set<std::string> ids;
  if (list.is_array())
    for (const auto& s : list)
      if (s.is_object() && s.contains("id")) ids.insert(s["id"].is_string() ? s["id"].get<std::string>() : s["id"].dump());
  co_return ids;
}

boost::asio::awaitable<std::map<std::string, Row>> Runner::owners_of(std::vector<std::string> session_ids,
                                                                      std::string account_id) {
  std::string sql = "SELECT * FROM accounts WHERE enabled=1 AND status NOT IN ('logged_out')";
  db::Args args;
  if (!account_id.empty()) {
    sql += " AND id=?";
    args.push_back(account_id);
  }
  sql += " ORDER BY seq";
  auto accs = db::q(sql, args);
  std::map<std::string, Row> found;
  std::set<std::string> wanted(session_ids.begin(), session_ids.end());
  for (const auto& acc : accs) {
    if (found.size() >= wanted.size()) break;
    std::set<std::string> listed;
    std::string failure;
    bool failed = false;
    try {
      listed = co_await account_sessions(acc);
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      failure = e.what();
      failed = true;
    }
    if (failed) {
      db::log("[" + text_of(acc, "name") + "] Không kiểm tra được hội thoại: " + failure);
      continue;
    }
    for (const auto& id : wanted)
      if (listed.count(id) && !found.count(id)) found[id] = acc;
    if (found.size() >= wanted.size()) break;
  }
  co_return found;
}

Runner& runner() {
  // Never destroyed: the loop thread may still run when the process ends, and the clients it
  // holds must not go away under it.
  static Runner* r = new Runner();
  return *r;
}

}  // namespace zrstudio::worker
