// One Muse message from a request: the message text and the reference files packed into
// Muse's per-message byte budget (videos re-encoded with ffmpeg and cached, heavy images
// re-encoded as JPEG at decreasing sizes). Plain blocking work on local files.
#include "zrstudio/engine/muse.h"
#include "zrstudio/base/hash.h"

#include "zrstudio/base/files.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/images/images.h"
#include "zrstudio/base/process.h"
#include "zrstudio/base/text.h"
#include "zrstudio/base/ffmpeg.h"
#include "zrstudio/paths.h"

#include <openssl/sha.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>

namespace zrstudio::engine::muse {

namespace fs = std::filesystem;

// Wording for the ratios build_message knows; a ratio not listed here goes into the message as it
// was given.
const std::vector<std::pair<std::string, std::string>> RATIO_VI = {
    {"9:16", "9:16 dọc"}, {"16:9", "16:9 ngang"}, {"1:1", "1:1 vuông"},
    {"4:3", "4:3 ngang"}, {"3:4", "3:4 dọc"}};
// Side and JPEG quality pairs, tried from the top until the images fit, so the mildest reduction
// that suffices is the one used.
const std::vector<std::pair<int, int>> REF_STEPS = {{2560, 92}, {2048, 88}, {1600, 85},
                                                    {1280, 80}, {1024, 75}, {768, 70}};
const std::vector<std::string> VIDEO_EXT = {".mp4", ".mov", ".webm", ".m4v", ".mkv"};
// Containers that may be sent as they are. An .mkv counts as a video but has no entry here, so
// pack_video re-encodes it whatever its size.
const std::vector<std::pair<std::string, std::string>> VIDEO_MIME = {
    {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".mov", "video/quicktime"}, {".webm", "video/webm"}};
// Lengths for the shorter side, largest first. plan_encode relies on that order and on the last
// entry being the fallback for small sources.
const std::vector<int> VIDEO_STEPS = {720, 540, 480, 360};

namespace {

constexpr double AUDIO_KBPS = 64;
// Planned bit rates use nine tenths of the budget, which leaves room for container overhead and
// for an encoder that overshoots.
constexpr double SAFETY = 0.9;
// Factor on the video bit rate from one encode attempt to the next.
constexpr double SHRINK = 0.8;
// Stands in for a width or height the probe could not give.
constexpr int MISSING_SIDE = 720;
constexpr std::size_t ERR_TAIL = 200;

// Guards g_cache_dir, which may be set while packing threads read it.
std::mutex g_cache_dir_mu;
std::string g_cache_dir;

std::string base64(const std::string& data) {
  // The length macro counts the terminating NUL that libsodium writes, so the string is cut back
  // to its text afterwards: 5 bytes need 8 characters, 9 are allocated, and 8 remain.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A file's bytes as Base64, with the size of the bytes (the budgets count those).
struct Encoded {
  std::int64_t size = 0;
  std::string b64;
  std::string mime;     // videos: the type of what is sent
  bool packed = false;  // videos: re-encoded to fit
};
using EncodedPtr = std::shared_ptr<const Encoded>;

// The returned pointer aims at the text but shares ownership of the whole Encoded. An attachment
// holding it thus keeps the shared entry alive without copying megabytes.
std::shared_ptr<const std::string> text_of(const EncodedPtr& e) {
  return std::shared_ptr<const std::string>(e, &e->b64);
}

// For data made for one message, such as a re-encoded JPEG; it doesn't enter the shared table.
std::shared_ptr<const std::string> owned_text(const std::string& data) {
  return std::make_shared<const std::string>(base64(data));
}

// Size and modification time together stand for the state of a file. A change that keeps both is
// not noticed.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Encoded files that some message still holds, by what they were made from. Only weak
// references are kept here: the text lives exactly as long as a message needs it, so many tasks
// sending the same references hold one copy between them and an idle program holds none.
std::mutex g_shared_mu;
// Keys hold the kind, size, modification time and path, so a changed file gets an entry of its
// own. Guarded by g_shared_mu.
std::map<std::string, std::weak_ptr<const Encoded>> g_shared;

std::shared_ptr<std::mutex> entry_lock(const std::string& key);

// The encoded form of `path` made by `make` (which reads the file), shared with every other
// holder of the same file in the same state. A file that changes while it is read is encoded for
// this message only.
template <class Make>
EncodedPtr shared_encoded(const std::string& kind, const std::string& path, Make make) {
  // The stamp is taken before reading and compared again afterwards; both must agree before the
  // result may be shared.
  const auto before = stamp_of(path);
  if (!before) return make();  // fails as the read fails
  const std::string key = kind + "|" + std::to_string(before->size) + "|" + std::to_string(before->mtime_ns) + "|" + path;
  // An entry whose last holder is gone gives null from lock(), the same as no entry, and so leads
  // to a fresh encoding.
  auto find = [&]() -> EncodedPtr {
    std::lock_guard<std::mutex> g(g_shared_mu);
    auto it = g_shared.find(key);
    return it == g_shared.end() ? nullptr : it->second.lock();
  };
  if (auto e = find()) return e;
  // One reading per file at a time: the others wait for it and share what it made.
  auto lock = entry_lock("shared|" + key);
  std::lock_guard<std::mutex> one(*lock);
  // Another thread may have finished the same file while this one waited, so the table is looked
  // at a second time before the costly work.
  if (auto e = find()) return e;
  EncodedPtr made = make();
  // A file that vanished meanwhile gives an empty stamp, which differs from `before`, so that
  // result isn't shared either.
  if (stamp_of(path) == before) {
    std::lock_guard<std::mutex> g(g_shared_mu);
    // Dead entries are swept out when a new one is stored, which keeps the table from collecting
    // every file ever sent.
    for (auto it = g_shared.begin(); it != g_shared.end();)
      it = it->second.expired() ? g_shared.erase(it) : std::next(it);
    g_shared[key] = made;
  }
  return made;
}

EncodedPtr shared_image(const std::string& path) {
  return shared_encoded("image", path, [&] {
    auto e = std::make_shared<Encoded>();
    {
      // The inner scope frees the raw bytes as soon as the Base64 text exists. The size kept is
      // that of the raw bytes, a quarter less than the text.
      const std::string data = files::read_regular(path);
      e->size = static_cast<std::int64_t>(data.size());
      e->b64 = base64(data);
    }
    return EncodedPtr(std::move(e));
  });
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A reference is read only when it is a regular file itself: a link named like a picture never
// sends the file it points at.
std::string read_whole(const std::string& path) { return files::read_regular(path); }

std::int64_t mib(std::int64_t budget) {
  // Whole mebibytes, rounded down (toward minus infinity like integer floor division).
  std::int64_t q = budget / 1048576;
  // Integer division in C++ rounds toward zero, so a negative remainder needs one more step down:
  // -1 gives -1, while 1048577 gives 1.
  if (budget % 1048576 != 0 && budget < 0) --q;
  return q;
}

// Per cache entry: one packing at a time, so two packings of one video never share a file.
// Also one reading at a time of a shared reference.
std::shared_ptr<std::mutex> entry_lock(const std::string& key) {
  // The table keeps weak references, so a mutex lasts as long as some caller holds it. Callers
  // must keep the returned pointer for as long as they hold the lock, or a second caller would be
  // given a different mutex.
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(mu);
  auto& w = locks[key];
  auto sp = w.lock();
  if (!sp) {
    sp = std::make_shared<std::mutex>();
    w = sp;
  }
  return sp;
}

// Sixteen hex digits from one generator, which is shared by all threads and so needs the mutex.
std::string unique_suffix() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> g(mu);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// True for a regular file that is not empty and fits the budget, so an encoder's empty output
// never passes. Errors give false instead of throwing. `size_out` is filled even when the size
// itself is refused.
bool regular_size_ok(const fs::path& p, std::int64_t budget, std::int64_t* size_out = nullptr) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  auto sz = static_cast<std::int64_t>(fs::file_size(p, ec));
  if (ec) return false;
  if (size_out) *size_out = sz;
  return sz > 0 && sz <= budget;
}

}  // namespace

void set_remix_cache_dir(std::string dir) {
  std::lock_guard<std::mutex> g(g_cache_dir_mu);
  g_cache_dir = std::move(dir);
}

// An empty setting means the default folder under the data directory. The value is copied under
// the lock, so a later change can't affect a caller already using it.
std::string remix_cache_dir() {
  {
    std::lock_guard<std::mutex> g(g_cache_dir_mu);
    if (!g_cache_dir.empty()) return g_cache_dir;
  }
  return (paths::DATA() / "remix_cache").string();
}

// ---------------------------------------------------------------------------------------
// Names and text

std::string file_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The dot counts only if something other than dots comes before it: "a.tar.gz" gives ".gz", while
// ".profile" gives nothing. The case of the letters is kept, so callers lower it before comparing.
std::string file_ext(const std::string& path) {
  std::string name = file_name(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] != '.') return name.substr(dot);
  return "";
}

// Stem and extension add up to the file name again, because the length removed is exactly what
// file_ext returns.
std::string file_stem(const std::string& path) {
  std::string name = file_name(path);
  return name.substr(0, name.size() - file_ext(path).size());
}

std::string guess_mime(const std::string& name) {
  static const std::map<std::string, std::string> table = {
      {".png", "image/png"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},  {".gif", "image/gif"},   {".webp", "image/webp"},
      {".bmp", "image/bmp"},   {".tif", "image/tiff"},  {".tiff", "image/tiff"},
      {".ico", "image/vnd.microsoft.icon"}, {".svg", "image/svg+xml"},
      {".heic", "image/heic"}, {".heif", "image/heif"}, {".avif", "image/avif"},
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}};
  // The lookup ignores case, so "photo.JPG" is image/jpeg. An unknown or missing extension is
  // called image/png.
  auto it = table.find(text::ascii_lower(file_ext(name)));
  return it == table.end() ? "image/png" : it->second;
}

