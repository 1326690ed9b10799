// Linux secret store: a random key in a file of the data folder readable by the user only, and
// libsodium secretbox (XSalsa20-Poly1305) over each value.
//
// What this guards against: a copy of the database file (a backup, a file sent for support)
// giving away the proxy passwords. It does not guard against the same user, or anything running
// as that user, which can read the key file as well as the database. There is no unlock step
// and no prompt: the key is read from disk whenever it is needed.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "zrstudio/platform/secret_store.h"

namespace zrstudio::platform {

namespace {

constexpr const char* KEY_FILE = "secret.key";
constexpr int B64 = sodium_base64_VARIANT_ORIGINAL;

std::string sys_error(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

class FileKeyStore final : public SecretStore {
 public:
  explicit FileKeyStore(std::filesystem::path data_dir) : key_path_(std::move(data_dir) / KEY_FILE) {
    if (sodium_init() < 0) throw SecretError("libsodium không khởi tạo được");
  }
  ~FileKeyStore() override {
    if (loaded_) sodium_memzero(key_, sizeof key_);
  }

  std::string protect(std::string_view plain) override {
    if (plain.empty()) return {};
    std::lock_guard lk(mu_);
    load_key(true);
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key_);
    std::string out(sodium_base64_encoded_len(box.size(), B64), '\0');
    sodium_bin2base64(out.data(), out.size(), box.data(), box.size(), B64);
    out.resize(std::strlen(out.c_str()));
    return std::string(MARKER) + out;
  }

  std::string reveal(std::string_view stored) override {
    if (stored.empty()) return {};
    if (!is_protected(stored)) return std::string(stored);  // plain value left by an older file
    std::string_view b64 = stored.substr(MARKER.size());
    // A marker with nothing after it is as damaged as any other short value.
    if (b64.empty()) throw SecretError("giá trị mã hoá bị hỏng");
    std::vector<unsigned char> box(b64.size());
    size_t len = 0;
    if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr, B64) != 0 ||
        len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
      throw SecretError("giá trị mã hoá bị hỏng");
    std::lock_guard lk(mu_);
    if (!load_key(false)) throw SecretError("thiếu khoá giải mã " + key_path_.string());
    const unsigned char* nonce = box.data();
    const unsigned char* c = box.data() + crypto_secretbox_NONCEBYTES;
    size_t clen = len - crypto_secretbox_NONCEBYTES;
    std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), c, clen, nonce, key_) != 0)
      throw SecretError("không giải mã được (khoá khác hoặc dữ liệu hỏng)");
    return plain;
  }

 private:
  // Reads the key, or makes one when `create` is set and there is none. Returns false when the
  // key is missing and may not be created.
  bool load_key(bool create) {
    if (loaded_) return true;
    int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (!create) return false;
      std::error_code ec;
      std::filesystem::create_directories(key_path_.parent_path(), ec);
      unsigned char k[crypto_secretbox_KEYBYTES];
      crypto_secretbox_keygen(k);
      // Written under a temporary name and moved into place, so a crash never leaves half a key.
      std::filesystem::path tmp = key_path_;
      tmp += ".tmp";
      int w = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (w < 0) throw SecretError(sys_error("không tạo được khoá", tmp));
      ::fchmod(w, 0600);  // whatever the umask
      bool ok = ::write(w, k, sizeof k) == static_cast<ssize_t>(sizeof k) && ::fsync(w) == 0;
      ::close(w);
      if (!ok) {
        ::unlink(tmp.c_str());
        throw SecretError(sys_error("không ghi được khoá", tmp));
      }
      // link() refuses to replace a key another process made in the meantime; then use that one.
      if (::link(tmp.c_str(), key_path_.c_str()) != 0 && errno != EEXIST) {
        int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        throw SecretError(sys_error("không lưu được khoá", key_path_));
      }
      ::unlink(tmp.c_str());
      sodium_memzero(k, sizeof k);
      fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) throw SecretError(sys_error("không đọc được khoá", key_path_));
    ssize_t n = ::read(fd, key_, sizeof key_);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof key_)) throw SecretError("khoá hỏng: " + key_path_.string());
    loaded_ = true;
    return true;
  }

  std::filesystem::path key_path_;
  std::mutex mu_;
  unsigned char key_[crypto_secretbox_KEYBYTES]{};
  bool loaded_ = false;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_store(const std::filesystem::path& data_dir) {
  return std::make_unique<FileKeyStore>(data_dir);
}

}  // namespace zrstudio::platform
