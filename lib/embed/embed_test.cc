/*
 * Checks the generated bundle's order and its lookups, both hits and a miss.
 */
#include "embed/lib_embed_testdata.h"

#include <gtest/gtest.h>

namespace qo::embed {
namespace {

TEST(EmbedTest, FilesAreSortedAndBinarySafe) {
  const Bundle& b = lib_embed_testdata();
  ASSERT_EQ(b.Files().size(), 2u);
  EXPECT_EQ(b.Files()[0].path, "a/x.bin");
  EXPECT_EQ(b.Files()[1].path, "b.txt");
  // The length 3 keeps the NUL; without it the literal ends after x.
  EXPECT_EQ(b.Find("a/x.bin"), std::string_view("x\0y", 3));
  EXPECT_EQ(b.Find("b.txt"), "bee\n");
  EXPECT_FALSE(b.Find("missing").has_value());
}

}  // namespace
}  // namespace qo::embed
