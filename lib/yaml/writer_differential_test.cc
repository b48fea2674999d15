// The YAML writer against the libyaml-based writer it replaced
// (writer_reference.cc): the same bytes, or the same failure, for every
// value and every option.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/yaml/writer.h"
#include "lib/yaml/writer_reference.h"
#include "testing/chart/helm.h"
#include "testing/peer/peer.h"

namespace qo::yaml {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `s` with every byte outside printable ASCII escaped, for messages.
std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      // Doubling the backslash keeps a backslash followed by n in the value apart from an escaped
      // line break.
      out += "\\\\";
    } else if (c == '\n') {
      // Shown as an escape and as a real break, so the message keeps the rows of the YAML while
      // trailing spaces stay visible before the \n.
      out += "\\n\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// The replace handler matters because the tests pass strings that are not UTF-8, on which dump
// would throw by default. Such bytes appear in the message as the escaped bytes of U+FFFD, not as
// themselves.
std::string Describe(const json& v) { return Escaped(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

std::string OptionsText(const WriteOptions& o) { return fmt::format("sort_keys={} width={}", o.sort_keys, o.width); }

// Whether both writers give the same result for `v`; the message shows the
// value and both results when they do not.
template <typename J>
testing::AssertionResult SameAsReference(const J& v, const WriteOptions& options) {
  auto got = JSONToYAML(v, options);
  auto want = reference::JSONToYAML(v, options);
  // Settles success against failure first, so that the code below may read both errors or both
  // texts. Describe takes a json, so for an ordered_json the message lists the keys sorted, not in
  // the order that was written.
  if (got.has_value() != want.has_value()) {
    return testing::AssertionFailure() << OptionsText(options) << " value " << Describe(json(v)) << "\nours "
                                       << (got ? "wrote:\n" + Escaped(*got) : "failed: " + got.error().Message())
                                       << "\nreference "
                                       << (want ? "wrote:\n" + Escaped(*want) : "failed: " + want.error().Message());
  }
  // Both failed here; the messages must match too, so the wording of an error is part of what is
  // compared.
  if (!got.has_value()) {
    if (got.error().Message() == want.error().Message()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << OptionsText(options) << " value " << Describe(json(v))
                                       << "\nours failed: " << got.error().Message()
                                       << "\nreference failed: " << want.error().Message();
  }
  if (*got == *want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << OptionsText(options) << " value " << Describe(json(v)) << "\nours:\n"
                                     << Escaped(*got) << "\nreference:\n"
                                     << Escaped(*want);
}

const WriteOptions kOptions[] = {
    {}, {.width = 20}, {.width = -1}, {.sort_keys = false}, {.sort_keys = false, .width = 20},
};

// Real CRDs and manifests, as helm renders them.
TEST(WriterDifferentialTest, RenderedCharts) {
  QO_REQUIRE_HELM_AND_SHARED_CHARTS(helm, shared);
  peer::TempDir dir("qo-yaml-charts");
  const std::pair<std::string, std::vector<std::string>> charts[] = {
      {"cert-manager", {"--set", "crds.enabled=true"}},
      {"crossplane", {}},
  };
  size_t crds = 0;
  for (const auto& [name, args] : charts) {
    std::filesystem::copy(shared + "/" + name, dir.Path(name), std::filesystem::copy_options::recursive);
    std::vector<std::string> full = {"template", "r", dir.Path(name)};
    full.insert(full.end(), args.begin(), args.end());
    auto out = helm.Run(full);
    ASSERT_TRUE(out.ok) << out.stderr_text;
    auto docs = testing_chart::Documents(out.stdout_text);
    ASSERT_TRUE(docs.has_value()) << docs.error().Message();
    // Guards against a pass with almost nothing compared, should a chart render to only a few
    // documents.
    ASSERT_GT(docs->size(), 5u) << name;
    for (const auto& d : *docs) {
      if (d.doc.value("kind", "") == "CustomResourceDefinition") crds++;
      for (const WriteOptions& o : kOptions) {
        EXPECT_TRUE(SameAsReference(d.doc, o)) << d.source;
      }
      EXPECT_TRUE(SameAsReference(ordered_json(d.doc), WriteOptions{.sort_keys = false})) << d.source;
    }
  }
  // Counted over both charts together, so the test fails if the charts stop rendering their CRDs.
  EXPECT_GE(crds, 6u);
}

// Scalars whose style, quoting or folding takes care, each written as a
// value, a key, a sequence item, a document and deep inside collections.
TEST(WriterDifferentialTest, TrickyScalars) {
  const std::string long_words =
      "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore";
  // Strings with a NUL take an explicit length, since a plain literal would end there. Base64
  // gives 72 characters for both 52 and 53 bytes (18 groups of 4), so each fills one line of 70
  // and leaves 2 on the next, with different padding. Keys of 128 and 129 characters lie on either
  // side of libyaml's length limit for a simple key, beyond which it writes the "? " form.
  const std::string scalars[] = {
      // indicators at the start, ": " and " #" inside
      "-", "- a", "-a", "?", "? a", "?a", ":", ": a", ":a", "#", "#a", "a #b", "a#b", "a:", "a: b", "a:b", ",a", "a,b",
      "[a]", "{a}", "&a", "*a", "!a", "|", "|a", ">", ">a", "'a'", "\"a\"", "%a", "@a", "`a", "a'b", "a\"b", "a\\b",
      // document markers
      "---", "--- a", "---a", "...", "... a", "a\n---\nb", "a\n...\n", "--", "..",
      // spaces and line breaks at the ends
      " ", "  ", " a", "a ", " a ", "a  b", "a\n", "\n", "\n\n", "\na", "a\n\n", "a\n\n\n", " a\nb", "a \nb", "a\n b",
      "a\nb ", "\n a", "a\n \nb", "a\t\nb", "\ta", "a\t", "a\tb", "a\rb", "a\r\nb", "\r",
      // Unicode breaks, byte order marks, control characters
      "a\u0085b", "a\u2028b", "a\u2029b", "\u2028", "a\u2028", "a\u2028\u2028", "\u2028a", "a \u2028b", "a\u2028 b",
      "a\n\u2028", "a\u2028\n", "a\nb\u2028", "\ufeffa", "a\ufeff", "a\ufffeb", "a\uffffb", "\u00a0", "a\u00a0b",
      std::string("a\0b", 3), "\x01", "\x07\x08\x0b\x0c\x1b", "\x7f", "\u0080\u009f", "\U0001F600", "a\U0001F600 b",
      "\ue000", "\ud7ff", "é", "naïve café", "日本語 テキスト",
      // not UTF-8
      "\xff", "\xc3\x28", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", std::string(70, '\x80'),
      std::string(53, '\xfe'), std::string(52, '\xfe'),
      // other types
      "true", "True", "yes", "no", "on", "off", "y", "n", "null", "~", "", "0x1f", "0o17", "012", "1e3", "1.0", ".5",
      "-.inf", ".nan", "+12", "1_000", "2001-12-14", "2001-12-14T21:59:43.10Z", "1:20", "190:20:30", "<<", "=",
      // long words and strings at the width
      std::string(200, 'x'), long_words, "- " + long_words, "'" + long_words, long_words + "\n" + long_words,
      long_words + " \u2028" + long_words, long_words + "\t" + long_words, std::string(78, 'a') + " b",
      std::string(79, 'a') + " b", std::string(80, 'a') + " b", std::string(81, 'a') + " b",
      std::string(18, 'a') + " b c", std::string(19, 'a') + "  b", std::string(20, 'a') + "   b",
      std::string(21, 'a') + " \tb", "\"" + std::string(80, 'a') + " b\"", std::string(128, 'k'), std::string(129, 'k'),
      std::string(127, 'k') + "\xff", std::string(60, 'k') + "\xff",
  };
  // With an indent of 2, libyaml replaces widths from 0 to 4 by 80, so 0, 1 and 4 must fold like
  // the default, while 5 is the smallest width taken literally.
  const WriteOptions options[] = {{}, {.width = 20}, {.width = -1}, {.width = 0}, {.width = 4}, {.width = 5},
                                  {.width = 1}, {.sort_keys = false}};
  for (const std::string& s : scalars) {
    // Builds {"a": {"b": [[s], {"c": s}]}}. A braced list made up of pairs that start with a
    // string becomes an object, so json::array spells out where a sequence is meant.
    json nested = {{"a", {{"b", json::array({json::array({s}), {{"c", s}}})}}}};
    const json values[] = {
        json(s), json{{"k", s}}, json{{s, "v"}}, json::array({s, s}), nested, json{{s, {{s, json::array({s})}}}},
        json{{s, json::array({s})}, {"z", s}}, json::array({json{{s, s}}}), json{{s, json::object()}},
        json{{"a", s}, {"b", json::array()}},
    };
    for (const json& v : values) {
      for (const WriteOptions& o : options) {
        EXPECT_TRUE(SameAsReference(v, o));
      }
    }
  }
}

// Keys with no consistent order (v2 < v10 < v1alpha1 < v2), in maps of all
// sizes and in any container order, and collections nested deeper than the
// width.
TEST(WriterDifferentialTest, KeyOrderAndDepth) {
  // The fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(54);
  // Mixes digits, letters and other characters to reach the different branches of KeyLess; "é"
  // also forces the comparison by decoded code points. It must stay last, because the loop below
  // finds its two bytes by position: of 10 bytes, index 8 starts it.
  const std::string alphabet = "0019a_A-é";
  for (int size : {2, 3, 7, 33, 600}) {
    std::vector<std::string> keys;
    for (int i = 0; i < size; i++) {
      std::string k;
      for (int j = std::uniform_int_distribution<int>(1, 6)(rng); j > 0; j--) {
        // Mostly ASCII; now and then the two bytes of "é".
        size_t c = std::uniform_int_distribution<size_t>(0, alphabet.size() - 2)(rng);
        k += c == alphabet.size() - 2 ? alphabet.substr(c) : alphabet.substr(c, 1);
      }
      keys.push_back(k);
    }
    for (int round = 0; round < 3; round++) {
      std::shuffle(keys.begin(), keys.end(), rng);
      ordered_json o = ordered_json::object();
      // Repeated keys overwrite each other, so the map can hold fewer than size entries. The inner
      // keys form a cycle, so their order depends on the algorithm: the reference starts from byte
      // order v10, v1alpha1, v2, and its merge then puts v2 before v10, giving v2, v10, v1alpha1.
      for (size_t i = 0; i < keys.size(); i++) o[keys[i]] = ordered_json{{"v2", i}, {"v10", i}, {"v1alpha1", i}};
      EXPECT_TRUE(SameAsReference(o, WriteOptions{}));
      EXPECT_TRUE(SameAsReference(o, WriteOptions{.sort_keys = false}));
      EXPECT_TRUE(SameAsReference(json(o), WriteOptions{}));
    }
  }
  for (int depth : {45, 70}) {
    for (const std::string s : {"a b c d e f g h", "x\ny z", "- a b", "\ta b", "\xff\xfe"}) {
      json v = s;
      // Each step wraps v once more: a sequence when i is a multiple of 3, otherwise a mapping
      // with s as a key. Depth 45 has 30 mappings and depth 70 has 46, which at two columns each
      // carries the indentation past 80.
      for (int i = 0; i < depth; i++) v = i % 3 == 0 ? json::array({v, s}) : json{{s, v}, {"k", s}};
      for (const WriteOptions& o : kOptions) {
        EXPECT_TRUE(SameAsReference(v, o));
      }
    }
  }
}

// Random values over an alphabet of hard characters, with random options.
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : rng_(seed) {}

  std::string String() {
    // Pieces a literal block can hold; half of the strings also take the
    // ones that call for double quotes.
    static const std::vector<std::string> block_pieces = {
        "a", "b", "word", "x", " ", " ", "  ", "\n", "\n", "\n", "\u2028", "\u2029", ":", "#", "-", "?", "'", "\"",
        "\\", ",", "[", "{", "}", "|", ">", "&", "*", "!", "%", "@", "`", "---", "...", "é", "日", "\u00a0", "true",
        "0x1f", "1e3", "~", "<<", "=", "1", "2001-12-14", "1:20", "null", "abcdefghijklmnopqrstuvwxyz",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789",
    };
    // Starts with block_pieces in the same order, so an index below block_pieces.size() picks a
    // block piece from either list.
    static const std::vector<std::string> pieces = [] {
      std::vector<std::string> all = block_pieces;
      for (const char* p :
           {"\t", "\r", "\u0085", "\ufeff", "\x01", "\x1f", "\x7f", "\xc2\x80", "\U0001F600", "\ufffe"}) {
        all.push_back(p);
      }
      all.push_back(std::string("\0", 1));
      return all;
    }();
    const int last = static_cast<int>(Pick(0, 1) ? block_pieces.size() : pieces.size()) - 1;
    std::string s;
    // One string in five may reach 60 pieces, enough to fold at the wider widths; the others have
    // at most 8. Zero pieces gives the empty string.
    int n = Pick(0, 4) == 0 ? Pick(0, 60) : Pick(0, 8);
    for (int i = 0; i < n; i++) s += pieces[static_cast<size_t>(Pick(0, last))];
    // Now and then a byte that is not UTF-8.
    if (Pick(0, 15) == 0) {
      // The position counts bytes and may equal s.size(), which appends; it can also fall inside a
      // multi-byte character.
      s.insert(static_cast<size_t>(Pick(0, static_cast<int>(s.size()))), Pick(0, 1) ? "\xff" : "\xc3");
    }
    return s;
  }

  json Value(int depth) {
    // Beyond depth 3 only scalars are drawn, which ends the recursion. Kinds 7 and 8 both fall to
    // the default case, making mappings twice as likely as sequences.
    int kind = Pick(0, depth > 3 ? 5 : 8);
    switch (kind) {
      case 0:
        return nullptr;
      case 1:
        return Pick(0, 1) == 1;
      case 2:
        return Pick(-1000, 1000);
      case 3: {
        // The reference writes 3.0 and -0.0 as 3 and 0, while 1e21 is too large for 64 bits and
        // takes the 'g' form. Infinity makes the whole document fail, which exercises the
        // comparison of errors.
        static const double floats[] = {0.5, -2.25, 1e21, 1e-7, 3.0, 123456789.125, -0.0, 6.902794097740845e17,
                                        std::numeric_limits<double>::infinity()};
        return floats[Pick(0, 8)];
      }
      case 4:
      case 5:
        return String();
      case 6: {
        json a = json::array();
        for (int i = Pick(0, 4); i > 0; i--) a.push_back(Value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        // A repeated key replaces the earlier value. The right side of the assignment is evaluated
        // first, so the value is drawn before its key.
        for (int i = Pick(0, 5); i > 0; i--) o[String()] = Value(depth + 1);
        return o;
      }
    }
  }

  WriteOptions Options() {
    static const int widths[] = {80, 80, 20, 10, 5, 3, 0, -1, 40};
    // The bound 8 is the last index of widths and must change with the table.
    return {.sort_keys = Pick(0, 3) != 0, .width = widths[Pick(0, 8)]};
  }

  // Both ends are inclusive, so callers pass a last index, not a size; lo must not exceed hi.
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  // Shared by String, Value and Options: adding or removing one draw changes the cases that
  // follow.
  std::mt19937 rng_;
};

TEST(WriterDifferentialTest, RandomValues) {
  RandomValues r(20261219);
  int failures = 0;
  // Stops after about ten mismatches, since EXPECT_TRUE does not end the test and one fault could
  // otherwise print thousands of values.
  for (int i = 0; i < 20000 && failures < 10; i++) {
    json v = r.Value(0);
    WriteOptions o = r.Options();
    auto same = SameAsReference(v, o);
    if (!same) failures++;
    EXPECT_TRUE(same) << "case " << i;
    // A quarter of the values also go through the ordered_json overloads, under the same options.
    if (i % 4 == 0) {
      auto same_ordered = SameAsReference(ordered_json(v), o);
      if (!same_ordered) failures++;
      EXPECT_TRUE(same_ordered) << "case " << i << " (ordered)";
    }
  }
}

}  // namespace
}  // namespace qo::yaml
