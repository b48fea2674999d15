#include "lib/crypto/sha1.h"

#include <gtest/gtest.h>

namespace qo::crypto {
namespace {

// FIPS 180 examples, and lengths around the padding boundary checked
// against sha1sum.
TEST(Sha1Test, KnownDigests) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha1Hex(c.data), c.hex) << c.data.size();
}

}  // namespace
}  // namespace qo::crypto
