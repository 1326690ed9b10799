// The platform's keeper of the store's proxy passwords (db::Secrets, see db_secrets.h).
#pragma once

#include <filesystem>
#include <memory>

#include "zrstudio/db_secrets.h"

namespace zrstudio::platform {

// A stored value that cannot be turned back (key lost or changed, value damaged).
using SecretError = db::SecretError;
using SecretStore = db::Secrets;

// The platform's store for the given data folder. On Linux: a key file "secret.key" in that
// folder, created readable by the user only, and libsodium secretbox encryption.
std::unique_ptr<SecretStore> make_secret_store(const std::filesystem::path& data_dir);

// Hands make_secret_store to the data store (db::provide_secrets), which then keeps its proxy
// passwords with it. Called once at the start of the program, before any password is written or
// read; the store may be opened before or after.
void provide_store_secrets();

}  // namespace zrstudio::platform
