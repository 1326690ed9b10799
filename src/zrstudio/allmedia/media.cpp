#include "zrstudio/allmedia/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zrstudio/allmedia/bridge.h"
#include "zrstudio/allmedia/records.h"
#include "zrstudio/base/stamp.h"
#include "zrstudio/base/async.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/hash.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/text.h"
#include "zrstudio/db.h"
#include "zrstudio/engine/muse.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/merger.h"
#include "zrstudio/paths.h"
#include "zrstudio/runner/worker.h"

namespace zrstudio::allmedia {

namespace fs = std::filesystem;
using api::Reply;

namespace {

// A counting semaphore of the loop. A released place goes straight to the oldest waiter; a waiter
// cancelled after it was handed a place passes it on.
class Gate {
 public:
  explicit Gate(int places) : free_(places) {}

  awaitable<void> acquire() {
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return;
    }
    auto ev = std::make_shared<async::AsyncEvent>();
    waiters_.push_back(ev);
    bool cancelled = false;
    try {
      auto w = ev->wait();
      co_await std::move(w);
    } catch (...) {
      cancelled = true;
    }
    if (cancelled) {
      if (ev->is_set()) release();
      else std::erase(waiters_, ev);
      async::throw_cancelled();
    }
  }
  void release() {
    if (!waiters_.empty()) {
      auto ev = waiters_.front();
      waiters_.pop_front();
      ev->set();
      return;
    }
    ++free_;
  }

 private:
  int free_;
  std::deque<std::shared_ptr<async::AsyncEvent>> waiters_;
};

// Gives a place back however the holder ends.
struct Place {
  Gate* g;
  ~Place() { g->release(); }
};

// The download in progress for one cache file, shared by every caller that asks for it meanwhile.
struct Pending {
  async::AsyncEvent done;
  std::exception_ptr failure;
};

std::map<std::string, std::unique_ptr<Gate>> _fetch_gate;
std::map<std::string, std::shared_ptr<Pending>> _fetching;
Gate _thumb_gate(THUMB_PLACES);

bool nonempty_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Copies contents only (no times or permissions) of a regular file, never of a link standing in
// its place; failures are the system's errors.
void copy_contents(const fs::path& src, const fs::path& dst) {
  if (!files::copy_regular(src, dst))
    throw fs::filesystem_error("cannot read", src, std::make_error_code(std::errc::invalid_argument));
}

// The references folder, made when missing without following a link out of the data folder.
fs::path refs_dir() { return files::ensure_subdir(paths::DATA(), paths::REFS().filename()); }

// Held while a save picks a free name in All_Media and creates the file there, so two saves
// never pick the same name.
std::mutex _naming;

std::string rel_to_output(const fs::path& p) {
  return fs::path(p).lexically_relative(fs::path(worker::output_root())).generic_string();
}

const std::string ONE_YEAR = "max-age=31536000";

}  // namespace

std::string safe_ext(const std::string& muse_path) {
  std::string p = muse_path.substr(0, muse_path.find('?'));
  auto slash = p.find_last_of("/\\");
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  std::size_t lead = 0;
  while (lead < last.size() && last[lead] == '.') ++lead;
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot < lead) return ".bin";
  std::string ext = text::ascii_lower(last.substr(dot));
  if (ext.size() < 2 || ext.size() > 9) return ".bin";
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (!((ext[i] >= 'a' && ext[i] <= 'z') || (ext[i] >= '0' && ext[i] <= '9'))) return ".bin";
  return ext;
}

std::string _cache_file(const std::string& account_id, const std::string& path, std::int64_t size) {
  const std::string key = hash::sha1_hex(account_id + "|" + path + "|" + std::to_string(size)).substr(0, 24);
  return (fs::path(CACHE()) / (key + safe_ext(path))).string();
}