std::string build_message(const std::string& kind, const std::string& prompt,
                          const std::string& ratio, const std::vector<TaskRef>&) {
  // The bracketed first line states the task and the ratio, and the stripped prompt follows. Kind
  // "image" with "9:16" gives "[Tạo ảnh · tỷ lệ 9:16 dọc]". The references don't affect the text.
  std::string words = ratio;
  for (const auto& [k, v] : RATIO_VI)
    if (k == ratio) words = v;
  std::string p = text::strip(prompt);
  if (kind == "remix")
    return "[Remix video · tỷ lệ " + words +
           " · tạo video mới dựa trên video tham chiếu đính kèm]\n" + p;
  // Any kind other than "remix" and "image" is worded as a video.
  std::string what = kind == "image" ? "Tạo ảnh" : "Tạo video";
  return "[" + what + " · tỷ lệ " + words + "]\n" + p;
}

bool is_video(const std::string& path) {
  // Compares the end of the lowered path, so "clip.MP4" is a video. pack_shared sorts references
  // by this test, and the content is not looked at.
  std::string low = text::lower(path);
  for (const auto& e : VIDEO_EXT)
    if (low.size() >= e.size() && low.compare(low.size() - e.size(), e.size(), e) == 0) return true;
  return false;
}

Json _att(const std::string& filename, const std::string& data, const std::string& mime,
          const std::string& kind) {
  return attachment_json(Attachment{kind, filename, mime, owned_text(data)});
}

