// How the store keeps proxy passwords at rest: through a keeper of secrets that the program
// provides (the platform's secret store, platform/secret_store.h). The store makes the keeper
// from the provided maker, for the folder of the open file, when a password is first written or
// read, so the maker may be provided before or after the store is opened.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zrstudio::db {

// A stored value that cannot be turned back (key lost or changed, value damaged).
struct SecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Protection at rest of small secrets kept in the database (proxy passwords).
//
// protect() turns a plain secret into a stored form that carries a marker naming its form
// ("enc1:" followed by the form's own text); reveal() turns it back. A value without a marker is
// an older plain value and is revealed unchanged. Empty text stays empty both ways, so "has a
// password" can still be read from the stored column.
//
// Nothing here ever waits on the user (no prompt, no unlock dialog).
class Secrets {
 public:
  virtual ~Secrets() = default;
  // Plain -> stored form. "" -> "".
  virtual std::string protect(std::string_view plain) = 0;
  // Stored form -> plain. "" -> "", unmarked (older plain) value -> itself. Throws SecretError.
  virtual std::string reveal(std::string_view stored) = 0;

  // Marker of the current protected form.
  static constexpr std::string_view MARKER = "enc1:";
  // True when the value carries a protected form's marker.
  static bool is_protected(std::string_view stored) { return stored.substr(0, MARKER.size()) == MARKER; }
};

// Makes the keeper of secrets for a data folder (the folder of the store's file).
using SecretsMaker = std::function<std::unique_ptr<Secrets>(const std::filesystem::path& data_dir)>;

// Sets the maker the store takes its keeper of proxy passwords from (an empty one takes it
// away). Any thread, any time: a keeper made from an earlier maker is replaced at its next use.
// Without a maker no password can be protected or revealed: the store's operations that need one
// fail with db::Error, and a password is never stored in clear instead.
void provide_secrets(SecretsMaker maker);

}  // namespace zrstudio::db
