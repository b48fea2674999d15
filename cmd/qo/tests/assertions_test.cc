/*
 * Exercises the assertion step against one fixed rendered stream, both as a whole and in its
 * parts. Expectations are written as YAML text, turned into JSON values by a helper and passed to
 * Assertions with a plain or a colouring renderer. The tests then look at the outcome's error and
 * detail, and in the passing cases at the two events sent. Short failure texts are compared
 * inline, the long ones with golden files.
 */
#include "cmd/qo/tests/assertions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/yaml/reader.h"
#include "testing/golden/golden.h"

namespace qo::cmd::testcmd {
namespace {

// Two of the three resources share apiVersion and kind but differ in region, so a lookup that
// picks the wrong one fails on that field. Order matters: bucket-abc stands before bucket-logs,
// which the case without a name relies on.
constexpr const char* kRendered = R"(---
apiVersion: example.org/v1
kind: XBucket
metadata:
  name: bucket
spec:
  region: eu
---
apiVersion: s3.aws.upbound.io/v1beta1
kind: Bucket
metadata:
  annotations:
    crossplane.io/composition-resource-name: bucket
  name: bucket-abc
  ownerReferences:
  - {apiVersion: example.org/v1, kind: XBucket, name: bucket}
spec:
  forProvider:
    region: eu
    tags: {team: a, env: dev}
---
apiVersion: s3.aws.upbound.io/v1beta1
kind: Bucket
metadata:
  annotations:
    crossplane.io/composition-resource-name: logs
  name: bucket-logs
  namespace: infra
spec:
  forProvider:
    region: us
    description: "a value with --- inside"
)";

// Null documents are skipped, so an empty text yields no expectations.
std::vector<json::Value> Expect(const std::string& yaml) {
  auto docs = yaml::YAMLStreamToJSON(yaml);
  EXPECT_TRUE(docs) << yaml;
  std::vector<json::Value> out;
  for (auto& d : *docs)
    if (!d.is_null()) out.push_back(d);
  return out;
}

const term::Renderer kPlain{};
const term::Renderer kColour{.profile = term::Profile::kTrueColor, .dark_background = true};

TEST(AssertionsTest, PassingExpectations) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"no expectations", ""},
      {"by name", "apiVersion: example.org/v1\nkind: XBucket\nmetadata: {name: bucket}\nspec: {region: eu}\n"},
      {"first of the kind without a name",
       "apiVersion: s3.aws.upbound.io/v1beta1\nkind: Bucket\nspec: {forProvider: {region: eu}}\n"},
      {"by annotation", "apiVersion: s3.aws.upbound.io/v1beta1\nkind: Bucket\nmetadata:\n  annotations:\n"
                        "    crossplane.io/composition-resource-name: bucket\nspec: {forProvider: {region: eu}}\n"},
      {"owner references checked when listed",
       "apiVersion: s3.aws.upbound.io/v1beta1\nkind: Bucket\nmetadata:\n  name: bucket-abc\n  ownerReferences:\n"
       "  - {apiVersion: example.org/v1, kind: XBucket, name: bucket}\n"},
      {"expression", "apiVersion: s3.aws.upbound.io/v1beta1\nkind: Bucket\nspec:\n  forProvider:\n"
                     "    (length(tags)): 2\n"},
      {"value holding three dashes keeps its resource",
       "apiVersion: s3.aws.upbound.io/v1beta1\nkind: Bucket\nmetadata: {name: bucket-logs}\n"
       "spec: {forProvider: {description: a value with --- inside}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assertions has returned before the first Receive, so the channel must hold its events until
    // then; eight slots leave room for the two read below.
    async::EventChannel events(8);
    auto out = Assertions(kRendered, "t", Expect(c.expected), &events, kPlain);
    EXPECT_FALSE(out.error.has_value()) << out.detail;
    EXPECT_EQ(out.detail, "");
    auto started = events.Receive();
    auto done = events.Receive();
    ASSERT_TRUE(started && done);
    EXPECT_EQ(started->Text, "Assert t");
    EXPECT_EQ(started->Status, "started");
    EXPECT_EQ(done->Status, "success");
  }
}

