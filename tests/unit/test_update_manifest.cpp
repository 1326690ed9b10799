// The signed manifest: its canonical form, the Ed25519 check, the path rule, version order,
// the development-build check and the clean-up of set-aside files.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "testca.h"
#include "zrstudio/base/json_text.h"
#include "zrstudio/paths.h"
#include "zrstudio/update/updater.h"

namespace fs = std::filesystem;
using namespace zrstudio;
using ojson = nlohmann::ordered_json;

namespace {

// sodium_base64_encoded_len counts the terminating zero that sodium_bin2base64 writes, so the
// string starts one character too long. The 64 bytes of a signature need 89 characters here and
// leave 88; a 32-byte key leaves 44, the last one padding.
std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// A key pair made for this test run; only the test signs.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init has to run before the key pair is made. It returns 1 when the library is already
  // set up, as for a second TestKey in one process, so just a negative result is a failure.
  TestKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  std::string pub() const { return b64(pk, sizeof pk); }
  // Signs the bytes as given and does not put them in canonical form, which lets a case below sign
  // text that updater::canonical refuses.
  std::string sign_text(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return b64(sig, sizeof sig);
  }
  // m is a copy, so the caller's manifest stays as it was. A top-level "sig" already in it does no
  // harm: canonical leaves it out and the assignment replaces it.
  ojson signed_copy(ojson m) const {
    m["sig"] = sign_text(updater::canonical(m));
    return m;
  }
};

ojson sample() {
  return json_text::parse(R"({"version": "0.3.23", "notes": "Sửa lỗi",
    "files": [{"path": "tarvo-video-forvex", "sha256": "aa", "size": 10, "gz": 4, "sig": "x"},
              {"path": "lib/libz.so", "sha256": "bb", "size": 20, "gz": 9}],
    "channel": "stable"})");
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

// Members come out in byte order of their names, so "Alpha" (0x41) leads and "é" (0xC3) follows
// "zeta". The top-level "sig" is dropped, while the one inside "files" stays.
TEST(UpdateCanonical, MatchesTheHandWrittenForm) {
  // Vietnamese text, a nested "sig", every kind of control character, "/" and U+007F.
  const ojson m = json_text::parse(
      "{\"version\": \"0.3.23\", \"sig\": \"top\", \"zeta\": null, \"Alpha\": true, \"é\": [1, -2],"
      " \"notes\": \"Bản mới: sửa \\\"lỗi\\\"\\\\ a/b\\u007f"
      "\\u0001\\t\\n\\b\\f\\r\\u001F\","
      " \"files\": [{\"size\": 10, \"sig\": \"inner\", \"path\": \"lib/a.so\", \"sha256\": \"ab\", \"gz\": 5}]}");
  const std::string golden =
      "{\"Alpha\":true,"
      "\"files\":[{\"gz\":5,\"path\":\"lib/a.so\",\"sha256\":\"ab\",\"sig\":\"inner\",\"size\":10}],"
      "\"notes\":\"Bản mới: sửa \\\"lỗi\\\"\\\\ a/b\x7f\\u0001\\t\\n\\b\\f\\r\\u001f\","
      "\"version\":\"0.3.23\",\"zeta\":null,\"é\":[1,-2]}";
  EXPECT_EQ(updater::canonical(m), golden);
}

