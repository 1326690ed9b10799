// Download and staging of the files that changed in the new version.
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "zrstudio/base/async.h"
#include "zrstudio/base/files.h"
#include "zrstudio/base/hash.h"
#include "zrstudio/base/http_client.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/db.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/install.h"
#include "zrstudio/update/staged.h"
#include "zrstudio/update/updater.h"

namespace zrstudio::updater {

namespace {

constexpr std::size_t HASH_CHUNK = 1 << 20;
constexpr std::size_t INFLATE_CHUNK = 1 << 20;

std::mutex start_mu;  // held while a download is started

// Downloads and inflations in progress live in a folder of their own beside the staging folder.
fs::path parts_dir() { return paths::DATA() / "update-parts"; }

// Removes the staging folder and the parts folder; true when either was there.
bool remove_download_folders() {
  bool any = false;
  for (const fs::path& p : {STAGE(), parts_dir()}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) continue;
    any = true;
    fs::remove_all(p, ec);
  }
  return any;
}

void log_line(const std::string& line) {
  try {
    db::log(line);
  } catch (const std::exception& e) {
    spdlog::warn("update: cannot write the activity log: {} ({})", e.what(), line);
  }
}

std::string hex_of(crypto_hash_sha256_state& st) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return hash::to_hex(out, sizeof out);
}

const std::string& text_member(const ojson& e, const char* name) {
  if (!e.contains(name) || !e[name].is_string())
    throw UpdateError(std::string("bản cập nhật có file thiếu mục ") + name);
  return e[name].get_ref<const std::string&>();
}

std::uint64_t int_member(const ojson& e, const char* name) {
  if (!e.contains(name) || !e[name].is_number_integer() || e[name].get<std::int64_t>() < 0)
    throw UpdateError(std::string("bản cập nhật có file thiếu mục ") + name);
  return e[name].get<std::uint64_t>();
}

void set_progress(int p) {
  update_state([p](State& s) { s.progress = p; });
}

// Inflates `gz` into `out`, hashing on the way. Refuses (false) output beyond `limit` bytes,
// damaged data and a stream that ends early; on success gives the digest.
bool inflate_file(const fs::path& gz, const fs::path& out, std::uint64_t limit, std::string& digest) {
  std::ifstream in(gz, std::ios::binary);
  if (!in) throw UpdateError("không đọc được " + gz.filename().string());
  // Close-on-exec: a child started meanwhile must not keep the new program open for writing,
  // or it could not be started later.
  std::FILE* f = std::fopen(out.c_str(), "wbe");
  if (!f) throw UpdateError("không ghi được " + out.filename().string());
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    std::fclose(f);
    throw UpdateError("không giải nén được");
  }
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<unsigned char> ibuf(256 * 1024), obuf(INFLATE_CHUNK);
  std::uint64_t written = 0;
  bool ok = false, failed = false;
  int rc = Z_OK;
  do {
    in.read(reinterpret_cast<char*>(ibuf.data()), static_cast<std::streamsize>(ibuf.size()));
    const auto got = in.gcount();
    if (got <= 0) break;  // the data ended before the stream did
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(got);
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        failed = true;
        break;
      }
      const std::size_t n = obuf.size() - zs.avail_out;
      written += n;
      // A stream that inflates past the signed size is cut short right there.
      if (written > limit) {
        failed = true;
        break;
      }
      crypto_hash_sha256_update(&st, obuf.data(), n);
      if (n && std::fwrite(obuf.data(), 1, n, f) != n) {
        inflateEnd(&zs);
        std::fclose(f);
        throw UpdateError("không ghi được " + out.filename().string() + " (đĩa đầy?)");
      }
    } while (zs.avail_out == 0 && rc != Z_STREAM_END);
  } while (!failed && rc != Z_STREAM_END);
  ok = !failed && rc == Z_STREAM_END;
  inflateEnd(&zs);
  if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) ok = false;
  std::fclose(f);
  if (ok) digest = hex_of(st);
  return ok;
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UpdateError("không đọc được file " + path.string());
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::vector<char> buf(HASH_CHUNK);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got > 0)
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(got));
  }
  if (in.bad()) throw UpdateError("không đọc được file " + path.string());
  return hex_of(st);
}

std::vector<ojson> _changed(const ojson& m, const fs::path& base) {
  std::vector<ojson> out;
  if (!m.contains("files") || !m["files"].is_array()) throw UpdateError("bản cập nhật thiếu mục files");
  for (const auto& e : m["files"]) {
    const fs::path local = base / fs::u8path(text_member(e, "path"));
    std::error_code ec;
    const bool same = fs::is_regular_file(local, ec) && fs::file_size(local, ec) == int_member(e, "size") &&
                      !ec && sha256_file(local) == text_member(e, "sha256");
    if (!same) out.push_back(e);
  }
  return out;
}

