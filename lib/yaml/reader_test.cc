/*
 * Feeds YAML text to the reader and compares what comes out with exact expected text: compact JSON
 * dumps, full error messages, or node fields and marks. Tables of cases drive one test body for
 * conversions that succeed and another for those that fail; the failing body also takes the longer
 * route, building node trees first and converting them, and expects the same message. The
 * remaining tests cover streams of several documents, UTF-16 input, size and depth limits, damaged
 * input, and the positions and comments kept on nodes. No state is shared between tests.
 */
#include "lib/yaml/reader.h"
#include "lib/gofmt/quote.h"
#include "testing/param_name.h"

#include <gtest/gtest.h>

#include <string>

namespace qo::yaml {
namespace {

using nlohmann::json;

// `s` in UTF-16 with a byte order mark.
std::string Utf16(std::string_view s, bool big_endian = false) {
  // Each code unit is appended as two bytes, low byte first unless `big_endian` is set. The mark
  // goes through the same path, so it comes out as FF FE or FE FF and tells the reader the order.
  std::string out;
  auto put = [&](char32_t u) {
    // Only the low 16 bits of `u` survive here, so a rune above 0xFFFF must be split before it
    // reaches `put`.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  put(0xFEFF);
  while (!s.empty()) {
    const gofmt::DecodedRune r = gofmt::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.width));
    // Runes from 0x10000 up take a surrogate pair: ten high bits in the first unit, ten low bits
    // in the second. For U+1F600 the remainder is 0xF600, which gives 0xD83D (0xD800 + 0x3D) and
    // 0xDE00 (0xDC00 + 0x200).
    if (r.rune >= 0x10000) {
      put(0xD800 + ((r.rune - 0x10000) >> 10));
      put(0xDC00 + ((r.rune - 0x10000) & 0x3FF));
    } else {
      put(r.rune);
    }
  }
  return out;
}

// nlohmann::json keeps object keys sorted by their bytes, so `json` must list keys in that order
// and not in the order of the YAML text.
struct ConvertCase {
  std::string yaml;
  std::string json;  // compact, as nlohmann prints it (floats keep ".0")
};

class YAMLToJSONTest : public testing::TestWithParam<ConvertCase> {};

// The assertion has to come before `got->dump()`, as a failed result holds no value. The streamed
// text is evaluated only when the assertion fails, which is why `got.error()` may stand there.
TEST_P(YAMLToJSONTest, Converts) {
  const ConvertCase& c = GetParam();
  auto got = YAMLToJSON(c.yaml);
  ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Message();
  EXPECT_EQ(got->dump(), c.json) << c.yaml;
}

// The numeric rows sit on the borders between types. 017 is octal, 1*8+7 = 15, but 08 has no octal
// reading and becomes the float 8.0. 9223372036854775808 (2^63) fits only an unsigned 64-bit
// integer, and 18446744073709551616 (2^64) fits none, so it turns into a float. 1e400 overflows a
// double and stays a string, while 1e-400 underflows to 0.0. The last argument builds test names,
// because gtest takes only letters, digits and underscores there and the raw YAML would be
// refused.
INSTANTIATE_TEST_SUITE_P(
    PlainScalars, YAMLToJSONTest,
    testing::Values(
        // YAML 1.1 booleans and nulls, in their case forms
        ConvertCase{"[yes, Yes, YES, y, Y, true, True, TRUE, on, On, ON]",
                    "[true,true,true,true,true,true,true,true,true,true,true]"},
        ConvertCase{"[no, NO, n, N, false, FALSE, off, Off, OFF]", "[false,false,false,false,false,false,false,false,false]"},
        ConvertCase{"[yEs, tRUE, oN, nO]", R"(["yEs","tRUE","oN","nO"])"},
        ConvertCase{"a:\nb: ~\nc: null\nd: Null\ne: NULL\nf: nULL", R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":"nULL"})"},
        // integers: prefixes, leading-zero octal, underscores, signs, range
        ConvertCase{"[0x1f, 0X1F, 0o17, 017, 0b101, -0x10, +5, 1_000, 0, -0]", "[31,31,15,15,5,-16,5,1000,0,0]"},
        ConvertCase{"[9223372036854775807, -9223372036854775808]", "[9223372036854775807,-9223372036854775808]"},
        ConvertCase{"[9223372036854775808, 18446744073709551615]", "[9223372036854775808,18446744073709551615]"},
        ConvertCase{"[18446744073709551616, 08, 0x, 0b2, 1__2]", R"([1.8446744073709552e+19,8.0,"0x","0b2",12])"},
        // floats
        ConvertCase{"[1.5, 1e3, 1E+3, .5, -.5, +1.5, 1., 6.02e23, 1_0.5, 1e-400]",
                    "[1.5,1000.0,1000.0,0.5,-0.5,1.5,1.0,6.02e+23,10.5,0.0]"},
        ConvertCase{"[1e400, .e5, 1.2.3, 1e, 0x1p3, '1.5', \"7\"]",
                    R"(["1e400",".e5","1.2.3","1e","0x1p3","1.5","7"])"},
        // things that only look special
        ConvertCase{"[2001-12-14, 2001-12-14T21:59:43Z, 1:20, <<, -, ., +, 'on']",
                    R"(["2001-12-14","2001-12-14T21:59:43Z","1:20","<<","-",".","+","on"])"},
        ConvertCase{"name: héllo ✓ 日本\n", R"({"name":"héllo ✓ 日本"})"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.yaml); });

// Several rows depend on order. `true: b` and `y: e` both become the key "true", so the later
// value e remains. A merge acts where it stands: `<<: *b` then `q: 3` leaves 3, but `k: 0` then
// `<<: *a` leaves the merged 1. Inside a merge sequence it is the other way round, and `[*a, *b]`
// keeps k from *a. An alias takes the latest definition of its anchor before it, so a redefined x
// gives [2]. `/w==` decodes to the single byte 0xFF, which is not UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Structure, YAMLToJSONTest,
    testing::Values(
        ConvertCase{"", "null"}, ConvertCase{"# only a comment\n", "null"}, ConvertCase{"---\n", "null"},
        ConvertCase{"a: 1\n---\nb: 2\n", R"({"a":1})"},  // first document only
        ConvertCase{"a: 1\na: 2\n", R"({"a":2})"},       // later duplicate wins
        ConvertCase{"[1, 'two', {a: b}, [], {}]", R"([1,"two",{"a":"b"},[],{}])"},
        ConvertCase{"a: |\n  x\n  y\nb: >\n  folded\n  text\nc: |-\n  z\n", R"({"a":"x\ny\n","b":"folded text\n","c":"z"})"},
        // keys become strings
        ConvertCase{"1: a\ntrue: b\n1.5: c\n0.1: d\ny: e\n.inf: f\n-.inf: g\n0x10: h\n\"q\": i\n",
                    R"({"-.inf":"g",".inf":"f","0.1":"d","1":"a","1.5":"c","16":"h","q":"i","true":"e"})"},
        ConvertCase{"3.14159265358979: x", R"({"3.1415927":"x"})"},  // keys keep float32 precision
        // explicit tags
        ConvertCase{"[!!str 123, !!str true, !!int '7', !!float 1, !!bool yes, !!null '', !custom 5, ! 5]",
                    R"(["123","true",7,1.0,true,null,"5","5"])"},
        ConvertCase{"a: !!binary aGVsbG8=\nb: !!binary |\n  aGVs\n  bG8=\n", R"({"a":"hello","b":"hello"})"},
        ConvertCase{"a: !!binary /w==", R"({"a":"�"})"},  // invalid UTF-8 replaced
        ConvertCase{"a: !!timestamp 2001-12-14", R"({"a":"2001-12-14"})"},
        // anchors and aliases
        ConvertCase{"a: &x 1\nb: *x\nc: &l [1, *x]\nd: *l\n", R"({"a":1,"b":1,"c":[1,1],"d":[1,1]})"},
        ConvertCase{"&k key: v\n*k : w\n", R"({"key":"w"})"},
        ConvertCase{"a: &x [1]\nb: &x [2]\nc: *x\n", R"({"a":[1],"b":[2],"c":[2]})"},  // redefined anchor
        // merge keys
        ConvertCase{"base: &b {p: 1, q: 2}\nd:\n  <<: *b\n  q: 3\n", R"({"base":{"p":1,"q":2},"d":{"p":1,"q":3}})"},
        ConvertCase{"a: &a {k: 1}\nb: &b {k: 2, m: 2}\nc:\n  <<: [*a, *b]\n",
                    R"({"a":{"k":1},"b":{"k":2,"m":2},"c":{"k":1,"m":2}})"},
        ConvertCase{"c:\n  <<: {k: 1, m: {z: 0}}\n  j: 2\n", R"({"c":{"j":2,"k":1,"m":{"z":0}}})"},
        ConvertCase{"c:\n  <<: [{k: 1}, {k: 2, q: 3}]\n", R"({"c":{"k":1,"q":3}})"},
        ConvertCase{"a: &a {k: 1}\nc:\n  k: 0\n  <<: *a\n", R"({"a":{"k":1},"c":{"k":1}})"},  // in order
        ConvertCase{"\"<<\": 1\n'<<': 2\n", R"({"<<":2})"},  // quoted: an ordinary key
        ConvertCase{"a: !!merge <<\n", R"({"a":"<<"})"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.yaml); });

