// Proxy passwords: the keeper of secrets the program provides, the connection's zr_protect() and
// zr_reveal(), and the password operations of db.h.
#include "zrstudio/db_secrets.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <utility>

#include "zrstudio/db.h"
#include "zrstudio/db_internal.h"

namespace zrstudio::db {

using namespace detail;

namespace {

// The provided maker and a number that moves with each provision. Made on first use, so that a
// provision during the start of the program (before this file's globals exist) is kept too.
struct Provision {
  std::mutex mu;
  SecretsMaker make;
  std::uint64_t gen = 0;
};

Provision& provision() {
  static Provision p;
  return p;
}

// The keeper of the open file's proxy passwords, made from the provided maker when first needed
// (or again after another provision); g_lock held.
Secrets& secrets_locked() {
  require_open();
  Provision& p = provision();
  std::lock_guard lk(p.mu);
  if (!g.secrets || g.secrets_gen != p.gen) {
    if (!p.make)
      throw Error("không có nơi giữ mật khẩu proxy (db::provide_secrets chưa được gọi): mật khẩu không được lưu",
                  SQLITE_MISUSE);
    g.secrets.reset();
    g.secrets = p.make(g.secrets_dir);
    if (!g.secrets) throw Error("nơi giữ mật khẩu proxy không tạo được", SQLITE_MISUSE);
    g.secrets_gen = p.gen;
  }
  return *g.secrets;
}

// SQL functions of this connection that turn a proxy password into its stored form and back.
// A statement runs only under the store's lock.
void sql_protect(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  try {
    std::string out = secrets_locked().protect(std::string_view(
        reinterpret_cast<const char*>(t ? t : (const unsigned char*)""), static_cast<size_t>(n)));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void sql_reveal(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  try {
    std::string out = reveal_password(std::string_view(
        reinterpret_cast<const char*>(t ? t : (const unsigned char*)""), static_cast<size_t>(n)));
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::exception& e) {  // no keeper provided
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

void provide_secrets(SecretsMaker maker) {
  Provision& p = provision();
  std::lock_guard lk(p.mu);
  p.make = std::move(maker);
  ++p.gen;
}

namespace detail {

void add_secret_functions_locked() {
  int rc = sqlite3_create_function_v2(g.conn, "zr_protect", 1, SQLITE_UTF8, nullptr, sql_protect, nullptr, nullptr,
                                      nullptr);
  if (rc != SQLITE_OK) fail(rc);
  rc = sqlite3_create_function_v2(g.conn, "zr_reveal", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_reveal,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

}  // namespace detail

std::string protect_password(std::string_view plain) {
  std::lock_guard lk(g_lock);
  return secrets_locked().protect(plain);
}

std::string reveal_password(std::string_view stored) {
  if (!Secrets::is_protected(stored)) return std::string(stored);
  std::lock_guard lk(g_lock);
  Secrets& secrets = secrets_locked();
  try {
    return secrets.reveal(stored);
  } catch (const SecretError& e) {
    // The proxy then signs in without a password and the user sees the proxy refuse it; the
    // password has to be entered again.
    lg()->warn("mật khẩu proxy không giải mã được: {}", e.what());
    return "";
  }
}

Row proxy_row(const Row& row) {
  Row r = row;
  auto it = r.find("password");
  if (it != r.end() && it->is_string()) *it = reveal_password(it->get_ref<const std::string&>());
  return r;
}

}  // namespace zrstudio::db
