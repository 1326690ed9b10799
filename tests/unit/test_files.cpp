/*
 * Exercises the file helpers on a real file system: whole-file writes, reads, folder creation,
 * containment checks, and names that must not overwrite anything. Tests that touch the disk build
 * their own temporary folder, so none depends on another's leftovers. Fixtures go in through put,
 * which is itself the atomic write under test, so a break there shows up across the suite. After
 * an action the checks look at the return value or exception, then at the bytes, and often at the
 * folder listing, where a stray temporary file would appear. Within a test the order matters,
 * since later steps reuse names that earlier ones took.
 */
#include "zrstudio/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testca.h"

using namespace zrstudio;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& data) { files::atomic_write(p, data); }

// Sorted because directory_iterator gives no defined order. Links, folders and hidden files are
// listed too, so comparing the full list also catches leftovers under an unexpected name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  zrtest::TempDir dir;
  const fs::path p = dir.path() / "cấu hình.json";
  put(p, "first");
  EXPECT_EQ(files::read_file(p), "first");
  // 3145735 bytes, an odd number, so no buffer of an even size divides it and the last chunk is
  // always a partial one.
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  put(p, big);
  EXPECT_EQ(files::read_file(p), big);
  // Empty content is valid data: it must replace the 3 MiB version, not be skipped or leave old
  // bytes behind.
  put(p, "");
  EXPECT_EQ(files::read_file(p), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cấu hình.json"});
}

TEST(Files, AtomicWriteFailureLeavesNothingBehind) {
  zrtest::TempDir dir;
  const fs::path p = dir.path() / "keep.txt";
  put(p, "old");
  // A folder standing at the target name: the rename fails and nothing is lost or left behind.
  const fs::path d = dir.path() / "adir";
  fs::create_directory(d);
  // The child makes the folder non-empty, and its survival shows that the failed write did not
  // clear the target first.
  fs::create_directory(d / "child");
  EXPECT_ANY_THROW(put(d, "new"));
  EXPECT_TRUE(fs::is_directory(d / "child"));
  EXPECT_EQ(files::read_file(p), "old");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"adir", "keep.txt"}));
  // A missing parent folder is an error, not a silent success.
  EXPECT_ANY_THROW(put(dir.path() / "nope" / "x.txt", "x"));
}

TEST(Files, ConcurrentAtomicWritersNeverMixContents) {
  zrtest::TempDir dir;
  const fs::path p = dir.path() / "shared.txt";
  // Written before the threads start, so the reader finds a complete file from its first pass and
  // a failed read can't be blamed on start-up order.
  put(p, std::string(100000, 'a'));
  std::atomic<bool> bad{false};
  std::vector<std::thread> writers;
  for (char c : {'b', 'c', 'd'})
    writers.emplace_back([&, c] {
      // The three writers share one target but use one letter each at the same length, so a mix of
      // two writes shows as a second letter and a partial one as a wrong size.
      for (int i = 0; i < 20; ++i) put(p, std::string(100000, c));
    });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string s = files::read_file(p);
      // The size is tested first, so s[0] is looked at only in a full-length string. The flag is
      // atomic because the main thread reads what this thread sets.
      if (s.size() != 100000 || s.find_first_not_of(s[0]) != std::string::npos) bad = true;
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.txt"});
}