// The second `---` directly after the first makes an empty document, which counts as null, whereas
// `...` followed by `---` adds none; hence four values. This test can share its suite name with
// the parameterized fixture because gtest puts the instantiation name in front of those suites.
TEST(YAMLToJSONTest, StreamGivesEveryDocument) {
  auto docs = YAMLStreamToJSON("a: 1\n---\n---\nb: [x]\n...\n---\n- 2\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_EQ((*docs)[0].dump(), R"({"a":1})");
  EXPECT_TRUE((*docs)[1].is_null());
  EXPECT_EQ((*docs)[2].dump(), R"({"b":["x"]})");
  EXPECT_EQ((*docs)[3].dump(), "[2]");
  // Anchors do not carry over from one document to the next.
  auto err = YAMLStreamToJSON("a: &x 1\n---\nb: *x\n");
  // The first document is valid, yet the call as a whole fails: one bad document means no values
  // are returned.
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "yaml: unknown anchor 'x' referenced");
}

// Values printed by yaml.v2 for the same text (testdata/reader_go.go).
TEST(YAMLToJSONTest, ReadsUtf16WithAByteOrderMark) {
  // The same text is tried in both byte orders. It holds a one-byte, a two-byte and a four-byte
  // UTF-8 character, the last of which travels as a surrogate pair.
  for (bool big_endian : {false, true}) {
    auto got = YAMLToJSON(Utf16("a: b\nc: [1, \u00e9, \U0001F600]\n", big_endian));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->dump(), R"({"a":"b","c":[1,"é","😀"]})");
  }
  // Node trees see the text as UTF-8: comments and positions too.
  auto docs = ParseStream(Utf16("# note\na: b # tail\n"));
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 1u);
  const Node& root = docs->front().root;
  // A mapping stores keys and values alternately in `children`, so one entry makes two nodes: the
  // key at 0, its value at 1. The comment above the entry belongs to the key.
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].head_comment, "# note");
  EXPECT_EQ(root.children[1].value, "b");
  EXPECT_EQ(root.children[1].line_comment, "# tail");
  // Lines and columns count from 0: `b` is on the second line, after the three characters `a: `.
  EXPECT_EQ(root.children[1].start.line, 1u);
  EXPECT_EQ(root.children[1].start.column, 3u);
}