awaitable<std::string> fetch(std::string account_id, std::string path, std::int64_t size) {
  const std::string dst = _cache_file(account_id, path, size);
  if (nonempty_file(dst)) co_return dst;
  if (auto it = _fetching.find(dst); it != _fetching.end()) {
    std::shared_ptr<Pending> p = it->second;
    auto w = p->done.wait();
    co_await std::move(w);
    if (p->failure) std::rethrow_exception(p->failure);
    co_return dst;
  }
  auto pending = std::make_shared<Pending>();
  _fetching[dst] = pending;
  std::exception_ptr failure;
  try {
    auto& gate = _fetch_gate[account_id];
    if (!gate) gate = std::make_unique<Gate>(FETCH_PLACES);
    Gate* g = gate.get();
    auto take = g->acquire();
    co_await std::move(take);
    Place place{g};
    ClientHandle c = co_await _client(account_id);
    std::string data;
    try {
      auto dl = c->download(path);
      data = co_await std::move(dl);
    } catch (const std::exception& e) {
      if (async::is_cancellation(e)) throw;
      throw Refused(Refusal::Reason::missing, std::string("Không tải được file từ Muse: ") + e.what());
    }
    // The write leaves the loop (a video can be hundreds of MB); the rename makes the cache
    // name appear only with complete bytes.
    auto bytes = std::make_shared<std::string>(std::move(data));
    auto write = async::offload([bytes, dst] {
      const fs::path part = dst + ".part";
      try {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        out.close();
        if (!out) throw std::runtime_error("Không ghi được file " + part.string());
        fs::rename(part, dst);
      } catch (...) {
        std::error_code ec;
        fs::remove(part, ec);
        throw;
      }
    });
    co_await std::move(write);
  } catch (...) {
    failure = std::current_exception();
  }
  _fetching.erase(dst);
  pending->failure = failure;
  pending->done.set();
  if (failure) std::rethrow_exception(failure);
  co_return dst;
}

std::string media_type(const std::string& file_name) { return api::media_type_for(file_name); }

std::int64_t clamp_width(std::int64_t w) { return std::clamp<std::int64_t>(w, 120, 720); }

std::string seek_text(double t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", std::max(0.0, t));
  return buf;
}