void _download(const ojson& m, std::stop_token stop) {
  // The shut-down aborts the file transfer under way (http_client looks at the flag every 50 ms).
  std::atomic<bool> abort{false};
  std::stop_callback on_stop(stop, [&abort] { abort = true; });
  std::exception_ptr failure;
  try {
    update_state([](State& s) {
      s.state = "checking";
      s.progress = 0;
      s.message = "Đang so file trên máy…";
    });
    const fs::path base = paths::BASE();
    const auto fetch = _changed(m, base);
    std::uint64_t total = 0;
    for (const auto& e : fetch) total += int_member(e, "gz");
    if (total == 0) total = 1;
    std::uint64_t done = 0;
    const fs::path stage = STAGE();
    // Downloads and inflations in progress are under numbered names in their own folder: no entry
    // of the manifest (an "x.gz" or "x.tmp" among them) can ever be one of them.
    const fs::path parts = parts_dir();
    std::error_code ec;
    fs::remove_all(stage, ec);
    fs::remove(STAGED_MANIFEST(), ec);
    fs::remove_all(parts, ec);
    if (!fs::create_directories(stage)) throw UpdateError("không tạo được thư mục tạm của bản cập nhật");
    fs::create_directories(parts);
    staged::forget();
    std::size_t index = 0;
    for (const auto& e : fetch) {
      ++index;
      const std::string& path = text_member(e, "path");
      const fs::path rel = fs::u8path(path);
      update_state([&](State& s) {
        s.state = "downloading";
        s.message = "Đang tải " + rel.filename().string() + "…";
      });
      const fs::path dest = stage / rel;
      fs::create_directories(dest.parent_path());
      const std::uint64_t gz_size = int_member(e, "gz");
      const std::uint64_t size = int_member(e, "size");
      const std::string& sha = text_member(e, "sha256");
      http_client::Request req;
      req.url = UPDATE_URL() + "files/" + sha + ".gz";
      req.headers = {{"User-Agent", update::user_agent()},
                     {"Cache-Control", "no-cache"}};
      req.limits.connect = FILE_LIMIT;
      req.limits.idle = FILE_LIMIT;
      req.limits.total = FILE_TOTAL;
      req.cancel = &abort;
      bool too_big = false;
      const std::uint64_t start_done = done;
      const fs::path gz = parts / (std::to_string(index) + ".gz");
      try {
        http_client::download(req, gz, [&](std::uint64_t got, std::uint64_t) {
          if (got > gz_size + GZ_MARGIN) {
            too_big = true;
            return false;
          }
          done = start_done + got;
          set_progress(static_cast<int>(std::min<std::uint64_t>(99, done * 100 / total)));
          return true;
        });
      } catch (const http_client::HttpError&) {
        if (too_big) throw UpdateError("File tải về bị hỏng: " + path);
        if (stop.stop_requested()) throw UpdateError(STOPPED_BY_EXIT);
        throw;
      }
      // Inflated under a temporary name; it takes its staged name only once size and hash match.
      const fs::path tmp = parts / (std::to_string(index) + ".part");
      std::string digest;
      const bool inflated = inflate_file(gz, tmp, size, digest);
      fs::remove(gz, ec);
      if (!inflated || digest != sha || fs::file_size(tmp) != size) {
        fs::remove(tmp, ec);
        throw UpdateError("File tải về bị hỏng: " + path);
      }
      fs::rename(tmp, dest);
    }
    fs::remove_all(parts, ec);
    ojson fetched = ojson::array(), all = ojson::array();
    for (const auto& e : fetch) fetched.push_back(e["path"]);
    for (const auto& e : m["files"]) all.push_back(e["path"]);
    ojson staged_m = ojson::object();
    staged_m["version"] = m["version"];
    staged_m["files"] = fetched;
    staged_m["all"] = all;
    // Beside the staging folder, not in it: "manifest.json" may be a file of the new version.
    files::atomic_write(STAGED_MANIFEST(), json_text::spaced(staged_m, /*ascii=*/true));
    // The manifest whose signature was checked stays in memory: the installation trusts the
    // staged copy only as far as it agrees with it.
    staged::remember(m);
    const std::string version = m["version"].is_string() ? m["version"].get<std::string>() : m["version"].dump();
    const std::size_t count = fetch.size();
    update_state([&](State& s) {
      s.state = "ready";
      s.progress = 100;
      s.message = "Đã tải xong bản " + version + " (" + std::to_string(count) + " file)";
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) return;
  if (stop.stop_requested()) {
    // Nothing of a download cut short by the quit is of use to the next start.
    remove_download_folders();
    log_line(DOWNLOAD_STOPPED_LINE);
  }
  std::string why = "lỗi không rõ";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  update_state([&](State& s) {
    s.state = "error";
    s.message = "Tải bản cập nhật lỗi: " + why;
  });
}

void clear_download_leftovers() {
  // The state of a download lives in memory only: what a download left on disk is of no use to
  // a new start, whether the download was cut short or finished without being installed.
  try {
    if (remove_download_folders()) db::log_soon({DOWNLOAD_LEFTOVERS_LINE});
  } catch (const std::exception& e) {
    spdlog::warn("start-up: cannot tidy the update folders: {}", e.what());
  }
}

void start_download() {
  std::optional<ojson> latest;
  {
    std::lock_guard lk(start_mu);
    const bool writable = ::access(paths::BASE().c_str(), W_OK) == 0;
    std::optional<std::string> refusal;
    bool busy = false;
    // Tested and switched in one step of the state record, the same step in which an
    // installation marks itself: a download never starts under a running installation.
    update_state([&](State& st) {
      if (st.installing) refusal = INSTALLING;
      else if (st.state == "checking" || st.state == "downloading") busy = true;
      else if (!st.latest) refusal = "Chưa có bản mới để tải";
      else if (!writable)
        refusal =
            "Không ghi được vào thư mục app. Trên Mac: kéo app vào thư mục Applications rồi mở lại; "
            "trên Windows: đừng để app trong C:\\Program Files";
      else {
        latest = st.latest;
        st.state = "checking";
        st.progress = 0;
      }
    });
    if (refusal) throw UpdateError(*refusal);
    if (busy) return;
  }
  try {
    async::background().start("the update download", [m = std::move(*latest)](std::stop_token stop) { _download(m, stop); });
  } catch (...) {
    update_state([](State& st) {
      st.state = "error";
      st.message = "Tải bản cập nhật lỗi: không bắt đầu được";
    });
    throw;
  }
}

}  // namespace zrstudio::updater