TEST(YAMLToJSONTest, ForEachStopsOnTheCallbacksError) {
  int seen = 0;
  std::vector<size_t> lines;
  Status st = ForEachJSONDocument("a: 1\n---\nb: 2\n---\nc: 3\n", [&](json&&, const Mark& start) -> Status {
    // The line is recorded before the error is returned, so the document that stops the reading is
    // still in the list.
    lines.push_back(start.line);
    if (++seen == 2) return Fail("enough");
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "enough");
  EXPECT_EQ(lines, (std::vector<size_t>{0, 1}));
}

// `message` is the complete text, prefix and line number included, and is compared for equality.
struct ErrorCase {
  std::string yaml;
  std::string message;
};

class YAMLErrorTest : public testing::TestWithParam<ErrorCase> {};

// Conversion reads only the first document, so the fault of a case must lie there for both routes
// to meet it.
TEST_P(YAMLErrorTest, FailsWithPosition) {
  const ErrorCase& c = GetParam();
  auto got = YAMLToJSON(c.yaml);
  ASSERT_FALSE(got.has_value()) << c.yaml << " gave " << got->dump();
  EXPECT_EQ(got.error().Message(), c.message);
  EXPECT_TRUE(Is(got.error(), kSyntaxError));
  const Location* loc = As<Location>(got.error());
  // `loc` is dereferenced next, so a missing payload must end the test here.
  ASSERT_NE(loc, nullptr);
  EXPECT_NE(c.message.find(loc->problem), std::string::npos);
  // The same problem is reported when building node trees (for syntax) or
  // converting them (for meaning).
  auto docs = ParseStream(c.yaml);
  // This tells the two kinds of fault apart. Malformed text already fails in ParseStream; text
  // that is well formed but has no JSON meaning, such as an unknown anchor, yields a tree and
  // fails only in NodeToJSON.
  if (docs.has_value()) {
    ASSERT_FALSE(docs->empty());
    auto again = NodeToJSON(docs->front().root);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), c.message);
  } else {
    EXPECT_EQ(docs.error().Message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, YAMLErrorTest,
    testing::Values(
        ErrorCase{"a: 'unterminated", "yaml: found unexpected end of stream"},
        ErrorCase{"key: \"abc\n", "yaml: line 2: found unexpected end of stream"},
        ErrorCase{"a: b\n c: d", "yaml: line 2: mapping values are not allowed in this context"},
        ErrorCase{"a:\n  b: 1\n c: 2", "yaml: line 2: did not find expected key"},
        ErrorCase{"a:\n\t- b", "yaml: line 2: found character that cannot start any token"},
        ErrorCase{"- a\nb: c", "yaml: line 1: did not find expected '-' indicator"},
        ErrorCase{"x: 1\ny: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
        ErrorCase{"a: \xff", "yaml: invalid leading UTF-8 octet"},
        ErrorCase{"a: b\n\n\nc: @x", "yaml: line 4: found character that cannot start any token"},
        ErrorCase{"a: b\r\n\r\nc: @", "yaml: line 3: found character that cannot start any token"},
        ErrorCase{"a: |\n  x\n y: 1\n z", "yaml: line 2: did not find expected key"},
        ErrorCase{"x: \"\\q\"", "yaml: found unknown escape character"},
        ErrorCase{"a: [\n", "yaml: line 1: did not find expected node content"},
        ErrorCase{"{a: 1", "yaml: line 1: did not find expected ',' or '}'"},
        ErrorCase{"%TAG !x! tag:x\n%TAG !x! tag:y\n--- 1", "yaml: line 1: found duplicate %TAG directive"},
        ErrorCase{"%YAML 2.0\n--- 1", "yaml: found incompatible YAML document"},
        // UTF-16 with a byte order mark, read as UTF-8; bad UTF-16 fails.
        ErrorCase{Utf16("# note\na: b\n c: d"), "yaml: line 3: mapping values are not allowed in this context"},
        ErrorCase{std::string("\xff\xfe" "a\0:\0\0\xd8", 8), "yaml: incomplete UTF-16 surrogate pair"},
        ErrorCase{std::string("\xff\xfe" "a\0:\0 \0\0\xdc", 10), "yaml: unexpected low surrogate area"},
        ErrorCase{std::string("\xff\xfe" "a\0:\0 \0b", 9), "yaml: incomplete UTF-16 character"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.yaml); });

// These texts all parse, so the failure comes from the conversion. An anchor is known while its
// own value is still being read, so `&x [*x]` is reported as containing itself and not as unknown.
// `-.inf` is accepted as a key, where it becomes a string, and fails only when the alias uses it
// as a value.
INSTANTIATE_TEST_SUITE_P(
    Meaning, YAMLErrorTest,
    testing::Values(
        ErrorCase{"a: *nope", "yaml: unknown anchor 'nope' referenced"},
        ErrorCase{"a: &x [*x]", "yaml: anchor 'x' value contains itself"},
        ErrorCase{"<<: 1", "yaml: map merge requires map or sequence of maps as the value"},
        ErrorCase{"<<: [{a: 1}, 1]", "yaml: map merge requires map or sequence of maps as the value"},
        ErrorCase{"x: &s [1]\n<<: *s", "yaml: map merge requires map or sequence of maps as the value"},
        // Keys JSON cannot have: our own texts, with the line.
        ErrorCase{"[a]: 1", "yaml: line 1: invalid map key: a mapping key must be a scalar"},
        ErrorCase{"a: &m {b: 1}\n*m : 2", "yaml: line 2: invalid map key: a mapping key must be a scalar"},
        ErrorCase{"~: 1", "yaml: line 1: unsupported map key: null"},
        ErrorCase{"a: [.nan]", "json: unsupported value: NaN"},
        ErrorCase{"? &i -.inf\n: 1\nc: *i", "json: unsupported value: -Inf"},
        ErrorCase{"a: !!int abc", "yaml: cannot decode !!str `abc` as a !!int"},
        ErrorCase{"a: !!bool 1", "yaml: cannot decode !!int `1` as a !!bool"},
        ErrorCase{"a: !!binary '%%%'", "yaml: !!binary value contains invalid base64 data"}),
    [](const auto& info) { return testcase::ParamName(info.index, info.param.yaml); });

// Each level lists the one before it ten times: a0 holds 10 scalars, a1 100, and a9 would expand
// to 10^10 from a few hundred bytes of text. The limit has to stop this before the copies are made
// in memory.
TEST(YAMLRobustnessTest, AliasBombIsRefused) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The alias names the anchor of the previous line, since an anchor must be defined before it
    // is used.
    for (int k = 0; k < 10; k++) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  auto got = YAMLToJSON(bomb);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("document contains excessive aliasing"), std::string::npos)
      << got.error().Message();
  // Ordinary reuse of anchors is fine.
  std::string reuse = "base: &b {image: x, pull: Always}\n";
  // The other side of the limit: 2000 aliases, each copying a mapping of two entries, must still
  // be accepted.
  for (int i = 0; i < 2000; i++) reuse += "c" + std::to_string(i) + ": {<<: *b, idx: " + std::to_string(i) + "}\n";
  auto ok = YAMLToJSON(reuse);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ((*ok)["c1999"].dump(), R"({"idx":1999,"image":"x","pull":"Always"})");
}