std::string save_label(const std::string& label, const std::string& muse_path) {
  std::string name = label;
  if (name.empty()) {
    std::string p = muse_path;
    auto slash = p.find_last_of('/');
    name = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  auto dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  // worker::slug gives a fallback project name for an empty result; here the fallback is "media".
  if (worker::slug(name + "x") == "x") return "media";
  std::string s = worker::slug(name);
  return s.substr(0, 50);
}

fs::path _free_name(const fs::path& folder, const std::string& name) {
  fs::path first = folder / name;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(first, ec))) return first;
  auto dot = name.rfind('.');
  std::string base = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
  for (int i = 2;; ++i) {
    fs::path p = folder / (base + "_" + std::to_string(i) + ext);
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

fs::path _out_dir() {
  try {
    return fs::absolute(files::ensure_subdir(worker::output_root(), OUT_FOLDER));
  } catch (const files::LinkOutOfRoot& e) {
    throw Refused(Refusal::Reason::invalid, e.what());
  }
}

std::string _local_copy(const std::string& src) {
  fs::path dst = refs_dir() / (db::new_id() + fs::path(src).extension().string());
  copy_contents(src, dst);
  return fs::absolute(dst).string();
}

// ---------------------------------------------------------------------------------------
// Routes

namespace {

awaitable<Reply> media(std::string account_id, std::string path, std::int64_t size) {
  const std::string src = co_await fetch(account_id, path, size);
  const std::string type = media_type(src);
  Reply r = Reply::send_file(src, type.empty() ? "application/octet-stream" : type);
  r.headers.emplace_back("Cache-Control", ONE_YEAR);
  if (type.empty()) {
    // Anything that is not a picture or a video is only ever a download: a Muse file must never
    // be able to run script in the program's own page.
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + fs::path(src).filename().string() + "\"");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  co_return r;
}

// Muse files reach ffmpeg only when their ending says picture or video (a playlist or any other
// kind is never opened), and ffmpeg then reads local files only: a file of any content could
// still name other places to read from.
bool ffmpeg_may_open(const std::string& file_name) { return !media_type(file_name).empty(); }
const char* const LOCAL_ONLY[] = {"-protocol_whitelist", "file,pipe"};

awaitable<Reply> thumb(std::string account_id, std::string path, std::int64_t size, std::int64_t w) {
  if (!ffmpeg_may_open(path)) throw Refused(Refusal::Reason::missing, "Không tạo được ảnh xem trước");
  const std::string src = co_await fetch(account_id, path, size);
  if (!ffmpeg_may_open(src)) throw Refused(Refusal::Reason::missing, "Không tạo được ảnh xem trước");
  w = clamp_width(w);
  const std::string out = (fs::path(src).replace_extension()).string() + "_t" + std::to_string(w) + ".jpg";
  if (!nonempty_file(out)) {
    auto ff = ffmpeg::ffmpeg_path();
    if (!ff) throw Refused(Refusal::Reason::missing, "Không có ffmpeg");
    auto take = _thumb_gate.acquire();
    co_await std::move(take);
    Place place{&_thumb_gate};
    // Each render has a temporary name of its own, so two renders of one preview never mix.
    const std::string tmp = out + "." + hash::random_hex(8) + ".tmp.jpg";
    auto run = async::offload([ff = *ff, src, w, out, tmp] {
      for (const char* seek : {"0.5", "0"}) {
        process::Options o;
        o.out = process::Output::capture;
        o.err = process::Output::capture;
        o.timeout = std::chrono::milliseconds(static_cast<long long>(FFMPEG_LIMIT * 1000));
        auto res = process::run({ff, "-v", "error", "-y", LOCAL_ONLY[0], LOCAL_ONLY[1], "-ss", seek, "-i", src,
                                 "-frames:v", "1", "-vf",
                                 "scale=" + std::to_string(w) + ":-2", "-q:v", "4", tmp},
                                o);
        if (res.timed_out) {
          std::error_code ec;
          fs::remove(tmp, ec);
          throw std::runtime_error("ffmpeg quá " + std::to_string(static_cast<int>(FFMPEG_LIMIT)) + " giây");
        }
        if (nonempty_file(tmp)) {
          fs::rename(tmp, out);
          return;
        }
      }
      std::error_code ec;
      fs::remove(tmp, ec);
    });
    co_await std::move(run);
    if (!nonempty_file(out)) throw Refused(Refusal::Reason::missing, "Không tạo được ảnh xem trước");
  }
  Reply r = Reply::send_file(out, "image/jpeg");
  r.headers.emplace_back("Cache-Control", ONE_YEAR);
  co_return r;
}

awaitable<Reply> localize(MediaRef m) {
  const std::string src = co_await fetch(m.account_id, m.path, m.size);
  auto copy = async::offload([src] { return _local_copy(src); });
  std::string dst = co_await std::move(copy);
  co_return Reply(ok(Json{{"path", dst}}));
}

awaitable<Reply> frame(FrameIn f) {
  if (!std::isfinite(f.t)) throw Refused(Refusal::Reason::invalid, "Thời điểm khung hình không hợp lệ");
  if (!ffmpeg_may_open(f.path)) throw Refused(Refusal::Reason::invalid, "Không bắt được khung hình: file không phải ảnh hay video");
  const std::string src = co_await fetch(f.account_id, f.path, f.size);
  if (!ffmpeg_may_open(src)) throw Refused(Refusal::Reason::invalid, "Không bắt được khung hình: file không phải ảnh hay video");
  auto ff = ffmpeg::ffmpeg_path();
  if (!ff) throw Refused(Refusal::Reason::invalid, "Không tìm thấy ffmpeg trên máy");
  const std::string out = (paths::REFS() / ("frame_" + db::new_id() + ".jpg")).string();
  const std::string seek = seek_text(f.t);
  auto run = async::offload([ff = *ff, src, seek, out] {
    refs_dir();
    process::Options o;
    o.timeout = std::chrono::milliseconds(static_cast<long long>(FFMPEG_LIMIT * 1000));
    auto res = process::run(
        {ff, "-v", "error", "-y", LOCAL_ONLY[0], LOCAL_ONLY[1], "-ss", seek, "-i", src, "-frames:v", "1", "-q:v", "2", out},
        o);
    if (res.timed_out) throw std::runtime_error("ffmpeg quá " + std::to_string(static_cast<int>(FFMPEG_LIMIT)) + " giây");
    return res;
  });
  process::Result res = co_await std::move(run);
  if (res.exit_code != 0 || !fs::is_regular_file(out))
    throw Refused(Refusal::Reason::invalid, "Không bắt được khung hình: " + text::last_chars(text::repair_utf8(res.err), 200));
  co_return Reply(ok(Json{{"path", fs::absolute(out).string()}}));
}

awaitable<Reply> save(ManyIn m) {
  if (m.items.empty()) throw Refused(Refusal::Reason::invalid, "Chưa chọn file nào");
  const fs::path folder = _out_dir();
  const std::string stamp = stamp::local_now();
  Json saved = Json::array();
  for (std::size_t i = 0; i < m.items.size(); ++i) {
    const MediaRef& it = m.items[i];
    const std::string src = co_await fetch(it.account_id, it.path, it.size);
    char num[24];
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    // Only a picture or video ending is kept: a saved file named ".html" or ".svg" would be shown
    // by the output folder's route as a page of the program's own origin.
    const std::string ext = media_type(src).empty() ? ".bin" : fs::path(src).extension().string();
    const std::string wanted = stamp + "_" + num + "_" + save_label(it.label, it.path) + ext;
    // A large video copy would hold the loop, so it leaves it; the free name is chosen and the
    // file made under one lock, so two saves never pick the same name.
    auto copy = async::offload([folder, wanted, src] {
      std::lock_guard lk(_naming);
      const fs::path dst = _free_name(folder, wanted);
      copy_contents(src, dst);
      return dst;
    });
    const fs::path dst = co_await std::move(copy);
    saved.push_back(rel_to_output(dst));
  }
  db::log("[All Media] Đã lưu " + std::to_string(saved.size()) + " file vào " + folder.string());
  co_return Reply(ok(Json{{"saved", saved}, {"folder", folder.string()}}));
}

// ---- keeping a grabbed frame

const char* const NOT_A_FRAME = "Chỉ lưu được khung hình đã bắt (frame_*.jpg) trong thư mục tham chiếu";
const char* const NO_FRAME = "Không tìm thấy khung hình đã bắt";

// "frame_", at least one letter, digit, "_" or "-", then ".jpg": the names a grab gives its files.
bool frame_name(const std::string& name) {
  const std::string head = "frame_", tail = ".jpg";
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0 || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The checks a path from the page passes before anything is opened or made: an absolute path
// without "." or ".." parts, a frame's name, a place directly inside the references folder once
// links are resolved (so a link that leads elsewhere fails here), and a regular file, not a link.
fs::path frame_source(const std::string& text) {
  const fs::path p(text);
  if (text.empty() || !p.is_absolute()) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
  for (const auto& part : p)
    if (part == "." || part == "..") throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
  if (!frame_name(p.filename().string())) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
  if (!files::inside(paths::REFS(), p)) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(p, ec).parent_path();
  if (ec || parent != fs::weakly_canonical(paths::REFS(), ec) || ec) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
  const auto st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) throw Refused(Refusal::Reason::invalid, NO_FRAME);
  if (ec || st.type() != fs::file_type::regular) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
  return p;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throw_errno(const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// Copies the frame at `src` (checked by frame_source) to a free name in `folder`. The frame is
// opened without following a link and must be a regular file, so a link put in its place after
// the checks is refused too; the copy never replaces anything and a failed copy leaves nothing.
fs::path copy_frame(const fs::path& src, const fs::path& folder, const std::string& wanted) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in.fd < 0) {
    if (errno == ENOENT) throw Refused(Refusal::Reason::invalid, NO_FRAME);
    if (errno == ELOOP) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);
    throw_errno("cannot read", src);
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_errno("cannot read", src);
  if (!S_ISREG(st.st_mode)) throw Refused(Refusal::Reason::invalid, NOT_A_FRAME);

  std::lock_guard lk(_naming);
  const fs::path dst = _free_name(folder, wanted);
  Fd out;
  out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out.fd < 0) throw_errno("cannot write", dst);
  try {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_errno("cannot read", src);
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw_errno("cannot write", dst);
        done += w;
      }
    }
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw_errno("cannot write", dst);
  } catch (...) {
    std::error_code ec;
    fs::remove(dst, ec);
    throw;
  }
  return dst;
}