Json attachment_json(const Attachment& a) {
  Json j = Json::object();
  j["kind"] = a.kind;
  j["filename"] = a.filename;
  j["mimeType"] = a.mime;
  // Copies the whole Base64 text into the JSON value; an attachment without data gives an empty
  // string.
  j["dataBase64"] = a.data ? *a.data : std::string();
  return j;
}

std::string send_expression(const std::string& text, const std::vector<Attachment>& atts,
                            const std::optional<std::string>& session_id) {
  // Escaping to pure ASCII keeps quotes, line breaks and other special characters of the prompt or
  // a file name inside their literal, so they can't break the script.
  auto lit = [](const Json& v) { return json_text::spaced(v, true); };
  // The Base64 texts need no escaping: they go in as they are, into a text sized for them.
  std::vector<std::string> heads;
  std::size_t size = 64 + text.size() * 6;
  for (const auto& a : atts) {
    // Ends inside an open string literal: the Base64 text is appended right after it, and the loop
    // below closes both quote and brace. That alphabet has no quote or backslash.
    heads.push_back("{\"kind\": " + lit(Json(a.kind)) + ", \"filename\": " + lit(Json(a.filename)) +
                    ", \"mimeType\": " + lit(Json(a.mime)) + ", \"dataBase64\": \"");
    size += heads.back().size() + (a.data ? a.data->size() : 0) + 4;
  }
  // Without a session the page gets null, and submit then insists on an id in the reply.
  const std::string sid = session_id ? lit(Json(*session_id)) : std::string("null");
  std::string out;
  out.reserve(size + sid.size());
  out += "window.__zr.send(";
  out += lit(Json(text));
  out += ", [";
  for (std::size_t i = 0; i < atts.size(); ++i) {
    if (i) out += ", ";
    out += heads[i];
    if (atts[i].data) out += *atts[i].data;
    out += "\"}";
  }
  out += "], ";
  out += sid;
  out += ")";
  return out;
}