// The limit is inclusive: 10000 nested sequences convert, and one more is refused by both entry
// points.
TEST(YAMLRobustnessTest, DeepNestingHasALimit) {
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto fine = YAMLToJSON(ok);
  ASSERT_TRUE(fine.has_value()) << fine.error().Message();

  std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // The braced list holds its own copies of the errors, so they outlive the temporary results they
  // were taken from.
  for (const auto& got : {YAMLToJSON(deep).error(), ParseStream(deep).error()}) {
    EXPECT_EQ(got.Message(), "yaml: exceeded max depth of 10000");
  }
  std::string block;
  // The loop runs from 0 to kMaxDepth inclusive, giving 10001 mappings, each indented one space
  // further than its parent. The indentation alone makes about 50 MB of text.
  for (size_t i = 0; i <= kMaxDepth; i++) block += std::string(i, ' ') + "k:\n";
  auto got = YAMLToJSON(block);
  ASSERT_FALSE(got.has_value());
  // Only the problem text is looked for, so a line number in the message does not matter.
  EXPECT_NE(got.error().Message().find("exceeded max depth of 10000"), std::string::npos);
}

// The scalar is 100 MiB long (100 << 20 bytes) and never closed, so the reader has to go through
// all of it before it can report the end of the stream.
TEST(YAMLRobustnessTest, HugeUnterminatedScalarFails) {
  std::string text = "a: \"" + std::string(100 << 20, 'x');
  auto got = YAMLToJSON(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "yaml: found unexpected end of stream");
}

