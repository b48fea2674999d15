/*
 * Runs one fixed image reference through a table of rule sets and compares each result with the
 * expected text.
 */
#include "internal/imageutil/imageutil.h"

#include <gtest/gtest.h>

namespace qo::imageutil {
namespace {

using project::v2alpha1::ImageConfig;

// Gives all the prefixes one shared rewrite target, so a single rule can hold several competing
// matches.
ImageConfig Rule(std::vector<std::string> prefixes, std::string to, std::string type = "Prefix") {
  ImageConfig c;
  for (auto& p : prefixes) c.match_images.push_back({type, std::move(p)});
  c.rewrite_image.prefix = std::move(to);
  return c;
}

TEST(RewriteImageTest, Rules) {
  const std::string img = "xpkg.morvane.io/acme/fn:v1";
  struct Case {
    std::string name;
    std::vector<ImageConfig> configs;
    std::string want;
  };
  // The two "longer wins" cases hold the same rules in opposite order, showing that length decides
  // and not position. In the case within one rule, the 21 characters of "xpkg.morvane.io/acme/"
  // beat the 4 of "xpkg", leaving "fn:v1" to follow "m/".
  const Case cases[] = {
      {"no configuration", {}, img},
      {"none applies", {Rule({"ghcr.io"}, "m")}, img},
      {"host", {Rule({"xpkg.morvane.io"}, "mirror.example.com")}, "mirror.example.com/acme/fn:v1"},
      {"longer wins when second", {Rule({"xpkg.morvane.io"}, "a"), Rule({"xpkg.morvane.io/acme"}, "b/org")},
       "b/org/fn:v1"},
      {"longer wins when first", {Rule({"xpkg.morvane.io/acme"}, "b/org"), Rule({"xpkg.morvane.io"}, "a")},
       "b/org/fn:v1"},
      {"first of equal length", {Rule({"xpkg.morvane.io/"}, "one/"), Rule({"xpkg.morvane.io/"}, "two/")},
       "one/acme/fn:v1"},
      {"longest within one rule's matches", {Rule({"xpkg", "xpkg.morvane.io/acme/"}, "m/")}, "m/fn:v1"},
      {"empty prefix never applies", {Rule({""}, "m/")}, img},
      {"type not consulted", {Rule({"xpkg.morvane.io"}, "m", "Exact")}, "m/acme/fn:v1"},
      {"case-sensitive", {Rule({"XPKG.morvane.io"}, "m")}, img},
      {"whole reference", {Rule({img}, "other:v2")}, "other:v2"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteImage(img, c.configs), c.want) << c.name;
}

}  // namespace
}  // namespace qo::imageutil