std::string cache_name(const std::string& path, std::int64_t mtime_ns, std::int64_t size,
                       std::int64_t budget) {
  // The budget is part of the key because a copy made to fit one budget may be too big for
  // another. An edited source gets a new name through its time and size.
  std::string key = path + "|" + std::to_string(mtime_ns) + "|" + std::to_string(size) + "|" +
                    std::to_string(budget);
  return hash::sha1_hex(key).substr(0, 20) + ".mp4";
}

// ---------------------------------------------------------------------------------------
// Videos

EncodePlan plan_encode(const std::string& path, double dur, bool audio, std::optional<int> w,
                       std::optional<int> h, std::int64_t budget) {
  // Spreads the budget in kilobits over the duration. For 10 MiB and 60 seconds with sound: 81920
  // * 0.9 / 60 = 1228.8, less 64 for audio leaves 1164 kbit/s for video. `dur` must be above zero;
  // pack_video checks that first.
  const double A = audio ? AUDIO_KBPS : 0;
  const double total = static_cast<double>(budget) * 8 / 1024 * SAFETY / dur;
  const double vd = std::trunc(total - A);
  if (vd < MIN_VIDEO_KBPS) {
    // Solves the same formula for the duration at the lowest accepted video rate, so the message
    // can name the length to cut to.
    const auto longest = static_cast<long long>(std::trunc(
        static_cast<double>(budget) * 8 / 1024 * SAFETY / (MIN_VIDEO_KBPS + A)));
    throw GenerationError("Video tham chiếu quá dài (" +
                          std::to_string(static_cast<long long>(std::trunc(dur))) +
                          " giây) — Muse chỉ nhận ~" + std::to_string(mib(budget)) +
                          " MB mỗi lần gửi. Hãy cắt video ngắn hơn " + std::to_string(longest) +
                          " giây.");
  }
  // The shorter side decides, so portrait and landscape sources are treated alike.
  const int s0 = std::min(w.value_or(MISSING_SIDE), h.value_or(MISSING_SIDE));
  EncodePlan plan{static_cast<int>(A), static_cast<int>(vd), {}};
  for (std::size_t i = 0; i < VIDEO_STEPS.size(); ++i) {
    const int s = VIDEO_STEPS[i];
    // Sides larger than the source are left out, as enlarging would waste bits. The last one stays
    // regardless, so the plan is never empty: a short side of 500 gives 480 and 360, and one of
    // 200 gives just 360.
    if (s > s0 && i + 1 != VIDEO_STEPS.size()) continue;
    plan.sides.push_back(s);
  }
  return plan;
}

