#include "lib/crypto/random.h"

#include <gtest/gtest.h>

#include <array>

namespace qo::crypto {
namespace {

TEST(RandomBytes, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a.data(), a.size()).has_value());
  ASSERT_TRUE(RandomBytes(b.data(), b.size()).has_value());
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(nullptr, 0).has_value());
}

}  // namespace
}  // namespace qo::crypto