TEST(AssertionsTest, FailureTexts) {
  struct Case {
    std::string name, expected, want;
  } cases[] = {
      {"missing resource", "apiVersion: example.org/v1\nkind: XBucket\nmetadata: {name: other}\n",
       "no actual resource found: example.org/v1/XBucket/other\n"},
      {"no kind", "apiVersion: v1\nmetadata: {name: x}\n",
       "failed to unmarshal expected assertion: Object 'Kind' is missing in "
       "'{\"apiVersion\":\"v1\",\"metadata\":{\"name\":\"x\"}}'"},
      {"owner references missing", "apiVersion: example.org/v1\nkind: XBucket\nmetadata:\n  name: bucket\n"
                                   "  ownerReferences: [{name: nobody}]\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Assertions(kRendered, "t", Expect(c.expected), nullptr, kPlain);
    ASSERT_TRUE(out.error.has_value());
    // An empty `want` demands an error but leaves its text open. In that case the XBucket is found
    // by name, yet it has no ownerReferences while the expectation lists one.
    if (!c.want.empty()) {
      EXPECT_EQ(out.detail, c.want);
    }
  }
}

// Two failed expectations: both resource errors, with the field errors and
// the diff; coloured on a terminal, plain otherwise.
TEST(AssertionsTest, DiffGoldens) {
  // The first expectation misses in three places: region is eu rather than us, team is a rather
  // than b, and `missing` is absent from bucket-abc. The second misses in region alone. The actual
  // tag env is not expected, so the reduction keeps it out of the diff.
  auto expected = Expect(
      "apiVersion: s3.aws.upbound.io/v1beta1\nkind: Bucket\nmetadata: {name: bucket-abc}\n"
      "spec:\n  forProvider:\n    region: us\n    tags: {team: b}\n    missing: 1\n---\n"
      "apiVersion: example.org/v1\nkind: XBucket\nmetadata: {name: bucket}\nspec: {region: us}\n");
  auto plain = Assertions(kRendered, "t", expected, nullptr, kPlain);
  ASSERT_TRUE(plain.error.has_value());
  golden::ExpectGolden("testdata/assert_failure_plain.txt", plain.detail);
  auto coloured = Assertions(kRendered, "t", expected, nullptr, kColour);
  golden::ExpectGolden("testdata/assert_failure_colour.txt", coloured.detail);
}

TEST(AssertionsTest, ParseManifestsSplitsAtSeparatorLinesOnly) {
  struct Case {
    std::string name, stream;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"leading separator and empty documents", "---\n---\na: 1\n---\n", {"a: 1"}},
      {"no separator", "a: 1\nb: 2\n", {"a: 1\nb: 2"}},
      {"dashes inside a value", "a: x---y\nb: \"---\"\n---\nc: 1", {"a: x---y\nb: \"---\"", "c: 1"}},
      {"indented dashes in a block scalar", "a: |\n  ---\n  text\n---\nb: 1\n", {"a: |\n  ---\n  text", "b: 1"}},
      {"four dashes are no separator", "a: |-\n----\n", {"a: |-\n----"}},
      {"content after the marker", "--- {a: 1}\n---\tb: 2\n", {"{a: 1}", "b: 2"}},
      {"CRLF line ends", "---\r\na: 1\r\n---\r\nb: 2\r\n", {"a: 1", "b: 2"}},
      {"separator without a line end", "a: 1\n---", {"a: 1"}},
  };
  // Comparing whole vectors fixes the order of the pieces and the dropping of empty ones as well
  // as the text. In "--- {a: 1}" the marker goes and the rest of the line opens the new piece.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseManifests(c.stream), c.want);
  }
}

TEST(AssertionsTest, ReduceKeepsIdentityAndExpectedKeys) {
  auto actual = Expect("apiVersion: v1\nkind: K\nmetadata: {name: n, uid: u, ownerReferences: [{name: o}], labels: {a: b}}\n"
                       "spec: {a: {b: 1, c: 2}, d: [1, 2], e: {f: 1}}\nstatus: {x: 1}\n")[0];
  auto expected = Expect("metadata: {labels: {}}\nspec: {a: {b: 9}, d: [1], e: scalar}\n")[0];
  // spec.a keeps only b, with the actual 1 and not the expected 9; c, uid and status go. d and e
  // stay whole because the expected side has a list and a scalar there. labels is expected as an
  // empty mapping, so it stays but loses its key.
  auto want = Expect("apiVersion: v1\nkind: K\nmetadata: {name: n, ownerReferences: [{name: o}], labels: {}}\n"
                     "spec: {a: {b: 1}, d: [1, 2], e: {f: 1}}\n")[0];
  EXPECT_EQ(Reduce(expected, actual), want);
}

}  // namespace
}  // namespace qo::cmd::testcmd
