/*
 * Pins the exact bytes produced by the JSON writing functions: quoted strings, floats, whole
 * trees, text written piece by piece, and streamed output. Low-level cases compare against literal
 * expected text, while the piecewise Writer is held to AppendValue and the streaming Encoder to
 * Marshal, so a failure in those references should be looked at first. Several tests start from a
 * non-empty output string, which shows that text is appended and that a failure restores what was
 * there. The tests share no state.
 */
#include "lib/json/write.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/matchers/matchers.h"

namespace qo::json {
namespace {

// The wanted text includes the surrounding quotes, and html is passed on as escape_html.
struct QuoteCase {
  std::string name;
  std::string in;
  bool html;
  std::string want;
};

TEST(AppendQuotedTest, EscapesLikeGo) {
  const std::vector<QuoteCase> cases = {
      {"plain", "hello", true, R"("hello")"},
      {"html", "<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"html off", "<a>&", false, R"("<a>&")"},
      {"named escapes", "\"\\\n\r\t", true, R"("\"\\\n\r\t")"},
      {"backspace and form feed", "\b\f", true, R"("\u0008\u000c")"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), true, R"("\u0000\u0001\u001f")"},
      {"delete and slash kept", "\x7f/", true, "\"\x7f/\""},
      {"line separators", "a\u2028b\u2029c", false, R"("a\u2028b\u2029c")"},
      {"multibyte kept", "é€😀", true, "\"é€😀\""},
      {"invalid byte", "a\xffz", true, R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", true, R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", true, R"("\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", true, R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The leading x must survive, since AppendQuoted adds to the string and does not replace it.
    std::string out = "x";
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, "x" + c.want) << c.name;
  }
}

// Long strings take a word-at-a-time path: every special byte must be found
// at every offset within a word.
TEST(AppendQuotedTest, FindsSpecialBytesAtEveryOffset) {
  // Each entry is the input, the HTML flag and the escaped form. Space and 0x7f are here because
  // they must pass unchanged: 0x1f is the last control byte that needs escaping, and space is its
  // direct neighbour.
  const std::vector<std::tuple<std::string, bool, std::string>> specials = {
      {"\"", true, "\\\""}, {"\\", true, "\\\\"}, {"\n", true, "\\n"},
      {std::string(1, '\0'), true, "\\u0000"}, {"\x1f", true, "\\u001f"}, {"<", true, "\\u003c"},
      {">", true, "\\u003e"}, {"&", true, "\\u0026"}, {"<", false, "<"}, {"\xff", true, "\\ufffd"},
      {"é", true, "é"}, {"\u2028", true, "\\u2028"}, {" ", true, " "}, {"\x7f", true, "\x7f"},
  };
  for (const auto& [special, html, escaped] : specials) {
    // Offsets 0 to 18 cover each position of an eight-byte word at least twice. The letters before
    // and after add up to 20, so text follows the special byte even at the last offset.
    for (size_t before = 0; before < 19; ++before) {
      std::string in = std::string(before, 'a') + special + std::string(20 - before, 'b');
      std::string want = "\"" + std::string(before, 'a') + escaped + std::string(20 - before, 'b') + "\"";
      std::string out;
      AppendQuoted(out, in, html);
      EXPECT_EQ(out, want) << "offset " << before << " of " << escaped;
    }
  }
}

TEST(AppendFloatTest, FormatsLikeGo) {
  // The pairs around the limits matter most: 1e20 is plain and 1e21 has an exponent, 0.000001 is
  // plain and 1e-7 has one. Negative zero keeps its sign, and 5e-324 and 1.7976931348623157e308
  // are the smallest and largest positive doubles.
  const std::vector<std::pair<double, std::string>> cases = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1.23e-10, "1.23e-10"},
      {100.0, "100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.75, "-2.75"},
      {1e100, "1e+100"},
      {123456789.0, "123456789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Large plain numbers carry the shortest digits padded with zeros,
      // not the digits of the exact binary value.
      {1.2345678901234567e20, "123456789012345670000"},
      {123456789012345678.0, "123456789012345680"},
      {9.999999999999999e20, "999999999999999900000"},
      {1.7e19, "17000000000000000000"},
      {2.5e-6, "0.0000025"},
      {-123.456, "-123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, in)) << want;
    EXPECT_EQ(out, want);
  }
}

// Widened to double, 0.1f is 0.10000000149011612; with bits set to 32 the digits must be the
// shortest that identify the float, which gives 0.1. The second value is the largest float and
// lies above 1e21, hence the exponent.
TEST(AppendFloatTest, Float32UsesItsOwnDigits) {
  std::string out;
  ASSERT_TRUE(AppendFloat(out, static_cast<double>(0.1f), 32));
  EXPECT_EQ(out, "0.1");
  out.clear();
  ASSERT_TRUE(AppendFloat(out, static_cast<double>(3.4028235e38f), 32));
  EXPECT_EQ(out, "3.4028235e+38");
}

// The first two numbers each fit only one of the 64-bit integer types, so passing either through
// the other type or through a double would change its digits. Integer 100 and float 100.0 must
// print alike.
TEST(MarshalTest, Numbers) {
  Value v = Value::array({Value(std::numeric_limits<uint64_t>::max()),
                          Value(std::numeric_limits<int64_t>::min()), Value(100), Value(100.0),
                          Value(-0.0), Value(1e21), Value(1e-7)});
  EXPECT_THAT(Marshal(v), IsOkAndHolds("[18446744073709551615,-9223372036854775808,100,100,-0,1e+21,1e-7]"));
}

TEST(MarshalTest, UnsupportedFloatsAreErrors) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [f, want] : cases) {
    // The inner list starts with a number, so it becomes an array and not a key and value pair.
    // This puts the bad float two levels deep.
    Value v = {{"a", 1}, {"b", {1, f}}};
    auto r = Marshal(v);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_TRUE(Is(r.error(), kUnsupportedValue));
  }
}

TEST(AppendValueTest, LeavesOutputAsItWasOnError) {
  std::string out = "prefix";
  // Key a sorts before b, so a writer that appended as it went would already have added text when
  // it met the NaN.
  Value v = {{"a", "long text before the bad value"}, {"b", std::nan("")}};
  ASSERT_FALSE(AppendValue(out, v));
  EXPECT_EQ(out, "prefix");
}

// Sorting is by byte value: B is 0x42, a is 0x61, and é starts with 0xc3, so it comes last.
TEST(MarshalTest, MapKeysSortedOrderedKeysKept) {
  Value sorted = Value::parse(R"({"b":1,"a":{"z":true,"y":null},"B":2,"é":3})");
  EXPECT_THAT(Marshal(sorted), IsOkAndHolds(R"({"B":2,"a":{"y":null,"z":true},"b":1,"é":3})"));
  OrderedValue ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = "<x>";
  EXPECT_THAT(Marshal(ordered), IsOkAndHolds(R"({"zeta":1,"alpha":"\u003cx\u003e"})"));
}

TEST(MarshalTest, KeysAreEscaped) {
  Value v = {{"a<b", 1}, {std::string("\xff"), 2}};
  EXPECT_THAT(Marshal(v), IsOkAndHolds(R"({"a\u003cb":1,"\ufffd":2})"));
}

// Empty containers stay on one line even when nested, and the prefix appears on each line but the
// first.
TEST(MarshalIndentTest, MatchesGo) {
  Value v = Value::parse(R"({"a":[1,{"b":[]},{}],"c":"d","e":{"f":null}})");
  EXPECT_THAT(MarshalIndent(v), IsOkAndHolds("{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"d\",\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}"));
  EXPECT_THAT(MarshalIndent(Value::parse("[1,2]"), ">", "\t"), IsOkAndHolds("[\n>\t1,\n>\t2\n>]"));
  EXPECT_THAT(MarshalIndent(Value::parse("\"x\"")), IsOkAndHolds("\"x\""));
  EXPECT_THAT(MarshalIndent(Value::object()), IsOkAndHolds("{}"));
}

TEST(WriterTest, PiecesMatchTheTreeWriter) {
  // The Writer emits keys in the order of the calls and the tree sorts them, so the calls below
  // must keep to a, c, e, h for the texts to agree.
  Value tree = Value::parse(R"({"a":[1,-2,{"b":[]},{}],"c":"<d>","e":{"f":null,"g":true},"h":1.5})");
  for (const WriteOptions& opts : {WriteOptions{}, Indented(), WriteOptions{.escape_html = false, .prefix = "#", .indent = " "}}) {
    std::string out = "keep";
    Writer w(out, opts);
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(1);
    w.Int(-2);
    // Raw is used inside an array and again after a key, so its nested lines must take their
    // indentation from the current depth.
    w.Raw(Value{{"b", Value::array()}});
    w.BeginObject();
    w.EndObject();
    w.EndArray();
    w.Key("c");
    w.String("<d>");
    w.Key("e");
    w.Raw(Value{{"f", nullptr}, {"g", true}});
    w.Key("h");
    w.Float(1.5);
    w.EndObject();
    // The output is compared only after Finish, which is the point where the text is complete or
    // cut back.
    ASSERT_TRUE(w.Finish());
    std::string want = "keep";
    ASSERT_TRUE(AppendValue(want, tree, opts));
    EXPECT_EQ(out, want);
  }
}

// Calls after the failure are still allowed; Finish reports the recorded error and removes the
// text written before it.
TEST(WriterTest, BadFloatRollsBack) {
  std::string out = "keep";
  Writer w(out);
  w.BeginArray();
  w.String("some text");
  w.Float(std::numeric_limits<double>::infinity());
  w.Int(1);
  w.EndArray();
  auto st = w.Finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(out, "keep");
}

TEST(MarshalTest, BinaryIsBase64) {
  // Inputs of one, two and three bytes cover both padding lengths and none. The bytes fb ff split
  // into 62, 63 and 60, which proves the standard alphabet with + and / is used.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{}, R"("")"}, {{'f'}, R"("Zg==")"}, {{'f', 'o'}, R"("Zm8=")"}, {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xfb, 0xff}, R"("+/8=")"}};
  for (const auto& [bytes, want] : cases) {
    EXPECT_THAT(Marshal(Value::binary(bytes)), IsOkAndHolds(want));
  }
}

// Option changes affect later Encode calls only, and each value ends with one newline.
TEST(EncoderTest, AppendsNewlineAndHonoursOptions) {
  std::string out;
  Encoder enc(out);
  ASSERT_TRUE(enc.Encode(Value{{"a", "<&>"}}));
  enc.SetEscapeHTML(false);
  ASSERT_TRUE(enc.Encode(Value{{"a", "<&>"}}));
  enc.SetIndent("", "  ");
  ASSERT_TRUE(enc.Encode(Value{{"a", 1}}));
  EXPECT_EQ(out, "{\"a\":\"\\u003c\\u0026\\u003e\"}\n{\"a\":\"<&>\"}\n{\n  \"a\": 1\n}\n");
}

TEST(EncoderTest, StreamsLargeValuesInPiecesAndWritesNothingOnBadValue) {
  Value big = Value::array();
  // Each item takes about 30 bytes, so the text is roughly 600 KB, well over the 64 KiB piece
  // size.
  for (int i = 0; i < 20000; ++i) big.push_back({{"name", "item-" + std::to_string(i)}, {"n", i}});
  std::vector<size_t> pieces;
  std::string joined;
  Encoder enc([&](std::string_view s) -> Status {
    pieces.push_back(s.size());
    joined.append(s);
    return Ok();
  });
  ASSERT_TRUE(enc.Encode(big));
  EXPECT_GT(pieces.size(), 2u);
  auto whole = Marshal(big);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(joined, *whole + "\n");

  // The infinity follows the NaN to check that the first bad value in order is the one reported.
  big.push_back(std::nan(""));
  big.push_back(std::numeric_limits<double>::infinity());
  pieces.clear();
  auto st = enc.Encode(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: NaN");
  // The sink was not called at all, although 20000 good items precede the bad one.
  EXPECT_TRUE(pieces.empty());
}

// The text would need several pieces, so a single call proves that writing ended at the first sink
// error.
TEST(EncoderTest, SinkErrorStopsWriting) {
  Value big = Value::array();
  for (int i = 0; i < 20000; ++i) big.push_back("some text to fill the buffer");
  int calls = 0;
  Encoder enc([&](std::string_view) -> Status {
    ++calls;
    return Fail("disk full");
  });
  auto st = enc.Encode(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qo::json