// Results are thrown away on purpose; the test passes if the calls return. Running it under a
// sanitizer makes it stricter.
TEST(YAMLRobustnessTest, GarbageNeverCrashes) {
  // Every prefix of a manifest with odd constructs, and the bytes of it
  // shuffled around, must give a value or an error.
  const std::string base =
      "a: &x {b: [1, 'two', \"th\\u0072ee\"], c: |\n    text\n}\n<<: *x\nd: !!binary aGk=\n"
      "? [complex]\n: v\n- item\n\t\"unterminated";
  // `n` runs up to and including the full size, so both the empty text and the whole manifest are
  // tried.
  for (size_t n = 0; n <= base.size(); n++) {
    (void)YAMLToJSON(base.substr(0, n));
    (void)ParseStream(base.substr(0, n));
  }
  // A fixed seed makes each run use the same inputs, so a failure can be repeated. The unsigned
  // arithmetic wraps modulo 2^32, which is well defined.
  uint32_t seed = 1;
  for (int round = 0; round < 2000; round++) {
    std::string s = base;
    // Each round starts again from `base` and overwrites up to four bytes, fewer if an index
    // repeats.
    for (int k = 0; k < 4; k++) {
      seed = seed * 1103515245 + 12345;
      // The low bits of such a generator repeat with short periods, so index and byte are taken
      // from higher ones.
      size_t i = (seed >> 8) % s.size();
      seed = seed * 1103515245 + 12345;
      s[i] = static_cast<char>(seed >> 16);
    }
    auto docs = ParseStream(s);
    if (docs.has_value()) {
      // Trees are converted one by one here, while YAMLStreamToJSON below reads the text itself,
      // so both routes see the damaged input.
      for (const Document& d : *docs) (void)NodeToJSON(d.root);
    }
    (void)YAMLStreamToJSON(s);
  }
}