std::vector<EncodeStep> encode_steps(const EncodePlan& plan) {
  // Pairs falling sides with falling rates: a first rate of 1000 is followed by 800, 640 and 512.
  // The list ends early once the next rate would drop below MIN_VIDEO_KBPS, but the first step is
  // present for any plan that has a side.
  std::vector<EncodeStep> out;
  int v = plan.first_kbps;
  for (int s : plan.sides) {
    out.push_back({s, v});
    v = static_cast<int>(std::trunc(v * SHRINK));
    if (v < MIN_VIDEO_KBPS) break;
  }
  return out;
}

std::vector<std::string> encode_cmd(const std::string& ff, const std::string& src, int side,
                                    int kbps, int audio_kbps, const std::string& out) {
  const std::string s = std::to_string(side);
  // The scale filter sets the shorter side to `side`, and -2 derives the other one, keeping the
  // proportions and an even length, which yuv420p with libx264 needs. The inner quotes are for
  // ffmpeg's filter parser, where a bare comma would start a new filter. At 1000 kbit/s the peak
  // is 1300k and the buffer 2000k. The -y flag matters because later attempts overwrite the same
  // temporary file.
  std::vector<std::string> cmd = {ff, "-hide_banner", "-v", "error", "-y", "-i", src,
                                  "-map", "0:v:0", "-vf",
                                  "scale='if(lt(iw,ih)," + s + ",-2)':'if(lt(iw,ih),-2," + s + ")'" +
                                      ",format=yuv420p",
                                  "-c:v", "libx264", "-preset", "veryfast",
                                  "-b:v", std::to_string(kbps) + "k",
                                  "-maxrate", std::to_string(static_cast<int>(std::trunc(kbps * 1.3))) + "k",
                                  "-bufsize", std::to_string(kbps * 2) + "k",
                                  "-movflags", "+faststart"};
  // With explicit -map options ffmpeg takes only the streams named, so the sound has to be mapped
  // too. It is mixed to two channels.
  if (audio_kbps > 0) {
    for (const char* a : {"-map", "0:a:0", "-c:a", "aac", "-b:a"}) cmd.emplace_back(a);
    cmd.push_back(std::to_string(audio_kbps) + "k");
    cmd.emplace_back("-ac");
    cmd.emplace_back("2");
  } else {
    cmd.emplace_back("-an");
  }
  cmd.push_back(out);
  return cmd;
}

