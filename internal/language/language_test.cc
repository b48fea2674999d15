/*
 * Tests lookups against the embedded image table, and the parser against small YAML texts. The
 * expected tags are written out here, so changing one of these image versions in the table means
 * changing its row too.
 */
#include "internal/language/language.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <thread>
#include <vector>

namespace qo::language {
namespace {

TEST(ImageTest, Lookups) {
  struct Case {
    // A case sets either want_suffix or want_error; an empty want_error means the lookup must
    // succeed.
    std::string language, type, want_suffix, want_error;
  };
  const Case cases[] = {
      {"go-templating", "baseImage", ":v0.9.0-13-gd1fa2e3", ""},
      {"python", "baseImage", ":v0.6.1", ""},
      {"python", "schemaImage", ":v0.31.2", ""},
      {"python", "testImage", ":v0.3.0", ""},
      {"kcl", "baseImage", ":v0.12.3-qo.1", ""},
      {"kcl", "schemaImage", ":v0.12.8", ""},
      {"python-sdk", "buildImage", ":v3.13.5-qo.0", ""},
      {"python-sdk", "runtimeImage", ":v3.13.5-qo.0", ""},
      {"go", "schemaImage", "", R"(image type "schemaImage" not found for language "go")"},
      {"rust", "baseImage", "", R"(language "rust" not found)"},
      {"Go", "baseImage", "", R"(language "Go" not found)"},
  };
  for (const auto& c : cases) {
    auto got = Image(c.language, c.type);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.language << " " << c.type;
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->ends_with(c.want_suffix)) << *got;
  }
}

TEST(ImageTest, KclTestImageIsTheSchemaImage) {
  EXPECT_EQ(Image("kcl", "testImage").value(), Image("kcl", "schemaImage").value());
}

TEST(ImageTest, GoBaseImageIsPinnedByDigest) {
  std::string ref = Image("go", "baseImage").value();
  // The part before "@" admits no colon, so a reference with both a tag and a digest fails, as
  // does one with a port after the host.
  EXPECT_TRUE(RE2::FullMatch(ref, R"([a-z0-9.\-]+/[a-z0-9./\-]+@sha256:[0-9a-f]{64})")) << ref;
}

TEST(ImagesTest, EveryRowOnOneRegistry) {
  const ImageTable* table = Images().value();
  // Adding a language to the table requires raising this count.
  ASSERT_EQ(table->size(), 5u);
  std::string host;
  for (const auto& [lang, row] : *table) {
    for (const auto& [type, ref] : row) {
      std::string h = ref.substr(0, ref.find('/'));
      if (host.empty()) host = h;
      EXPECT_EQ(h, host) << lang << " " << type;
    }
  }
}

TEST(ImagesTest, ConcurrentFirstCallsSeeOneTable) {
  std::vector<const ImageTable*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread writes its own element
  // without a lock; i is captured by value because the loop goes on changing it.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = Images().value(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

TEST(ParseImageTableTest, Errors) {
  EXPECT_FALSE(detail::ParseImageTable("languages: [a]"));
  EXPECT_FALSE(detail::ParseImageTable("languages:\n  go: x"));
  EXPECT_FALSE(detail::ParseImageTable("languages:\n  go:\n    baseImage: [x]"));
  // An unclosed flow mapping fails in the YAML reader, before the shape checks that refuse the
  // three texts above.
  EXPECT_FALSE(detail::ParseImageTable("languages: {go: {"));
  EXPECT_TRUE(detail::ParseImageTable("").value().empty());
}

}  // namespace
}  // namespace qo::language
