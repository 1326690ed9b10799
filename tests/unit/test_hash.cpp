/*
 * Checks digests against fixed published values, hex encoding against raw bytes, and random
 * strings for length, alphabet and repeats.
 */
#include "zrstudio/base/hash.h"

#include <gtest/gtest.h>

#include <set>

using namespace zrstudio;

TEST(Hash, KnownDigests) {
  EXPECT_EQ(hash::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const unsigned char raw[] = {0x00, 0x0f, 0xf0, 0xff};
  EXPECT_EQ(hash::to_hex(raw, sizeof raw), "000ff0ff");
}

TEST(Hash, RandomHexHasTheAskedLengthAndDoesNotRepeat) {
  std::set<std::string> seen;
  // Odd lengths matter because one byte gives two hex digits, so 33 digits need half a byte.
  for (std::size_t n : {1u, 10u, 12u, 33u}) {
    std::string h = hash::random_hex(n);
    ASSERT_EQ(h.size(), n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  for (int i = 0; i < 1000; ++i) seen.insert(hash::random_hex(12));
  EXPECT_EQ(seen.size(), 1000u);
}
