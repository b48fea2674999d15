/*
 * Checks PEM decoding against a table of small texts, and certificate parsing against the
 * certificate of a test CA. The first test compares the type, the decoded bytes and the remaining
 * text together, since a caller can go on to the next block only through that rest. The second
 * sends a decoded block on to ParseCertificate, first whole and then with a byte added.
 */
#include "internal/spaces/pem.h"

#include <gtest/gtest.h>

#include "testing/httptest/tls.h"

namespace qo::spaces {
namespace {

TEST(PEMTest, FirstWellFormedBlock) {
  struct Case {
    std::string name;
    std::string data;
    std::string type;  // "" when no block is found
    std::string bytes;
    // What follows the line break after the end marker. Blanks behind the marker are dropped, so
    // "-----END A-----  \nB" leaves "B".
    std::string rest;
  } cases[] = {
      {"plain", "-----BEGIN A-----\naGk=\n-----END A-----\nrest", "A", "hi", "rest"},
      {"text before and blanks after the end", "junk\n-----BEGIN A-----\naGk=\n-----END A-----  \nB", "A", "hi", "B"},
      {"body over lines", "-----BEGIN A-----\naG\nk=\n-----END A-----", "A", "hi", ""},
      {"CRLF line ends", "-----BEGIN A-----\r\naGk=\r\n-----END A-----\r\n", "A", "hi", ""},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END A-----\n", "A", "hi", ""},
      {"headers without a blank line", "-----BEGIN A-----\nKey: v\naGk=\n-----END A-----\n", "A", "hi", ""},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", "A", "", ""},
      {"BEGIN not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", "", "", ""},
      {"end of another type, then a good block",
       "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\nYQ==\n-----END C-----\n", "C", "a", ""},
      {"bad base64 skipped", "-----BEGIN A-----\n!!\n-----END A-----\n-----BEGIN B-----\nYQ==\n-----END B-----\n", "B",
       "a", ""},
      {"text after the end marker", "-----BEGIN A-----\naGk=\n-----END A-----x\n", "", "", ""},
      {"no end", "-----BEGIN A-----\naGk=\n", "", "", ""},
      {"nothing", "just text", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string_view rest;
    auto block = DecodePEM(c.data, &rest);
    if (c.type.empty()) {
      EXPECT_FALSE(block) << c.name;
      // On failure the rest is the whole input, not the place where the search gave up, so skipped
      // text and broken blocks are still in it.
      EXPECT_EQ(rest, c.data) << c.name;
      continue;
    }
    ASSERT_TRUE(block) << c.name;
    EXPECT_EQ(block->type, c.type) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(PEMTest, ParseCertificate) {
  auto ca = httptest::TestCA::Make();
  std::string_view rest;
  auto block = DecodePEM(ca.cert_pem(), &rest);
  ASSERT_TRUE(block);
  EXPECT_TRUE(ParseCertificate(block->bytes));
  // One byte behind the complete DER value has to be reported as trailing data, apart from the
  // malformed case below.
  auto trailing = ParseCertificate(block->bytes + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "x509: trailing data");
  auto bad = ParseCertificate("not der");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "x509: malformed certificate");
  EXPECT_FALSE(ParseCertificate(""));
}

}  // namespace
}  // namespace qo::spaces