TEST(Files, ReadFileErrors) {
  zrtest::TempDir dir;
  EXPECT_THROW(files::read_file(dir.path() / "missing"), fs::filesystem_error);
  EXPECT_THROW(files::read_file(dir.path()), fs::filesystem_error);
  // The same two inputs as above: where read_file throws, try_read_file answers with an empty
  // optional.
  EXPECT_EQ(files::try_read_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(files::try_read_file(dir.path()), std::nullopt);
  // The explicit length is needed because the leading NUL would otherwise end the literal at zero
  // bytes. The content checks that reading is binary and does not stop at NUL or alter the
  // newline.
  put(dir.path() / "b", std::string("\0\xFF\n", 3));
  EXPECT_EQ(files::try_read_file(dir.path() / "b"), std::string("\0\xFF\n", 3));
}

TEST(Files, EnsureDirMakesParentsAndRefusesAFileInTheWay) {
  zrtest::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  files::ensure_dir(deep);
  EXPECT_TRUE(fs::is_directory(deep));
  files::ensure_dir(deep);  // existing is fine
  put(dir.path() / "file", "x");
  EXPECT_THROW(files::ensure_dir(dir.path() / "file"), fs::filesystem_error);
  // Here the file stands in the middle of the path rather than at its end, and it must be refused
  // just the same.
  EXPECT_THROW(files::ensure_dir(dir.path() / "file" / "sub"), fs::filesystem_error);
  EXPECT_EQ(files::read_file(dir.path() / "file"), "x");
}

TEST(Files, InsideComparesRealPathComponents) {
  zrtest::TempDir dir;
  const fs::path root = dir.path() / "out";
  files::ensure_dir(root / "Phim");
  // A sibling whose name starts with the root's name: comparing strings would put "out2" inside
  // "out", comparing components does not.
  files::ensure_dir(dir.path() / "out2");
  files::ensure_dir(dir.path() / "secret");
  put(root / "Phim" / "a.mp4", "v");
  fs::create_symlink(dir.path() / "secret", root / "link_out");       // leads outside
  fs::create_symlink(root / "Phim", dir.path() / "link_in");          // outside name, inside target

  struct Case {
    fs::path path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {root, true},                                  // the root itself counts as inside
      {root / "", true},
      {root / "Phim" / "a.mp4", true},
      {root / "Phim" / "new" / "later.mp4", true},   // parts that do not exist yet
      {root / "Phim" / ".." / "Phim" / "a.mp4", true},
      {dir.path() / "out2" / "x", false},            // shares the text prefix only
      {dir.path() / "out2", false},
      {root / ".." / "secret" / "x", false},
      {root / "Phim" / ".." / ".." / "secret", false},
      {root / "link_out" / "x", false},              // a link inside that points outside
      {dir.path() / "link_in" / "a.mp4", true},      // a link outside that points inside
      {dir.path(), false},
      {"/", false},
  };
  // The path is streamed into the message because a failure inside the loop would not otherwise
  // tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(files::inside(root, c.path), c.inside) << c.path;
  // A root given with "..", a trailing separator or through a link is resolved the same way.
  EXPECT_TRUE(files::inside(root / "Phim" / "..", root / "Phim" / "a.mp4"));
  EXPECT_TRUE(files::inside(root.string() + "/", root / "Phim"));
  EXPECT_TRUE(files::inside(dir.path() / "link_in", root / "Phim" / "a.mp4"));
}

TEST(Files, RenameNoReplaceNeverOverwrites) {
  zrtest::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  put(a, "A");
  put(b, "B");
  // False means that the target is taken and both files are untouched. Other failures, such as the
  // missing source at the end, throw, so callers can try another name on false alone.
  EXPECT_FALSE(files::rename_no_replace(a, b));
  EXPECT_EQ(files::read_file(a), "A");
  EXPECT_EQ(files::read_file(b), "B");
  // A folder or a dangling link at the target counts as taken too.
  fs::create_directory(c);
  EXPECT_FALSE(files::rename_no_replace(a, c));
  // The link's target does not exist, so a check with fs::exists, which follows links, would call
  // this name free.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_FALSE(files::rename_no_replace(a, dir.path() / "dangling"));
  EXPECT_TRUE(files::rename_no_replace(a, dir.path() / "d"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(files::read_file(dir.path() / "d"), "A");
  EXPECT_ANY_THROW(files::rename_no_replace(dir.path() / "missing", dir.path() / "e"));
}

TEST(Files, LanNameRule) {
  // Attempt 1 is the plain name, and the suffix starts at 2.
  EXPECT_EQ(files::lan_name("Phim_007", "png", 1), "Phim_007.png");
  EXPECT_EQ(files::lan_name("Phim_007", "png", 2), "Phim_007_lan2.png");
  // The stem has a dot of its own, so the extension is passed separately and the suffix goes at
  // the end of the stem, not before its first dot.
  EXPECT_EQ(files::lan_name("12. Một chú mèo", "mp4", 3), "12. Một chú mèo_lan3.mp4");
  EXPECT_EQ(files::lan_name("x", "", 2), "x_lan2");
}

TEST(Files, ClaimFreeNameSkipsEveryKindOfTakenEntry) {
  zrtest::TempDir dir;
  put(dir.path() / "P_007.png", "old");
  fs::create_directory(dir.path() / "P_007_lan2.png");
  fs::create_symlink(dir.path() / "gone", dir.path() / "P_007_lan3.png");
  // Attempts 1, 2 and 3 meet a file, a folder and a dangling link, so the fourth name is the first
  // free one.
  const fs::path got = files::claim_free_name(dir.path(), "P_007", "png");
  EXPECT_EQ(got, dir.path() / "P_007_lan4.png");
  // A claim leaves an empty file in place, which is what holds the name: the next claim, just
  // below, has to move on to 5.
  EXPECT_EQ(files::read_file(got), "");
  EXPECT_EQ(files::read_file(dir.path() / "P_007.png"), "old");
  EXPECT_EQ(files::claim_free_name(dir.path(), "P_007", "png"), dir.path() / "P_007_lan5.png");
  // A custom rule, and giving up after the allowed attempts.
  auto rule = [](std::string_view s, std::string_view e, int n) {
    return std::string(s) + "-" + std::to_string(n) + "." + std::string(e);
  };
  EXPECT_EQ(files::claim_free_name(dir.path(), "v", "mp4", rule), dir.path() / "v-1.mp4");
  // The claim above took v-1.mp4, so with a single attempt allowed there is nothing left to try.
  EXPECT_THROW(files::claim_free_name(dir.path(), "v", "mp4", rule, 1), fs::filesystem_error);
  EXPECT_THROW(files::claim_free_name(dir.path() / "no-folder", "v", "mp4"), fs::filesystem_error);
}

TEST(Files, ConcurrentClaimsAndWritesGetDistinctNames) {
  zrtest::TempDir dir;
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized after, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<fs::path>> got(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each pass adds exactly one path, so the position in got[t] still tells how the file was
      // made: odd ones are empty claims, even ones hold the thread's text.
      for (int i = 0; i < kEach; ++i) {
        if (i % 2)
          got[t].push_back(files::claim_free_name(dir.path(), "x", "png"));
        else
          got[t].push_back(files::write_new_file(dir.path(), "x", "png", "T" + std::to_string(t)));
      }
    });
  for (auto& th : threads) th.join();
  std::set<fs::path> all;
  for (int t = 0; t < kThreads; ++t)
    for (size_t i = 0; i < got[t].size(); ++i) {
      all.insert(got[t][i]);
      // Each file holds what its own writer wrote.
      EXPECT_EQ(files::read_file(got[t][i]), i % 2 ? "" : "T" + std::to_string(t));
    }
  // 8 threads times 10 names is 80. A name handed out twice would make the set smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(names_in(dir.path()).size(), static_cast<size_t>(kThreads * kEach));  // no temporaries left
}

TEST(Files, WriteNewFileNeverTouchesAnExistingResult) {
  zrtest::TempDir dir;
  const fs::path first = files::write_new_file(dir.path(), "12. mèo", "mp4", "one");
  EXPECT_EQ(first, dir.path() / "12. mèo.mp4");
  const fs::path second = files::write_new_file(dir.path(), "12. mèo", "mp4", "two");
  EXPECT_EQ(second, dir.path() / "12. mèo_lan2.mp4");
  EXPECT_EQ(files::read_file(first), "one");
  EXPECT_EQ(files::read_file(second), "two");
  EXPECT_THROW(files::write_new_file(dir.path() / "missing", "a", "b", "c"), fs::filesystem_error);
  // Two files for two successful calls: the failed call and the writes themselves add no entry.
  EXPECT_EQ(names_in(dir.path()).size(), 2u);
}

}  // namespace

namespace {

TEST(Files, CopyInTakesOnlyRegularFilesAndCopiesWhatItOpened) {
  zrtest::TempDir dir;
  const fs::path secret = dir.path() / "secret.txt";
  put(secret, "private key");
  const fs::path photo = dir.path() / "photo.png";
  put(photo, std::string("\x89PNG\r\n", 6) + std::string(200000, 'p'));
  fs::create_symlink(secret, dir.path() / "x.png");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.png");
  fs::create_directory(dir.path() / "folder.png");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  const fs::path into = dir.path() / "into";
  fs::create_directory(into);

  struct Case {
    const char* name;
    bool copied;
  } cases[] = {{"photo.png", true}, {"x.png", false}, {"dangling.png", false},
               {"folder.png", false}, {"pipe.png", false}, {"absent.png", false}};
  for (const auto& c : cases) {
    const fs::path dst = into / (std::string("copy-") + c.name);
    EXPECT_EQ(files::copy_regular(dir.path() / c.name, dst), c.copied) << c.name;
    // symlink_status does not follow links, so even a dangling link left at the destination would
    // count as existing.
    EXPECT_EQ(fs::exists(fs::symlink_status(dst)), c.copied) << c.name;
  }
  EXPECT_EQ(files::read_file(into / "copy-photo.png"), files::read_file(photo));
  // Must come before the .part link is placed in the same folder below.
  EXPECT_EQ(names_in(into), std::vector<std::string>{"copy-photo.png"}) << "no .part left behind";

  // A link standing at the destination's temporary name is not written through.
  const fs::path victim = dir.path() / "victim.txt";
  put(victim, "keep");
  fs::create_symlink(victim, into / "next.png.part");
  EXPECT_ANY_THROW(files::copy_regular(photo, into / "next.png"));
  EXPECT_EQ(files::read_file(victim), "keep");

  // Reading follows the same rule.
  EXPECT_EQ(files::read_regular(photo), files::read_file(photo));
  for (const char* n : {"x.png", "folder.png", "pipe.png", "absent.png"})
    EXPECT_THROW(files::read_regular(dir.path() / n), fs::filesystem_error) << n;
}

TEST(Files, SubfoldersAreMadeWithoutFollowingALinkOutOfTheRoot) {
  zrtest::TempDir dir;
  const fs::path root = dir.path() / "outputs";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Made when missing, part by part.
  EXPECT_EQ(files::ensure_subdir(root, "a/b"), root / "a" / "b");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  // An existing folder is fine; a link that stays inside the root is followed.
  fs::create_symlink(root / "a", root / "inner");
  // The folder is made in a/c through the link, but the returned path keeps the spelling that was
  // asked for.
  EXPECT_EQ(files::ensure_subdir(root, "inner/c"), root / "inner" / "c");
  EXPECT_TRUE(fs::is_directory(root / "a" / "c"));
  // A link that leads out is refused, and nothing is made through it.
  fs::create_symlink(elsewhere, root / "All_Media");
  EXPECT_THROW(files::ensure_subdir(root, "All_Media"), files::LinkOutOfRoot);
  EXPECT_THROW(files::ensure_subdir(root, "All_Media/deeper"), files::LinkOutOfRoot);
  // Has to be checked before the last step, which makes a folder in elsewhere on purpose.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A file in the way, and parts that would climb out.
  put(root / "file", "x");
  EXPECT_THROW(files::ensure_subdir(root, "file"), fs::filesystem_error);
  EXPECT_THROW(files::ensure_subdir(root, "../escape"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  // The root itself may be a link the user chose.
  fs::create_symlink(elsewhere, dir.path() / "chosen");
  // The same folder that was refused as a link below the root is accepted when the link is the
  // root.
  EXPECT_EQ(files::ensure_subdir(dir.path() / "chosen", "x"), dir.path() / "chosen" / "x");
  EXPECT_TRUE(fs::is_directory(elsewhere / "x"));
}

}  // namespace