awaitable<Reply> save_frame(FrameFile f) {
  const fs::path src = frame_source(f.path);
  const fs::path folder = _out_dir();
  const std::string wanted = stamp::local_now() + "_01_" + save_label(f.label, src.string()) + ".jpg";
  auto copy = async::offload([src, folder, wanted] { return copy_frame(src, folder, wanted); });
  const fs::path dst = co_await std::move(copy);
  db::log("[All Media] Đã lưu 1 file vào " + folder.string());
  Json saved = Json::array({rel_to_output(dst)});
  co_return Reply(ok(Json{{"saved", saved}, {"folder", folder.string()}}));
}

bool join_candidate(const std::string& muse_path) {
  const std::string e = safe_ext(muse_path);
  return e == ".mp4" || e == ".mov" || e == ".webm";
}

awaitable<Reply> merge(ManyIn m) {
  std::vector<MediaRef> vids;
  for (const auto& it : m.items)
    if (join_candidate(it.path)) vids.push_back(it);
  if (vids.size() < 2) throw Refused(Refusal::Reason::invalid, "Chọn ít nhất 2 video để ghép");
  if (!ffmpeg::ffmpeg_path()) throw Refused(Refusal::Reason::invalid, "Không tìm thấy ffmpeg trên máy");
  std::vector<std::string> srcs;
  for (const auto& v : vids) srcs.push_back(co_await fetch(v.account_id, v.path, v.size));
  const fs::path folder = _out_dir();
  const std::string base = text::strip(m.name).empty() ? "ghep_" + stamp::local_now() : worker::slug(m.name);
  const fs::path out = _free_name(folder, base + ".mp4");
  const std::string rel = rel_to_output(out);
  const std::size_t n = srcs.size();
  db::log("[All Media] Bắt đầu ghép " + std::to_string(n) + " video…");
  const std::string job = merger::start(srcs, out.string(), [rel, n](const merger::MergeJob& j) {
    if (j.state == "done") db::log("[All Media] ✅ Đã ghép " + std::to_string(n) + " video → " + rel);
    else db::log("[All Media] ❌ Ghép video lỗi: " + j.error);
  });
  co_return Reply(ok(Json{{"job", job}, {"out", rel}}));
}

}  // namespace

