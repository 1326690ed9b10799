// Digests and random identifiers written as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zrstudio::hash {

std::string to_hex(const void* data, std::size_t n);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// `n_chars` lower-case hex characters from the operating system's cryptographic random source.
std::string random_hex(std::size_t n_chars);

}  // namespace zrstudio::hash
