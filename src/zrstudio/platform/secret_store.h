// Protection at rest of small secrets kept in the database (proxy passwords).
//
// protect() turns a plain secret into a stored form that carries a marker naming its form
// ("enc1:" followed by base64 of nonce and ciphertext); reveal() turns it back. A value without
// a marker is an older plain value and is revealed unchanged. Empty text stays empty both ways,
// so "has a password" can still be read from the stored column.
//
// Nothing here ever waits on the user (no prompt, no unlock dialog).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zrstudio::platform {

// A stored value that cannot be turned back (key lost or changed, value damaged).
struct SecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Plain -> stored form. "" -> "".
  virtual std::string protect(std::string_view plain) = 0;
  // Stored form -> plain. "" -> "", unmarked (older plain) value -> itself. Throws SecretError.
  virtual std::string reveal(std::string_view stored) = 0;

  // Marker of the current protected form.
  static constexpr std::string_view MARKER = "enc1:";
  // True when the value carries a protected form's marker.
  static bool is_protected(std::string_view stored);
};

// The platform's store for the given data folder. On Linux: a key file "secret.key" in that
// folder, created readable by the user only, and libsodium secretbox encryption.
std::unique_ptr<SecretStore> make_secret_store(const std::filesystem::path& data_dir);

}  // namespace zrstudio::platform
