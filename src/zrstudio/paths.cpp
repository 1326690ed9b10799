/*
 * Derives the application's folders, files and port from one base folder and keeps them as a
 * single record for the process. The first accessor call goes through get(), which takes the test
 * base or the executable's folder, reads the port variable and has compute() build the record and
 * create the data folders. Later calls read the same record through an atomic pointer without
 * locking. A test base has to be set before that first call, because a filled record is not
 * rebuilt.
 */
#include "zrstudio/paths.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace zrstudio::paths {

namespace {

std::mutex g_mu;
std::optional<fs::path> g_test_base;
std::optional<Paths> g_paths;
// Null until g_paths is filled, then points into it, so g_paths must not be reset or reassigned
// after that.
std::atomic<const Paths*> g_ready{nullptr};

// The user's home folder; only the packaged macOS build keeps data there.
[[maybe_unused]] fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::path("/");
}

// A variable that is set but empty comes back as an empty string, which parse_port refuses; only
// an unset one leads to the default port.
std::optional<std::string> port_env() {
  const char* v = std::getenv(PORT_ENV);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path normal_base(const fs::path& base) {
  fs::path b = fs::absolute(base).lexically_normal();
  // "/srv/app/" has an empty file name and becomes "/srv/app", so both spellings compare equal in
  // init_for_tests; the root itself is kept.
  if (!b.has_filename() && b != b.root_path()) b = b.parent_path();  // a trailing "/"
  return b;
}

}  // namespace

int parse_port(const std::string& text) {
  auto bad = [&]() -> std::invalid_argument {
    return std::invalid_argument(std::string(PORT_ENV) + " không hợp lệ: \"" + text +
                                 "\" (cần một số nguyên từ 1 đến 65535)");
  };
  std::size_t i = 0, n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < n && blank(text[i])) ++i;
  while (n > i && blank(text[n - 1])) --n;
  bool neg = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  // Empty text, blanks only and a lone sign all end here.
  if (i >= n) throw bad();
  long long v = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw bad();
    v = v * 10 + (c - '0');
    // Since v is at most 1000000 before each step, the next value is at most 10000009.
    if (v > 1000000) throw bad();  // far beyond any port; stops overflow
  }
  if (neg) v = -v;
  if (v < 1 || v > 65535) throw bad();
  return static_cast<int>(v);
}

fs::path executable_dir() {
  // The first argument the program was started with, as the kernel recorded it.
  std::string argv0;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    argv0 = all.substr(0, all.find('\0'));
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // A name without a slash was not given as a path, and making it absolute would wrongly place it
  // in the working directory, so the /proc link decides instead.
  if (!argv0.empty() && argv0.find('/') != std::string::npos) {
    fs::path p = fs::absolute(fs::path(argv0), ec);
    // Only trust the start path when it names this very program (not a name set by the caller).
    if (!ec && !self.empty() && fs::equivalent(p, self, ec) && !ec) return p.lexically_normal().parent_path();
  }
  if (!self.empty()) return self.parent_path();
  throw std::runtime_error("không xác định được thư mục của chương trình");
}

Paths compute(const fs::path& base_in, const std::optional<std::string>& port_text) {
  Paths p;
  p.BASE = normal_base(base_in);
  p.RES = p.BASE;
  if constexpr (FROZEN && IS_MAC) {
    p.USER_BASE = home_dir() / "Library" / "Application Support" / APP_NAME;
    p.DEFAULT_OUTPUT = home_dir() / "Movies" / APP_NAME;
  } else {
    p.USER_BASE = p.BASE;
    p.DEFAULT_OUTPUT = p.BASE / "outputs";
  }
  p.STATIC = p.RES / "zrstudio" / "static";
  p.DATA = p.USER_BASE / "data";
  p.DB_FILE = p.DATA / "studio.db";
  p.CHROME_PROFILES = p.DATA / "chrome";
  p.REFS = p.DATA / "refs";
  p.CHARACTERS = p.DATA / "characters";
  p.THUMBS = p.DATA / "thumbs";
  for (const fs::path* d : {&p.DATA, &p.CHROME_PROFILES, &p.REFS, &p.CHARACTERS, &p.THUMBS}) {
    fs::create_directories(*d);  // throws filesystem_error, e.g. a file in the way
    if (!fs::is_directory(*d))
      throw fs::filesystem_error("không tạo được thư mục", *d, std::make_error_code(std::errc::not_a_directory));
  }
  p.ICON_ICO = p.RES / "assets" / "app.ico";
  p.ICON_PNG = p.RES / "assets" / "icon_1024.png";
  // The port is read last, so the folders exist even when the port text is refused.
  p.PORT = port_text ? parse_port(*port_text) : DEFAULT_PORT;
  return p;
}

const Paths& get() {
  // Values never change once computed, so later reads skip the lock.
  if (const Paths* ready = g_ready.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lk(g_mu);
  // If compute() throws, g_paths stays empty and the next call starts over. The mutex is held
  // meanwhile and is not recursive, so compute() must not call get() or an accessor.
  if (!g_paths) {
    fs::path base = g_test_base ? *g_test_base : executable_dir();
    g_paths = compute(base, port_env());
    // Published only after the record is complete; the release pairs with the acquire above, so a
    // reader that sees the pointer also sees the filled fields.
    g_ready.store(&*g_paths, std::memory_order_release);
  }
  return *g_paths;
}

void init_for_tests(const fs::path& base) {
  std::lock_guard lk(g_mu);
  if (g_paths) {
    if (normal_base(base) == g_paths->BASE) return;
    throw std::logic_error("paths are already in use with another base folder");
  }
  // Until the first get(), a later call simply replaces the earlier base.
  g_test_base = base;
}

const fs::path& BASE() { return get().BASE; }
const fs::path& RES() { return get().RES; }
const fs::path& USER_BASE() { return get().USER_BASE; }
const fs::path& DEFAULT_OUTPUT() { return get().DEFAULT_OUTPUT; }
const fs::path& STATIC() { return get().STATIC; }
const fs::path& DATA() { return get().DATA; }
const fs::path& DB_FILE() { return get().DB_FILE; }
const fs::path& CHROME_PROFILES() { return get().CHROME_PROFILES; }
const fs::path& REFS() { return get().REFS; }
const fs::path& CHARACTERS() { return get().CHARACTERS; }
const fs::path& THUMBS() { return get().THUMBS; }
const fs::path& ICON_ICO() { return get().ICON_ICO; }
const fs::path& ICON_PNG() { return get().ICON_PNG; }
int PORT() { return get().PORT; }

}  // namespace zrstudio::paths