TEST(UpdateSignature, AcceptsTheSignedManifestHoweverItIsWritten) {
  TestKey key;
  const ojson m = key.signed_copy(sample());
  EXPECT_TRUE(updater::signature_ok(m, key.pub()));
  // The server may reorder members and change spacing.
  ojson reordered = ojson::object();
  // ordered_json keeps insertion order, so walking backward really puts "sig" first and "version"
  // last. dump(3) then adds line breaks and indents, and the parsed result must still give the
  // same canonical bytes.
  for (auto it = m.rbegin(); it != m.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_TRUE(updater::signature_ok(json_text::parse(reordered.dump(3)), key.pub()));
}

TEST(UpdateSignature, RefusesEveryFault) {
  TestKey key;
  TestKey other;
  const ojson good = key.signed_copy(sample());
  // 63 bytes encode to 84 characters of valid base64, so decoding works and the length alone is at
  // fault.
  const std::string sig63 = [] {
    unsigned char b[63] = {1};
    return b64(b, sizeof b);
  }();
  struct Case {
    const char* name;
    std::function<void(ojson&, std::string&)> change;
  } cases[] = {
      {"changed value", [](ojson& m, std::string&) { m["version"] = "0.3.24"; }},
      {"changed unnamed member", [](ojson& m, std::string&) { m["channel"] = "beta"; }},
      {"changed nested sig", [](ojson& m, std::string&) { m["files"][0]["sig"] = "y"; }},
      {"added member", [](ojson& m, std::string&) { m["extra"] = 1; }},
      {"missing sig", [](ojson& m, std::string&) { m.erase("sig"); }},
      {"63-byte sig", [&](ojson& m, std::string&) { m["sig"] = sig63; }},
      {"sig not text", [](ojson& m, std::string&) { m["sig"] = 5; }},
      {"sig not base64", [](ojson& m, std::string&) { m["sig"] = "!!!"; }},
      {"other key", [&](ojson&, std::string& k) { k = other.pub(); }},
      {"empty key", [](ojson&, std::string& k) { k = ""; }},
      {"key cut short", [](ojson&, std::string& k) { k = k.substr(0, 43); }},
      {"key not base64", [](ojson&, std::string& k) { k[5] = '*'; }},
      {"float signed as written", [&](ojson& m, std::string&) {
         // Signed over the text the JSON writer gives: still refused, a real number has no
         // agreed form.
         m["ratio"] = 0.5;
         // The signature covers the manifest without its top-level "sig", so the old one goes
         // before signing. Otherwise a plain mismatch would explain the refusal and the case would
         // show nothing about real numbers.
         ojson rest = m;
         rest.erase("sig");
         m["sig"] = key.sign_text(json_text::canonical(rest));
       }},
  };
  for (const auto& c : cases) {
    ojson m = good;
    std::string pub = key.pub();
    c.change(m, pub);
    EXPECT_FALSE(updater::signature_ok(m, pub)) << c.name;
  }
}

TEST(UpdateSignature, CanonicalRefusesRealNumbers) {
  ojson m = sample();
  // 20.0 has a whole value but is stored as a floating-point number, and the type decides. It sits
  // inside an array, so the refusal must reach nested values.
  m["files"][1]["size"] = 20.0;
  try {
    updater::canonical(m);
    FAIL() << "no refusal";
  } catch (const updater::UpdateError& e) {
    EXPECT_STREQ(e.what(), updater::BAD_SIGNATURE);
  }
}

TEST(UpdatePaths, RefusesUnsafePathsWithTheExactText) {
  zrtest::TempDir tmp;
  const fs::path base = tmp.path() / "app";
  fs::create_directories(base / "data");
  fs::create_directories(base / "outputs");
  fs::create_directories(tmp.path() / "elsewhere");
  // "keep" leads to the data folder inside base and "out" to a folder beside it. As text, "keep/x"
  // and "out/x" look like ordinary relative paths, so refusing them takes a look at the disk.
  fs::create_directory_symlink(base / "data", base / "keep");
  fs::create_directory_symlink(tmp.path() / "elsewhere", base / "out");
  const char* refused[] = {
      "/x", "C:/x", "a:b", "a/../b", "..", "\\x", "C:\\x", "a\\..\\b", "..\\x",
      // Our own additions: every entry names one plain file inside the program's folder.
      "", "./x", "a/./b", "a//b", "x/", ".", "a\x01" "b", "a\x7f" "b", "a\nb",
      "data/studio.db", "Data/x", "outputs/a.png", "data", "keep/x", "out/x",
      // Here a backslash is part of a file name, never a separator.
      "lib\\a.so", "a\\b", "x\\",
  };
  for (const char* p : refused) {
    ojson m = {{"files", {{{"path", p}, {"size", 1}}}}};
    try {
      updater::check_paths(m, base);
      ADD_FAILURE() << "passed: " << p;
    } catch (const updater::UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(updater::BAD_PATH) + p);
    }
  }
  // Two dots within a longer name are not a ".." step, and "datax" merely begins like the data
  // folder: names are compared as whole path parts.
  const char* passed[] = {"..x/y", "x../y", "lib/libz.so", "tarvo-video-forvex", "datax/y", "a b/ç.txt"};
  for (const char* p : passed) {
    ojson m = {{"files", {{{"path", p}, {"size", 1}}}}};
    EXPECT_NO_THROW(updater::check_paths(m, base)) << p;
  }
}

TEST(UpdatePaths, RefusesEntriesThatDifferOnlyInCaseAndNamesTheFirstBadOne) {
  zrtest::TempDir tmp;
  ojson m = json_text::parse(
      R"({"files": [{"path": "lib/A.so"}, {"path": "x/../y"}, {"path": "lib/a.so"}]})");
  try {
    updater::check_paths(m, tmp.path());
    FAIL();
  } catch (const updater::UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(updater::BAD_PATH) + "x/../y");
  }
  // Without the middle entry just the pair lib/A.so and lib/a.so is left, and the later of the two
  // is the one named.
  m["files"].erase(1);
  try {
    updater::check_paths(m, tmp.path());
    FAIL();
  } catch (const updater::UpdateError& e) {
    EXPECT_EQ(std::string(e.what()), std::string(updater::BAD_PATH) + "lib/a.so");
  }
  // No files at all is no fault of the paths.
  EXPECT_NO_THROW(updater::check_paths(ojson::object(), tmp.path()));
  // An entry without a text path is a damaged manifest, not a path refusal.
  EXPECT_THROW(updater::check_paths(json_text::parse(R"({"files": [{"path": 3}]})"), tmp.path()),
               updater::UpdateError);
}

