/*
 * Checks that the YAML reader and writer agree with each other. Two tests read files from a test
 * data directory: one sends each manifest through the writer and back, the other compares chosen
 * values with fixed expectations. The third generates JSON values from a fixed seed and makes the
 * same trip, at the default width and at a narrow one. Comparison is on the JSON values, as the
 * written text need not match the file it came from.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::yaml {
namespace {

// Without QO_TEST_SRCDIR the path is relative, so the test must then run from the directory that
// contains lib/yaml.
std::filesystem::path TestData() {
  const char* dir = std::getenv("QO_TEST_SRCDIR");
  return std::filesystem::path(dir ? dir : "lib/yaml") / "testdata";
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode hands the reader the line ends exactly as stored.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every manifest of the corpus, read and written again, reads back to the
// same JSON; writing that again gives the same text.
TEST(RoundTripTest, Corpus) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TestData())) {
    if (entry.path().extension() != ".yaml") continue;
    files++;
    SCOPED_TRACE(entry.path().filename().string());
    auto docs = YAMLStreamToJSON(ReadFile(entry.path()));
    ASSERT_TRUE(docs.has_value()) << docs.error().Message();
    // An empty result would skip the loop below and let the file pass unchecked.
    ASSERT_FALSE(docs->empty());
    for (const nlohmann::json& doc : *docs) {
      auto text = JSONToYAML(doc);
      ASSERT_TRUE(text.has_value()) << text.error().Message();
      auto back = YAMLToJSON(*text);
      ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << *text;
      EXPECT_EQ(*back, doc) << *text;
      auto again = JSONToYAML(*back);
      ASSERT_TRUE(again.has_value());
      // The first text may differ from the file in layout, but one pass must reach a form that
      // writing no longer changes.
      EXPECT_EQ(*again, *text);
    }
  }
  // Keeps the test from passing on a directory with few or no manifests in it.
  EXPECT_GE(files, 3);
}

// Spot checks that the corpus reads as the Kubernetes libraries read it.
TEST(RoundTripTest, CorpusValues) {
  auto values = YAMLStreamToJSON(ReadFile(TestData() / "values.yaml"));
  ASSERT_TRUE(values.has_value()) << values.error().Message();
  const auto& cm = (*values)[0];
  EXPECT_EQ(cm["metadata"]["labels"]["true"], "yes-key");
  EXPECT_EQ(cm["metadata"]["annotations"]["literal-keep"], "kept\n\n");
  EXPECT_EQ(cm["metadata"]["annotations"]["timestamp"], "2024-01-02T03:04:05Z");
  EXPECT_TRUE(cm["data"].contains("true"));  // the plain key `on` is a boolean
  EXPECT_EQ(cm["data"]["escapes"], "bell\a nul-free \x7f del \u00e9 \u2028 sep");
  const auto& list = (*values)[1]["items"][1];
  // Compares the dumped text because nlohmann's equality takes 1000 and 1000.0 as the same number,
  // while the dump tells them apart.
  EXPECT_EQ(list["numbers"].dump(),
            "[0,-1,3.5,1000.0,31,15,0.5,6.02e+23,9223372036854775807,18446744073709551615]");
  EXPECT_EQ(list["flags"].dump(), "[true,false,true,false,true,false,true,false]");
  EXPECT_EQ(list["nulls"].dump(), "[null,null]");

  auto anchors = YAMLToJSON(ReadFile(TestData() / "anchors.yaml"));
  ASSERT_TRUE(anchors.has_value()) << anchors.error().Message();
  EXPECT_EQ((*anchors)["containers"][1]["imagePullPolicy"], "Always");
  EXPECT_EQ((*anchors)["containers"][0]["resources"]["limits"]["cpu"], "500m");
  EXPECT_EQ((*anchors)["sidecar"]["name"], "ignored-if-earlier");
  EXPECT_EQ((*anchors)["sidecar"]["extra"], true);
}

// Random values built from the characters that matter to quoting and
// typing: whatever is written reads back as the same value.
TEST(RoundTripTest, RandomValues) {
  static const std::vector<std::string> pieces = {
      "a", "y", "n", "on", "0", "1", "9", "x", "e", ".", "-", "+", "_", ":", "#", " ", "  ", "\n", "\t", "'", "\"",
      "\\", "~", "<<", "&", "*", "!", "|", ">", "%", "@", "`", ",", "[", "]", "{", "}", "?", "\r", "\x7f", "\x01",
      "é", "\u00a0", "\u2028", "\u0085", "\ufeff", "日本", "null", "true", "0x", "1e3", ".inf", "---", "...", "2001-12-14",
  };
  // The fixed seed makes a failure repeat on each run. The product wraps modulo 2^64, where the
  // low bits have short periods, so the generator takes its result from the high ones.
  uint64_t seed = 42;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  auto text = [&] {
    std::string s;
    for (uint64_t k = next(6); k > 0; k--) s += pieces[next(pieces.size())];
    return s;
  };
  std::function<nlohmann::json(int)> value = [&](int depth) -> nlohmann::json {
    // Past depth 2 only cases 0 to 3 can come up, which ends the recursion. Strings have two cases
    // and so come up about twice as often as integers.
    switch (depth > 2 ? next(4) : next(6)) {
      case 0: return text();
      case 1: return text();
      case 2: return static_cast<int64_t>(next(2000)) - 1000;
      // Multiples of 1/64 are exact in binary. Should a whole value such as 4.0 come back as the
      // integer 4, nlohmann's equality still accepts it.
      case 3: return static_cast<double>(next(100000)) / 64.0 - 100.0;
      case 4: {
        nlohmann::json m = nlohmann::json::object();
        for (uint64_t k = next(4); k > 0; k--) m[text()] = value(depth + 1);
        return m;
      }
      default: {
        nlohmann::json l = nlohmann::json::array();
        for (uint64_t k = next(4); k > 0; k--) l.push_back(value(depth + 1));
        return l;
      }
    }
  };
  for (int round = 0; round < 3000; round++) {
    nlohmann::json v = nlohmann::json::object();
    for (uint64_t k = next(5) + 1; k > 0; k--) v[text()] = value(0);
    auto written = JSONToYAML(v);
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    auto back = YAMLToJSON(*written);
    ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << *written << "\n" << v.dump();
    ASSERT_EQ(*back, v) << *written;
    auto narrow = JSONToYAML(v, WriteOptions{.width = 20});
    ASSERT_TRUE(narrow.has_value());
    ASSERT_EQ(YAMLToJSON(*narrow).value(), v) << *narrow;
  }
}

}  // namespace
}  // namespace qo::yaml
