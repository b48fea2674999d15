/*
 * Runs the in-place YAML edits on small texts and compares whole outputs, so a byte changed
 * outside the edit fails too. Table cases parse a text, take a node's marks from the parsed tree,
 * build an edit from them and apply it to that same text. Scalar edits are then parsed again to
 * check the value they read as. The last test feeds hand-written offsets to the splicing step.
 */
#include "internal/xpkg/workspace/edit.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/yaml/reader.h"
#include "testing/matchers/matchers.h"

namespace qo::xpkg::workspace {
namespace {

// The first document's value under key `k` of its body.
const yaml::Node* ValueOf(const std::vector<yaml::Document>& docs, std::string_view k) {
  if (docs.empty()) return nullptr;
  const yaml::Node* root = &docs[0].root;
  // Lets the flow case, a mapping inside a list, share the lookup. The returned pointer points
  // into `docs`, which must outlive it.
  if (root->kind == yaml::NodeKind::kSequence && !root->children.empty()) root = &root->children[0];
  return root->Get(k);
}

TEST(ScalarReplacement, ReadsBackAsTheValueAndKeepsTheStyle) {
  struct Case {
    std::string label;
    std::string text;  // holds the key "k"
    std::string value;
    std::string want;  // the whole text afterwards; empty when no in-place replacement
  };
  const std::vector<Case> cases = {
      {"plain", "k: old  # note\nj: 1\n", "new-name", "k: new-name  # note\nj: 1\n"},
      {"plain that would read as a number", "k: old\n", "123", "k: \"123\"\n"},
      {"plain that would read as a boolean", "k: old\n", "true", "k: \"true\"\n"},
      {"plain that would read as null", "k: old\n", "", "k: \"\"\n"},
      {"plain with a colon in a block", "k: old\n", "localhost:5000/a/b", "k: localhost:5000/a/b\n"},
      {"plain with a colon in a flow mapping", "- {k: old, j: 2}\n", "localhost:5000/a",
       "- {k: \"localhost:5000/a\", j: 2}\n"},
      {"plain spanning lines", "k: old\n  words\nj: 1\n", "x", "k: x\nj: 1\n"},
      {"single-quoted", "k: 'old'\n", "it's", "k: 'it''s'\n"},
      {"double-quoted", "k: \"old\"\n", "a\"b\\c", "k: \"a\\\"b\\\\c\"\n"},
      {"literal block", "k: |\n  old\n", "x", ""},
      {"tagged", "k: !!str old\n", "x", ""},
      {"anchored", "k: &a old\nj: *a\n", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto docs = yaml::ParseStream(c.text);
    ASSERT_THAT(docs, IsOk());
    const yaml::Node* k = ValueOf(*docs, "k");
    ASSERT_NE(k, nullptr);
    // Derived from the text's prefix, so a new flow case has to start with "- {" or it is tested
    // as block style.
    bool in_flow = c.text.starts_with("- {");
    auto rep = ScalarReplacement(*k, c.value, in_flow);
    if (c.want.empty()) {
      EXPECT_FALSE(rep);
      continue;
    }
    ASSERT_TRUE(rep);
    // The marks span the scalar alone: in "k: old  # note" they are 3 and 6, which leaves the
    // comment in place.
    auto out = ApplyEdits(c.text, {{k->start.offset, k->end.offset, *rep}});
    ASSERT_THAT(out, IsOkAndHolds(c.want));
    auto again = yaml::ParseStream(*out);
    ASSERT_THAT(again, IsOk());
    const yaml::Node* k2 = ValueOf(*again, "k");
    ASSERT_NE(k2, nullptr);
    // Compares with a JSON string, so an unquoted 123, true or empty value would fail here by its
    // type.
    EXPECT_THAT(yaml::NodeToJSON(*k2), IsOkAndHolds(nlohmann::json(c.value)));
  }
}

TEST(DocumentReplacement, KeepsEverythingAroundTheDocument) {
  struct Case {
    std::string label;
    std::string text;
    size_t doc;
    std::string want;
  };
  const std::string rep = "a: 2\nb: 3\n";
  const std::vector<Case> cases = {
      {"first of two", "# head\na: 1\n---\nz: 9\n", 0, "# head\na: 2\nb: 3\n---\nz: 9\n"},
      {"last, without a final line break", "z: 9\n---\na: 1", 1, "z: 9\n---\na: 2\nb: 3\n"},
      {"after an end marker", "z: 9\n...\n---\na: 1\n...\n", 1, "z: 9\n...\n---\na: 2\nb: 3\n...\n"},
      {"indented body", "---\n  a: 1\n  c: 4\n---\nz: 9\n", 0, "---\na: 2\nb: 3\n---\nz: 9\n"},
      {"flow body on the marker line", "--- {a: 1}\n--- {z: 9}\n", 0, "---\na: 2\nb: 3\n--- {z: 9}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto docs = yaml::ParseStream(c.text);
    ASSERT_THAT(docs, IsOk());
    ASSERT_LT(c.doc, docs->size());
    // For the flow body, the edit covers bytes 3 to 11: the space after "---", the body and its
    // line break.
    auto out = ApplyEdits(c.text, {DocumentReplacement(c.text, (*docs)[c.doc].root, rep)});
    EXPECT_THAT(out, IsOkAndHolds(c.want));
  }
}

TEST(ApplyEdits, RefusesOverlapsAndEditsPastTheEnd) {
  // Given out of order: Y replaces "a", "bcd" is copied, X replaces "e".
  EXPECT_THAT(ApplyEdits("abcdef", {{4, 5, "X"}, {0, 1, "Y"}}), IsOkAndHolds("YbcdXf"));
  EXPECT_THAT(ApplyEdits("abcdef", {{0, 3, "X"}, {2, 4, "Y"}}), HasErrorMessage("overlapping edits"));
  EXPECT_THAT(ApplyEdits("abc", {{2, 7, "X"}}), HasErrorMessage("edit beyond end of text"));
  // The literal is split because "\xbfa" would be read as one hex escape.
  EXPECT_TRUE(CanEditInPlace("\xef\xbb\xbf" "a: 1\n"));
  EXPECT_FALSE(CanEditInPlace("\xff\xfe" "a\0:\0"));
}

}  // namespace
}  // namespace qo::xpkg::workspace
