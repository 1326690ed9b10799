// The task runner's scheduler pass: which queued task goes to which account, and its start.
#include "zrstudio/runner/worker_internal.h"

#include "zrstudio/base/memory.h"

namespace zrstudio::worker {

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
  std::string send_account;  // a send under way whose conversation is not recorded yet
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
constexpr const char* QUEUE_COLUMNS =
    "SELECT id, kind, session_id, cont_session, account_id, project_id, seq, rowid, send_account ";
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
  t.send_account = cell_text(c, 8);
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
      // A prompt that may have reached Muse without its conversation being recorded is looked
      // for among the conversations of the account that sent it: the task is bound to that
      // account as one with a conversation is.
      const bool unsettled = t.session_id.empty() && !t.send_account.empty();
      const std::size_t i = unsettled ? dealer.deal(t.kind, t.send_account, t.cont_session, t.send_account, rr)
                                      : dealer.deal(t.kind, t.session_id, t.cont_session, t.account_id, rr);
      if (i != Dealer::none) chosen_list.emplace_back(std::move(t), i);
    }
  }

  if (!any_queued) {
    if (active_.empty()) {
      dispatching.store(false);
      db::log("[HỆ THỐNG] Đã chạy hết hàng chờ.");
      // What the batch's messages and files used is free now: the allocator hands it back, so
      // an idle program does not keep the batch's peak.
      async::post_guarded(async::default_pool(), "giving back freed memory", [] { memory::release_free_memory(); });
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
    // The execution counts as active until its row is settled: whoever sees nothing running
    // (a stop, the page, shut-down) then also sees the row's final state.
    struct Leave {
      Runner* self;
      const std::string& id;
      ~Leave() { self->remove_active(id); }
    } leave{this, id};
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

}  // namespace zrstudio::worker