// Blanks and a plus sign around a number are accepted, but one part that is no integer turns the
// whole version into {0}, not just that part. "0.3.23-beta" therefore counts as older than
// "0.3.22".
TEST(UpdateVersion, OrdersAsIntegerTuples) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(updater::vtuple(ojson("0.3.22")), (V{0, 3, 22}));
  EXPECT_EQ(updater::vtuple(ojson(" 1 . +2")), (V{1, 2}));
  EXPECT_EQ(updater::vtuple(ojson("0.3.23-beta")), (V{0}));
  EXPECT_EQ(updater::vtuple(ojson("")), (V{0}));
  EXPECT_EQ(updater::vtuple(ojson("1..2")), (V{0}));
  EXPECT_EQ(updater::vtuple(ojson(nullptr)), (V{0}));
  EXPECT_EQ(updater::vtuple(ojson(3)), (V{3}));
  // Parts compare as numbers, so 10 beats 9. When one tuple begins with the whole of the other,
  // the longer is newer: {0,3,22,0} beats {0,3,22}, and {0,0,1} beats the {0} that "x" gives.
  struct {
    const char* a;
    const char* b;
    bool newer;
  } table[] = {
      {"0.3.10", "0.3.9", true},     {"0.3.22.0", "0.3.22", true}, {"0.3.22", "0.3.22", false},
      {"0.3.21", "0.3.22", false},   {"0.3.23-beta", "0.3.22", false}, {"0.0.1", "x", true},
      {"1", "0.99.99", true},
  };
  for (const auto& t : table)
    EXPECT_EQ(updater::newer(updater::vtuple(ojson(t.a)), updater::vtuple(ojson(t.b))), t.newer)
        << t.a << " vs " << t.b;
}

TEST(UpdateCheck, DevelopmentBuildFetchesNothingAndSaysSo) {
  // Puts a found update into the shared state first, so that the empty "latest" further down
  // proves that check cleared it.
  updater::update_state([](updater::State& s) { s.latest = ojson::object(); });
  const ojson r = updater::check();
  // The text comparison also fixes the member order, and the version in it has to follow the
  // program's own.
  EXPECT_EQ(r.dump(), R"({"available":false,"current":"0.3.22","dev":true})");
  const auto s = updater::state();
  EXPECT_FALSE(s.latest.has_value());
  EXPECT_EQ(s.message, "Bản chạy từ mã nguồn — không tự cập nhật");
  EXPECT_GT(s.checked_at, 0);
  EXPECT_EQ(s.state, "idle");
}

TEST(UpdateCleanup, DeletesOnlyWhatAnInstallationSetAside) {
  zrtest::TempDir tmp;
  const fs::path base = tmp.path() / "app";
  const fs::path outside = tmp.path() / "outside";
  paths::init_for_tests(base);
  // This version's copies, in their own folder of the data folder.
  touch(updater::ASIDE() / "lib" / "one.so");
  touch(updater::ASIDE() / "tarvo-video-forvex");
  // An earlier version's copies beside the files its installation lists, and files of the same
  // look that no installation made: the user's own, and one the new version installed itself.
  {
    // Both lists count: "a.dll" and "lib/one.so" come from the first, "lib/sub/b.so" from the
    // second. "lib.so.old-tarvo" is itself listed as an installed file, so it must stay although
    // "lib.so" is listed too. Each stream closes at the end of its statement, before the clean-up
    // reads the files.
    std::ofstream(updater::INSTALLED_LIST()) << R"(["lib/one.so", "a.dll", "lib.so", "lib.so.old-tarvo"])";
    std::ofstream(base / updater::RELEASE_LIST) << R"(["lib/sub/b.so"])";
  }
  for (const char* p : {"a.dll.old-tarvo", "lib/one.so.old-tarvo", "lib/sub/b.so.old-tarvo"}) touch(base / p);
  const char* kept[] = {"keep.txt",      "mine.so.old-tarvo",   "x.OLD-TARVO",         "lib.so.old-tarvo",
                        "lib.so",        "data/x.old-tarvo",    "data/sub/y.old-tarvo", "outputs/z.old-tarvo",
                        "lib/data/w.old-tarvo"};
  for (const char* p : kept) touch(base / p);
  touch(outside / "o.old-tarvo");
  fs::create_directory_symlink(outside, base / "linked");
  updater::cleanup_old(base);
  EXPECT_FALSE(fs::exists(updater::ASIDE()));
  for (const char* p : {"a.dll.old-tarvo", "lib/one.so.old-tarvo", "lib/sub/b.so.old-tarvo"})
    EXPECT_FALSE(fs::exists(base / p)) << p;
  for (const char* p : kept) EXPECT_TRUE(fs::exists(base / p)) << p;
  EXPECT_TRUE(fs::exists(outside / "o.old-tarvo"));
  // A development build leaves everything alone.
  touch(updater::ASIDE() / "c.so");
  // The first call removed the set-aside folder and touch has just put it back, so the file's
  // survival is due to this call, made without a folder.
  updater::cleanup_old();
  EXPECT_TRUE(fs::exists(updater::ASIDE() / "c.so"));
}
