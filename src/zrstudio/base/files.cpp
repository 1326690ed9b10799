/*
 * Reads, writes, copies and names files through POSIX descriptors, reporting failures mostly as
 * filesystem_error with the errno of the failed call. Writers that must not show a half-written
 * file fill a temporary name beside the target and rename it: atomic_write() replaces what is
 * there, while write_new_file() moves on to another name. open_regular() is the entry that refuses
 * links and special files, and read_regular() and copy_regular() build on it; read_file() follows
 * links. ensure_subdir() uses inside() to decide whether a link met on the way may be followed.
 */
#include "zrstudio/base/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace zrstudio::files {

namespace {

// Takes the code from errno, so nothing that may change errno can come between the failed call and
// this one. Callers that close or unlink first save errno and put it back.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

// A name no other writer in this or another process picks at the same time.
std::string unique_suffix() {
  // The process id keeps processes apart and the atomic counter keeps threads apart.
  static std::atomic<unsigned long> counter{0};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// write() may take fewer bytes than offered, so the loop goes on from where it stopped; a call
// interrupted by a signal is repeated.
void write_all(int fd, std::string_view data, const fs::path& p) {
  const char* ptr = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, ptr, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", p);
    }
    ptr += n;
    left -= static_cast<std::size_t>(n);
  }
}

// A rename is an entry in the folder, and the folder needs its own fsync for the new name to
// survive a power loss.
void sync_dir(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the data itself is already on disk
  ::fsync(fd);
  ::close(fd);
}

// Writes `data` to a new temporary file beside `target` and returns its path.
fs::path write_temp(const fs::path& target, std::string_view data) {
  // Beside the target means on the same file system, which rename() requires. With process 1234,
  // "a.json" becomes "a.json.1234-0.tmp" at the first call.
  const fs::path tmp = target.parent_path() /
                       (target.filename().string() + "." + unique_suffix() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("open", tmp);
  try {
    write_all(fd, data, tmp);
    // The data must reach the disk before the caller renames the file; otherwise a crash could
    // leave the final name on a file without its contents.
    if (::fsync(fd) != 0) throw_errno("fsync", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // unlink() may overwrite errno, and the error to report is the one from close().
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throw_errno("close", tmp);
  }
  return tmp;
}

}  // namespace

// A reader of the path sees either the old contents or the new ones, never a mixture. A link at
// the path is itself replaced; the file it points to stays as it was.
void atomic_write(const fs::path& path, std::string_view data) {
  const fs::path tmp = write_temp(path, data);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throw_errno("rename", path);
  }
  sync_dir(path.parent_path());
}

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open", path);
  std::string out;
  struct stat st {};
  // Opening a folder read-only succeeds, so it is refused here, with the error a read would give.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    throw_errno("read", path);
  }
  // The size is only a hint for the allocation. The loop reads until the end, which also serves
  // files that report size 0, as those under /proc do.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      errno = e;
      throw_errno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// An empty file gives an empty string; only a failure gives nullopt.
std::optional<std::string> try_read_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a descriptor the caller must close, or -1 with errno set. O_NOFOLLOW refuses a link only
// as the last part of the path; links among the folders before it are followed.
int open_regular(const fs::path& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // st starts zeroed, so a mode of 0 means fstat() itself failed and its errno is kept. A
    // folder, pipe or device is reported as EINVAL, which copy_regular() relies on.
    const int e = S_ISREG(st.st_mode) || st.st_mode == 0 ? errno : EINVAL;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Reads of a regular file never block; the flag is dropped so they behave as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

namespace {

std::string read_fd(int fd, const fs::path& p) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read", p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Closes its descriptor on every way out, exceptions included; -1 means there is nothing to close.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_regular(const fs::path& path) {
  FdGuard in{open_regular(path)};
  if (in.fd < 0) throw_errno("open", path);
  return read_fd(in.fd, path);
}

bool copy_regular(const fs::path& src, const fs::path& dst) {
  FdGuard in{open_regular(src)};
  if (in.fd < 0) {
    // A source that is missing, is a link or is not a regular file is a plain "nothing copied";
    // other failures, such as a lack of permission, throw.
    if (errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == ENOTDIR) return false;
    throw_errno("open", src);
  }
  const fs::path part = dst.string() + ".part";
  FdGuard out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (out.fd < 0) throw_errno("open", part);
  try {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("read", src);
      }
      if (n == 0) break;
      write_all(out.fd, std::string_view(buf, static_cast<std::size_t>(n)), part);
    }
    const int fd = out.fd;
    // The guard gives up the descriptor before close(), so it is not closed a second time if
    // close() fails and throws. Closing comes before the rename because a late write error may
    // show only there.
    out.fd = -1;
    if (::close(fd) != 0) throw_errno("close", part);
    if (::rename(part.c_str(), dst.c_str()) != 0) throw_errno("rename", dst);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  return true;
}