void register_media_routes(api::App& app) {
  using api::ParamType;
  using api::Request;
  auto g = app.group("/api/am");
  g.get("/media", [](Request& r) { return media(r.q_text("account_id"), r.q_text("path"), r.q_int("size")); })
      .query("account_id", ParamType::Text)
      .query("path", ParamType::Text)
      .query("size", ParamType::Int, 0);
  g.get("/thumb", [](Request& r) {
     return thumb(r.q_text("account_id"), r.q_text("path"), r.q_int("size"), r.q_int("w"));
   })
      .query("account_id", ParamType::Text)
      .query("path", ParamType::Text)
      .query("size", ParamType::Int, 0)
      .query("w", ParamType::Int, 360);
  g.post("/localize", [](Request& r) { return localize(std::move(r.body_as<MediaRef>())); }).body_with(read_media_ref);
  g.post("/frame", [](Request& r) { return frame(std::move(r.body_as<FrameIn>())); }).body_with(read_frame);
  g.post("/save", [](Request& r) { return save(std::move(r.body_as<ManyIn>())); }).body_with(read_many);
  g.post("/merge", [](Request& r) { return merge(std::move(r.body_as<ManyIn>())); }).body_with(read_many);
  g.post("/save_frame", [](Request& r) { return save_frame(std::move(r.body_as<FrameFile>())); }).body_with(read_frame_file);
}

}  // namespace zrstudio::allmedia
