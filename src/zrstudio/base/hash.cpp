/*
 * Turns bytes into lower-case hex text: SHA-1 and SHA-256 digests from OpenSSL and random
 * identifiers from libsodium all end in to_hex.
 */
#include "zrstudio/base/hash.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace zrstudio::hash {

std::string to_hex(const void* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // High four bits first: byte 0x3f gives '3', then 'f'.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

std::string sha1_hex(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex(md, sizeof md);
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex(md, sizeof md);
}

std::string random_hex(std::size_t n_chars) {
  // Runs once, on the first call; a failure is remembered, so later calls throw too.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium không khởi tạo được");
  // Rounds up for odd lengths: 5 characters take 3 bytes, whose 6 digits are cut to 5.
  std::vector<unsigned char> b((n_chars + 1) / 2);
  randombytes_buf(b.data(), b.size());
  return to_hex(b.data(), b.size()).substr(0, n_chars);
}

}  // namespace zrstudio::hash