// The base class is built before the members, so the message reads r and d before they are moved
// from.
LinkOutOfRoot::LinkOutOfRoot(fs::path r, fs::path d)
    : std::runtime_error("Thư mục " + d.string() + " là liên kết dẫn ra ngoài " + r.string() +
                         " — không ghi vào đó"),
      root(std::move(r)),
      dir(std::move(d)) {}

// Goes down one part at a time, because creating the whole path at once would follow a link
// without notice. For root "/data" and rel "a/b" it makes and checks "/data/a", then "/data/a/b",
// and returns the latter.
fs::path ensure_subdir(const fs::path& root, const fs::path& rel) {
  ensure_dir(root);
  fs::path cur = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    // A ".." or an absolute part would lead out of the root without any link.
    if (part == ".." || part.has_root_path())
      throw fs::filesystem_error("ensure_subdir", root, rel, std::make_error_code(std::errc::invalid_argument));
    cur /= part;
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) throw_errno("mkdir", cur);
    struct stat st {};
    // lstat() shows the entry itself, so a link that was already there is noticed. One that stays
    // inside the root is accepted, and stat() then tells whether it leads to a folder.
    if (::lstat(cur.c_str(), &st) != 0) throw_errno("lstat", cur);
    if (S_ISLNK(st.st_mode)) {
      if (!inside(root, cur)) throw LinkOutOfRoot(root, cur);
      if (::stat(cur.c_str(), &st) != 0) throw_errno("stat", cur);
    }
    if (!S_ISDIR(st.st_mode))
      throw fs::filesystem_error("create_directories", cur, std::make_error_code(std::errc::not_a_directory));
  }
  return cur;
}

void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw fs::filesystem_error("create_directories", dir, ec);
  if (!fs::is_directory(dir)) throw fs::filesystem_error(
      "create_directories", dir, std::make_error_code(std::errc::not_a_directory));
}

// Links are resolved in the part of each path that exists, and the rest is kept as written, so the
// path need not exist yet. Whole parts are compared: "/data/out2" is not inside "/data/out", while
// the root counts as inside itself. A path that cannot be resolved counts as outside.
bool inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(fs::absolute(root, ec), ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  auto pi = p.begin();
  for (const auto& part : r) {
    if (part.empty()) continue;  // a trailing separator of the root ("/data/out/")
    if (pi == p.end() || *pi != part) return false;
    ++pi;
  }
  return true;
}

// False means the target name is taken and the source is still in place.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0)
    return true;
  if (errno == EEXIST) return false;
  // These codes say that the kernel or the file system lacks the no-replace flag, so the link()
  // way below is tried.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw_errno("rename", to);
#endif
  // No renameat2 here: link() never replaces an existing entry either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_errno("link", to);
  }
  // Until this call the file has both names; if it fails, both remain and the error is thrown.
  if (::unlink(from.c_str()) != 0) throw_errno("unlink", from);
  return true;
}

// For "clip" and "mp4", attempt 1 gives "clip.mp4" and attempt 2 gives "clip_lan2.mp4". The
// extension is passed without its point.
std::string lan_name(std::string_view stem, std::string_view ext, int attempt) {
  std::string name(stem);
  if (attempt > 1) name += "_lan" + std::to_string(attempt);
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return name;
}

// Leaves an empty file under the returned name as the claim, for the caller to fill or remove.
// O_EXCL makes the check and the creation one step, so two callers cannot get the same name. The
// rule must give a new name for each attempt, or the same taken name is tried again.
fs::path claim_free_name(const fs::path& folder, std::string_view stem, std::string_view ext,
                         const NameRule& rule, int max_attempts) {
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    const fs::path candidate = folder / rule(stem, ext, attempt);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // EEXIST also covers folders and dangling links; EISDIR is what some systems give for a folder.
    if (errno != EEXIST && errno != EISDIR) throw_errno("open", candidate);
  }
  throw fs::filesystem_error("no free file name", folder / rule(stem, ext, 1),
                             std::make_error_code(std::errc::file_exists));
}

fs::path write_new_file(const fs::path& folder, std::string_view stem, std::string_view ext,
                        std::string_view data, const NameRule& rule, int max_attempts) {
  // The data is written once; the attempts below only try names for it. Unlike with
  // claim_free_name(), the final name appears with its contents complete.
  const fs::path tmp = write_temp(folder / rule(stem, ext, 1), data);
  try {
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
      const fs::path candidate = folder / rule(stem, ext, attempt);
      if (rename_no_replace(tmp, candidate)) {
        sync_dir(folder);
        return candidate;
      }
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  ::unlink(tmp.c_str());
  throw fs::filesystem_error("no free file name", folder / rule(stem, ext, 1),
                             std::make_error_code(std::errc::file_exists));
}

}  // namespace zrstudio::files