// Returns the bytes to send for one video: the file itself if its type and size allow, else a
// cached copy, else a new encode. The step that first fits the budget is cached and returned.
PackedVideo pack_video(const std::string& path, std::int64_t budget) {
  const std::string ext = text::ascii_lower(file_ext(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  const auto size = static_cast<std::int64_t>(st.st_size);

  // Both conditions are needed: a small file in a container without an entry here is still
  // re-encoded.
  for (const auto& [e, mime] : VIDEO_MIME)
    if (e == ext && size <= budget) return {read_whole(path), mime, false};

  const fs::path dir = remix_cache_dir();
  fs::create_directories(dir);
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::string name = cache_name(path, mtime_ns, size, budget);
  const fs::path cache = dir / name;

  // One packing per entry at a time; a second one finds the finished cache file.
  auto lock = entry_lock(cache.string());
  std::lock_guard<std::mutex> g(*lock);

  // Checked before ffmpeg is looked up, so a cached video can be sent even without ffmpeg. An
  // empty or oversized cache file counts as absent and is replaced.
  if (regular_size_ok(cache, budget)) return {read_whole(cache.string()), "video/mp4", true};

  auto ff = ffmpeg::ffmpeg_path();
  if (!ff) throw GenerationError("Không tìm thấy ffmpeg để thu nhỏ video tham chiếu");

  auto info = ffmpeg::probe(*ff, path);
  const double dur = info.dur;
  // Written as a negation so that a NaN duration is refused along with zero and negative ones;
  // plan_encode divides by it.
  if (!(dur > 0)) throw GenerationError("Không đọc được video tham chiếu: " + file_name(path));

  const EncodePlan plan = plan_encode(path, dur, info.audio, info.w, info.h, budget);
  // Each encode writes a name of its own, so nothing half-written is ever seen as the cache.
  const fs::path tmp = dir / (name + "." + unique_suffix() + ".tmp.mp4");
  std::string last_err;
  for (const auto& step : encode_steps(plan)) {
    auto cmd = encode_cmd(*ff, path, step.side, step.kbps, plan.audio_kbps, tmp.string());
    process::Options opts;
    opts.out = process::Output::discard;
    opts.err = process::Output::capture;
    // The limit is in seconds and applies to one attempt, so a video that needs several steps may
    // take several times as long.
    opts.timeout = std::chrono::milliseconds(static_cast<long long>(FFMPEG_LIMIT * 1000));
    auto r = process::run(cmd, opts);
    // A timeout ends the packing at once instead of trying a smaller step, and the partial output
    // is removed first.
    if (r.timed_out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      std::string line;
      for (const auto& a : cmd) line += (line.empty() ? "" : " ") + a;
      char limit[32];
      std::snprintf(limit, sizeof limit, "%g", FFMPEG_LIMIT);
      throw EncodeTimeout("ffmpeg chạy quá " + std::string(limit) + " giây: " + line);
    }
    // ffmpeg's messages may hold bytes that aren't valid UTF-8, for instance from file names, and
    // this text ends up in an error message.
    last_err = text::repair_utf8(r.err);
    // A failed run and an output over budget are handled alike: the next, smaller step overwrites
    // the file.
    if (r.exit_code == 0 && regular_size_ok(tmp, budget)) {
      // Temporary file and cache share a folder, so the rename replaces the entry in one step and
      // a reader sees the whole file or none.
      fs::rename(tmp, cache);
      return {read_whole(cache.string()), "video/mp4", true};
    }
  }
  std::error_code ec;
  fs::remove(tmp, ec);
  throw GenerationError("Không thu nhỏ được video tham chiếu " + file_name(path) + " xuống dưới " +
                        std::to_string(mib(budget)) + " MB (" +
                        text::last_chars(text::strip(last_err), ERR_TAIL) + ")");
}

// ---------------------------------------------------------------------------------------
// Images

std::string _jpeg(const std::string& path, int side, int quality) {
  return images::jpeg_of(path, side, quality);
}

namespace {

std::pair<std::vector<Attachment>, bool> image_attachments(const std::vector<std::string>& paths,
                                                           std::int64_t budget) {
  // Holding these pointers keeps the shared encodings alive during all steps, so images that stay
  // as they are need no second reading.
  std::vector<EncodedPtr> data;
  data.reserve(paths.size());
  std::int64_t total = 0;
  for (const auto& p : paths) {
    data.push_back(shared_image(p));
    total += data.back()->size;
  }
  std::vector<Attachment> out;
  // Budgets count raw file bytes, not the longer Base64 text. If everything fits, the originals
  // are sent and the flag says nothing was reduced.
  if (total <= budget) {
    for (std::size_t i = 0; i < paths.size(); ++i)
      out.push_back({"image", file_name(paths[i]), guess_mime(paths[i]), text_of(data[i])});
    return {out, false};
  }
  // An equal part per image. With a budget of 30 MB and images of 20, 8 and 6 MB, the share is 10,
  // so just the first is re-encoded, and the step succeeds once it is down to 16 MB.
  const double share = static_cast<double>(budget) / static_cast<double>(paths.size());
  // Each step works from the original file again, so quality isn't lost twice. Steps end at the
  // first total within budget.
  for (const auto& [side, quality] : REF_STEPS) {
    std::vector<Attachment> list;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      Attachment a{"image", file_name(paths[i]), guess_mime(paths[i]), text_of(data[i])};
      std::int64_t size = data[i]->size;
      if (static_cast<double>(data[i]->size) > share) {
        try {
          // Encoding comes before the attachment's fields are touched, so an image that fails here
          // keeps its original data, name, type and size together.
          const std::string jpg = _jpeg(paths[i], side, quality);
          size = static_cast<std::int64_t>(jpg.size());
          a.data = owned_text(jpg);
          a.filename = file_stem(paths[i]) + ".jpg";
          a.mime = "image/jpeg";
        } catch (...) {
          // An image that cannot be re-encoded goes as it is.
        }
      }
      sum += size;
      list.push_back(std::move(a));
    }
    if (sum <= budget) return {std::move(list), true};
  }
  throw GenerationError(std::to_string(paths.size()) +
                        " ảnh tham chiếu quá nặng, nén vẫn vượt giới hạn 1 tin nhắn của Muse — bớt số ảnh");
}

std::vector<Json> as_json(const std::vector<Attachment>& atts) {
  std::vector<Json> out;
  out.reserve(atts.size());
  for (const auto& a : atts) out.push_back(attachment_json(a));
  return out;
}

}  // namespace

std::pair<std::vector<Json>, bool> ref_attachments(const std::vector<std::string>& paths,
                                                   std::int64_t budget) {
  auto [atts, packed] = image_attachments(paths, budget);
  return {as_json(atts), packed};
}

// Videos are packed first, with VIDEO_BUDGET for each, and the images share what is left of
// REF_BUDGET. The attachments follow that order whatever the order of the references; the notes
// tell what was reduced.
Packed pack_shared(const std::vector<TaskRef>& refs) {
  std::vector<std::string> videos, images;
  for (const auto& r : refs) (is_video(r.path) ? videos : images).push_back(r.path);
  Packed out;
  std::int64_t used = 0;
  for (const auto& v : videos) {
    // The budget is in the kind because the encoded result depends on it. Tasks sending the same
    // video at once wait for one packing and share its text.
    EncodedPtr pv = shared_encoded("video|" + std::to_string(VIDEO_BUDGET), v, [&] {
      auto e = std::make_shared<Encoded>();
      PackedVideo p = pack_video(v, VIDEO_BUDGET);
      e->size = static_cast<std::int64_t>(p.data.size());
      e->b64 = base64(p.data);
      e->mime = std::move(p.mime);
      e->packed = p.packed;
      return EncodedPtr(std::move(e));
    });
    used += pv->size;
    const std::string name =
        file_stem(v) + (pv->packed ? std::string(".mp4") : text::ascii_lower(file_ext(v)));
    out.atts.push_back({"video", name, pv->mime, text_of(pv)});
    if (pv->packed)
      out.notes.push_back("video " + file_name(v) + " → " +
                          one_decimal(static_cast<double>(pv->size) / 1000000.0) + " MB");
  }
  if (!images.empty()) {
    // The remainder can be zero or negative after large videos; no image step can fit then, and
    // image_attachments throws its error about too many images.
    auto [imgs, packed] = image_attachments(images, REF_BUDGET - used);
    if (packed) {
      std::int64_t b64 = 0;
      for (const auto& a : imgs) b64 += static_cast<std::int64_t>(a.data->size());
      // Four Base64 characters hold three bytes, so 13333336 characters are shown as 10.0 MB.
      // Padding adds at most two bytes per image, too little to matter here.
      out.notes.push_back(std::to_string(imgs.size()) + " ảnh → " +
                          one_decimal(static_cast<double>(b64) * 3 / 4 / 1000000.0) + " MB");
    }
    for (auto& a : imgs) out.atts.push_back(std::move(a));
  }
  return out;
}

std::pair<std::vector<Json>, std::vector<std::string>> pack_refs(const std::vector<TaskRef>& refs) {
  // The same packing with the attachments as JSON values, which hold copies of the Base64 texts
  // instead of sharing them.
  Packed p = pack_shared(refs);
  return {as_json(p.atts), std::move(p.notes)};
}

}  // namespace zrstudio::engine::muse