TEST(ParseStreamTest, NodesCarryPositions) {
  // "é" is two bytes: byte offsets and character columns differ after it.
  auto docs = ParseStream("é: [1, 'two']\nb: &anc x\nc: *anc\n---\n- |\n  lit\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  const Node& root = (*docs)[0].root;
  ASSERT_EQ(root.kind, NodeKind::kMapping);
  ASSERT_EQ(root.children.size(), 6u);
  const Node& seq = root.children[1];
  EXPECT_EQ(seq.kind, NodeKind::kSequence);
  EXPECT_TRUE(seq.flow);
  // A Mark is byte offset, line, column. `é: ` takes four bytes but three characters, so the
  // bracket is at offset 4 and column 3.
  EXPECT_EQ(seq.start, (Mark{4, 0, 3}));
  // The end is exclusive: the closing bracket is at offset 13, and the mark points just past it.
  EXPECT_EQ(seq.end, (Mark{14, 0, 13}));
  EXPECT_EQ(seq.children[1].style, ScalarStyle::kSingleQuoted);
  EXPECT_EQ(seq.children[1].start, (Mark{8, 0, 7}));
  const Node* b = root.Get("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->anchor, "anc");
  // The node starts at its `&`, not at the `x` after the anchor.
  EXPECT_EQ(b->start, (Mark{18, 1, 3}));
  const Node* c = root.Get("c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, NodeKind::kAlias);
  // An alias node keeps the anchor's name as its value; the target is put in only by the
  // conversion at the end of this test.
  EXPECT_EQ(c->value, "anc");
  EXPECT_EQ(root.Get("missing"), nullptr);
  EXPECT_FALSE((*docs)[0].explicit_start);
  EXPECT_TRUE((*docs)[1].explicit_start);
  EXPECT_EQ((*docs)[1].start.line, 3u);
  const Node& lit = (*docs)[1].root.children[0];
  EXPECT_EQ(lit.style, ScalarStyle::kLiteral);
  EXPECT_EQ(lit.value, "lit\n");
  EXPECT_EQ(lit.start.line, 4u);

  auto value = NodeToJSON(root);
  ASSERT_TRUE(value.has_value()) << value.error().Message();
  EXPECT_EQ(value->dump(), R"({"b":"x","c":"x","é":[1,"two"]})");
}

TEST(ParseStreamTest, Comments) {
  auto docs = ParseStream(
      "# file header\n"
      "# second line\n"
      "apiVersion: v1  # the version\n"
      "spec: # about spec\n"
      "  # replicas count\n"
      "  replicas: 3 # three\n"
      "  script: |\n"
      "    # not a comment\n"
      "  after: x\n"
      "  items:\n"
      "  # first item\n"
      "  - one  # inline\n"
      "  - 'two' #quoted\n"
      "  - three#no\n"
      "  flow: [a, b] # flow\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  const Node& root = (*docs)[0].root;
  // The comment at the top goes to the first key and not to the mapping that contains it.
  EXPECT_EQ(root.head_comment, "");
  EXPECT_EQ(root.children[0].head_comment, "# file header\n# second line");
  EXPECT_EQ(root.children[1].line_comment, "# the version");
  // The value of `spec` begins on a later line, so the comment on the key's own line stays with
  // the key.
  EXPECT_EQ(root.children[2].line_comment, "# about spec");
  const Node& spec = root.children[3];
  EXPECT_EQ(spec.children[0].head_comment, "# replicas count");
  EXPECT_EQ(spec.children[1].line_comment, "# three");
  EXPECT_EQ(spec.Get("script")->value, "# not a comment\n");
  EXPECT_EQ(spec.children[4].head_comment, "");  // "after": the line above is text of the block
  const Node* items = spec.Get("items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->children[0].head_comment, "# first item");
  EXPECT_EQ(items->children[0].line_comment, "# inline");
  // The comment is kept as written from `#` on, with no space added; the blanks in front of it are
  // dropped.
  EXPECT_EQ(items->children[1].line_comment, "#quoted");
  // A `#` starts a comment only after white space, so here it is part of the plain scalar.
  EXPECT_EQ(items->children[2].value, "three#no");
  EXPECT_EQ(items->children[2].line_comment, "");
  // The comment after the closing bracket belongs to the sequence as a whole.
  EXPECT_EQ(spec.Get("flow")->line_comment, "# flow");
}

// IsNull goes by the resolved meaning and not the spelling: an empty document, a plain `~` and any
// text tagged !!null count as null, while the quoted 'null' is a string.
TEST(ParseStreamTest, NullsAndEmptyDocuments) {
  auto docs = ParseStream("---\n---\na: ~\nb: !!null x\nc: 'null'\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_TRUE((*docs)[0].root.IsNull());
  const Node& m = (*docs)[1].root;
  EXPECT_TRUE(m.Get("a")->IsNull());
  EXPECT_TRUE(m.Get("b")->IsNull());
  EXPECT_FALSE(m.Get("c")->IsNull());
  EXPECT_FALSE(m.IsNull());
}

}  // namespace
}  // namespace qo::yaml
