// The build-time bundler: entries, stamp and the zlib streams it writes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the real bundler program as a child process on small files in a temporary folder and reads
// the C++ source it writes. The helpers pick the stamp and the escaped data back out of that text,
// so they depend on its exact layout. The tests then compare the stamp with a SHA-1 computed here
// and inflate the data with zlib.
const fs::path BUNDLER = fs::path(ZR_TEST_BIN_DIR) / "zr_bundler";

struct Tmp {
  fs::path p;
  Tmp() {
    std::random_device rd;
    p = fs::temp_directory_path() / ("zr_bundler_" + std::to_string(rd()));
    fs::create_directories(p);
  }
  // Removes the folder even when an assertion leaves the test early.
  ~Tmp() { fs::remove_all(p); }
};

void put(const fs::path& p, const std::string& s) {
  std::ofstream o(p, std::ios::binary);
  o << s;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer to mark the end of the arguments.
    av.push_back(nullptr);
    execv(av[0], av.data());
    // Reached only when execv fails; without it the child would carry on as a second copy of the
    // test program.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // A bundler ended by a signal has no exit code and gives -1, which can never pass for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Generated source -> its stamp literal ("" when the table has none).
std::string stamp_of(const std::string& src) {
  auto at = src.find("= {entries, ");
  EXPECT_NE(at, std::string::npos);
  // The 12 is the length of "= {entries, ", so the search starts at the entry count and the stamp
  // follows the next comma: in `= {entries, 2, "0123456789", ` that yields 0123456789.
  auto comma = src.find(", ", at + 12);
  auto rest = src.substr(comma + 2);
  if (rest.rfind("nullptr", 0) == 0) return "";
  return rest.substr(1, rest.find('"', 1) - 1);
}

// Decodes the octal-escaped string literals of entry `n` (d0, d1, ...).
std::string data_of(const std::string& src, int n) {
  std::string head = "const char d" + std::to_string(n) + "[] =\n";
  auto at = src.find(head);
  EXPECT_NE(at, std::string::npos);
  std::string out;
  size_t i = at + head.size();
  // The data may be spread over several adjacent literals, one to a line; the first character that
  // is not a quote ends it.
  while (src[i] == '"') {
    ++i;
    while (src[i] != '"') {
      if (src[i] == '\\') {
        // Each backslash must be followed by exactly three octal digits, as in \012 for byte 10.
        out += static_cast<char>(std::stoi(src.substr(i + 1, 3), nullptr, 8));
        i += 4;
      } else {
        out += src[i++];
      }
    }
    ++i;
    if (src[i] == '\n') ++i;
  }
  return out;
}

std::string sha1_10(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  char b[3];
  std::string s;
  // Five bytes make the ten hex digits of a stamp.
  for (unsigned i = 0; i < 5; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    s += b;
  }
  return s;
}

std::string bundle(const fs::path& dir, const fs::path& out, const std::vector<std::string>& names) {
  std::vector<std::string> args = {BUNDLER.string(), "--out", out.string(), "--table", "T", "--prefix", "static/",
                                   "--stamp", "--disk", dir.string()};
  for (auto& n : names) args.push_back((dir / n).string());
  EXPECT_EQ(run(args), 0);
  return slurp(out);
}

}  // namespace

TEST(Bundler, StampCoversContentsInKeyOrderAndFollowsEveryByte) {
  Tmp t;
  put(t.p / "b.js", "second");
  // The explicit length 7 keeps the zero byte and the 0xFF after it; without a length the string
  // would end at "first".
  put(t.p / "a.css", std::string("first\0\xff", 7));
  // Given in another order: entries and the stamp still follow key order.
  auto src = bundle(t.p, t.p / "out.cpp", {"b.js", "a.css", "missing.png"});
  EXPECT_EQ(stamp_of(src), sha1_10(std::string("first\0\xff", 7) + "second"));
  EXPECT_LT(src.find("\"static/a.css\""), src.find("\"static/b.js\""));
  // A file that does not exist is left out without an error, since bundle also expects exit code
  // 0.
  EXPECT_EQ(src.find("missing.png"), std::string::npos);

  // Unchanged files give the same text; one changed byte changes the stamp.
  EXPECT_EQ(bundle(t.p, t.p / "out2.cpp", {"a.css", "b.js"}), src);
  // Same length, one letter changed, so only the content can move the stamp.
  put(t.p / "b.js", "secone");
  EXPECT_NE(stamp_of(bundle(t.p, t.p / "out3.cpp", {"a.css", "b.js"})), stamp_of(src));
}

TEST(Bundler, EachEntryIsACompleteLevel9ZlibStream) {
  Tmp t;
  std::string big;
  // Gives byte values from 0 to 250 in a pattern that repeats every 251 bytes, zeros included: 0,
  // 138, 25 and so on.
  for (int i = 0; i < 50000; ++i) big += static_cast<char>((i * 7919) % 251);
  put(t.p / "logo.png", big);
  auto src = bundle(t.p, t.p / "out.cpp", {"logo.png"});
  std::string z = data_of(src, 0);
  // A zlib stream has at least a 2-byte header and a 4-byte checksum.
  ASSERT_GE(z.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(z[1]), 0xDA);  // best compression
  std::string back(big.size(), '\0');
  // Goes in as the room available and comes back as the number of bytes written.
  uLongf n = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size()),
            Z_OK);
  EXPECT_EQ(n, big.size());
  EXPECT_EQ(back, big);
}

TEST(Bundler, NoFilesMeansNoMapAndNoStamp) {
  Tmp t;
  auto src = bundle(t.p, t.p / "out.cpp", {"index.html", "app.js"});
  EXPECT_NE(src.find("= {entries, 0, nullptr, "), std::string::npos);
}
