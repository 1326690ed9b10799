/*
 * Checks the secret store against real temporary directories: values survive protect and reveal,
 * the key lives in a private file that later stores reuse, and a wrong key or damaged value
 * throws. Each make_secret_store call on a directory stands for a new program start, so only the
 * key file links two stores.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "zrstudio/platform/secret_store.h"

namespace fs = std::filesystem;
using zrstudio::platform::make_secret_store;
using zrstudio::platform::SecretError;
using zrstudio::platform::SecretStore;

namespace {

// mkdtemp rewrites the XXXXXX in place, hence the writable string. The caller removes the
// directory.
fs::path make_temp() {
  std::string tmpl = (fs::temp_directory_path() / "zr-secret-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  if (!d) throw std::runtime_error("mkdtemp");
  return fs::path(d);
}

}  // namespace

TEST(SecretStore, RoundTripWithMarkerAndFreshNonce) {
  fs::path dir = make_temp();
  auto s = make_secret_store(dir);
  // The explicit length 8 keeps the bytes after the embedded nul, which a plain C string would
  // lose.
  for (const std::string& plain : std::vector<std::string>{"a", "mật khẩu có dấu", std::string("nul\0byte", 8), std::string(5000, 'z'), "enc1"}) {
    std::string stored = s->protect(plain);
    EXPECT_TRUE(SecretStore::is_protected(stored));
    if (plain.size() > 4) {  // short ones may occur in base64 by chance
      EXPECT_EQ(stored.find(plain), std::string::npos);
    }
    EXPECT_NE(s->protect(plain), stored);
    EXPECT_EQ(s->reveal(stored), plain);
  }
  EXPECT_EQ(s->protect(""), "");
  EXPECT_EQ(s->reveal(""), "");
  EXPECT_EQ(s->reveal("cũ-không-mã-hoá"), "cũ-không-mã-hoá");  // value left by an older file
  fs::remove_all(dir);
}

TEST(SecretStore, KeyFileIsPrivateAndReusedAcrossStarts) {
  fs::path dir = make_temp();
  ::umask(022);
  std::string stored = make_secret_store(dir)->protect("pw");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "secret.key").c_str(), &st), 0);
  // Under umask 022 a file created with default modes would be 0644, so 0600 has to come from the
  // store.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_FALSE(fs::exists(dir / "secret.key.tmp"));
  EXPECT_EQ(make_secret_store(dir)->reveal(stored), "pw");  // a later start reads the same key
  fs::remove_all(dir);
}

TEST(SecretStore, WrongKeyMissingKeyOrDamagedValueIsAnError) {
  fs::path a = make_temp(), b = make_temp(), c = make_temp();
  std::string stored = make_secret_store(a)->protect("pw");
  make_secret_store(b)->protect("other");  // b has a key of its own
  EXPECT_THROW(make_secret_store(b)->reveal(stored), SecretError);
  EXPECT_THROW(make_secret_store(c)->reveal(stored), SecretError);  // no key at all
  EXPECT_FALSE(fs::exists(c / "secret.key"));                        // reading never makes a key
  auto s = make_secret_store(a);
  std::string flipped = stored;
  // Base64 padding fills at most the last two characters, so the third from the end carries data.
  // The conditional guarantees that the letter really changes.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_THROW(s->reveal(flipped), SecretError);
  EXPECT_THROW(s->reveal("enc1:"), SecretError);
  EXPECT_THROW(s->reveal("enc1:!!!not base64"), SecretError);
  std::ofstream(a / "secret.key", std::ios::trunc) << "short";
  EXPECT_THROW(make_secret_store(a)->reveal(stored), SecretError);
  for (auto& d : {a, b, c}) fs::remove_all(d);
}
