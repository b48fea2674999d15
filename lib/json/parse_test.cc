/*
 * Pins down the JSON reader by running small documents through Parse, ParseOrdered, Valid and
 * Decoder, then comparing the resulting values, error texts and byte offsets. The Parse tests
 * cover whole texts: syntax errors, numbers, strings, duplicate keys and nesting, including a
 * worker thread with a small stack. The Decoder tests call Next repeatedly on one object, since
 * each call resumes where the last one stopped, over both a buffer and a stream read in pieces.
 * Results are asserted before their value or error is read.
 */
#include "lib/json/parse.h"

#include <pthread.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qo::json {
namespace {

// The offset counts the offending byte itself: in "[1 2]" the '2' is the fourth byte, so 4. When
// the text ends too early it is the whole length, as 3 for "[1,".
struct SyntaxCase {
  std::string in;
  std::string message;
  int64_t offset;
};

TEST(ParseTest, SyntaxErrorsUseGoWording) {
  const std::vector<SyntaxCase> cases = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"{\"a\":1", "unexpected end of JSON input", 6},
      {"[1,", "unexpected end of JSON input", 3},
      {"\"abc", "unexpected end of JSON input", 4},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"{,}", "invalid character ',' looking for beginning of object key string", 2},
      {"{\"a\",}", "invalid character ',' after object key", 5},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair", 8},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string", 8},
      {"[1 2]", "invalid character '2' after array element", 4},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"-x", "invalid character 'x' in numeric literal", 2},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 3},
      {"1e+", "unexpected end of JSON input", 3},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"tru", "unexpected end of JSON input", 3},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 4},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 4},
      {"fals", "unexpected end of JSON input", 4},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 3},
      {std::string("\"\x01\""), "invalid character '\\x01' in string literal", 2},
      {"\"\\x\"", "invalid character 'x' in string escape code", 3},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape", 6},
      {"'a'", "invalid character '\\'' looking for beginning of value", 1},
      {"\xff", "invalid character 'ÿ' looking for beginning of value", 1},
      {"\x80", "invalid character '\\u0080' looking for beginning of value", 1},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    // ASSERT leaves the test here, so error() below is not asked of a successful result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.message) << c.in;
    EXPECT_TRUE(Is(r.error(), kSyntaxError)) << c.in;
    const auto* info = As<SyntaxErrorInfo>(r.error());
    ASSERT_NE(info, nullptr) << c.in;
    EXPECT_EQ(info->offset, c.offset) << c.in;
  }
}

TEST(ParseTest, NumbersKeepIntegersApart) {
  auto v = Parse(R"([0, -1, 9223372036854775807, -9223372036854775808, 9223372036854775808,
                     18446744073709551615, 1.0, 1e3, -0, -0.0, 1.5e-7, 1e-400])");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // success.
  ASSERT_TRUE(v) << v.error().Message();
  const auto& a = *v;
  // Non-negative integers are stored as signed too, so callers see one integer type.
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<int64_t>(), -1);
  EXPECT_EQ(a[2].get<int64_t>(), 9223372036854775807);
  EXPECT_EQ(a[3].get<int64_t>(), std::numeric_limits<int64_t>::min());
  // Beyond int64: float64, as Go's generic decoding does.
  EXPECT_TRUE(a[4].is_number_float());
  // The value is 2^63, which a double holds exactly, so comparing for equality is sound.
  EXPECT_EQ(a[4].get<double>(), 9223372036854775808.0);
  // This literal is the uint64 maximum; Parse still makes it a float, and only ParseKeepingUint64
  // keeps it as an integer.
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 1000.0);
  EXPECT_TRUE(a[8].is_number_integer());
  EXPECT_TRUE(a[9].is_number_float());
  // Comparing with 0.0 would not show the sign, because -0.0 equals 0.0. The integer literal -0
  // above has no sign to keep.
  EXPECT_TRUE(std::signbit(a[9].get<double>()));
  EXPECT_EQ(a[10].get<double>(), 1.5e-7);
  // Too small a number underflows to zero without an error, unlike one that is too large.
  EXPECT_EQ(a[11].get<double>(), 0.0);
}

TEST(ParseTest, NumberPastFloatRangeIsAnError) {
  auto r = Parse("[1e400]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot decode number 1e400 as float64");
  // A syntax error later in the text is reported first, as Go checks syntax first.
  r = Parse("[1e400, x]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid character 'x' looking for beginning of value");
}

TEST(ParseTest, StringsDecodeLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "Aé€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"é\"", "é"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Parse(in);
    ASSERT_TRUE(r) << in << ": " << r.error().Message();
    EXPECT_EQ(r->get<std::string>(), want) << in;
  }
}

TEST(ParseTest, DuplicateKeysLastWins) {
  auto v = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":3,"b":2})");
  auto o = ParseOrdered(R"({"z":1,"b":2,"z":3})");
  ASSERT_TRUE(o);
  // The repeated key keeps its first position and takes the last value, so z stays ahead of b.
  EXPECT_EQ(o->dump(), R"({"z":3,"b":2})");
}

TEST(ParseTest, OrderedKeepsDocumentOrderAndDedupesLargeObjects) {
  auto nested = ParseOrdered(R"({"z":{"b":1,"a":[{"y":1,"x":2}]},"a":0})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->dump(), R"({"z":{"b":1,"a":[{"y":1,"x":2}]},"a":0})");
  // Many keys, each twice: first position, last value.
  std::string text = "{";
  std::string want = "{";
  for (int round = 0; round < 2; ++round) {
    // Keys run downwards so that sorted output could not pass for document order. Key k99 first
    // gets 99, then 1099, and `want` records only the second.
    for (int i = 99; i >= 0; --i) {
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(round * 1000 + i) + ",";
      if (round == 1) want += "\"k" + std::to_string(i) + "\":" + std::to_string(1000 + i) + ",";
    }
  }
  // Overwrites the trailing comma with the closing brace.
  text.back() = '}';
  want.back() = '}';
  auto big = ParseOrdered(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->dump(), want);
}

TEST(ParseTest, DepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = Parse(nested(kMaxDepth));
  ASSERT_TRUE(ok) << ok.error().Message();
  auto bad = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "exceeded max depth");
  // Fails at the second byte, where a key must start, long before depth matters.
  auto objects = Parse(std::string(100000, '{'));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().Message(), "invalid character '{' looking for beginning of object key string");
  // The brackets are never closed, yet the depth error wins because the limit is hit before the
  // end of the text.
  auto arrays = Parse(std::string(100000, '['));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().Message(), "exceeded max depth");
}

// Worker threads may have small stacks: the deepest accepted document must
// parse and write in a fraction of the smallest common default (glibc gives
// 2 MiB when the stack limit is unlimited).
TEST(ParseTest, DeepestDocumentFitsSmallThreadStack) {
  struct Job {
    std::string text;
    bool parsed = false;
    bool ordered = false;
    bool written = false;
  } job;
  // Even levels open an object and odd ones an array, 5000 of each, so both kinds of nesting are
  // exercised.
  for (int i = 0; i < kMaxDepth; ++i) job.text += (i % 2 == 0) ? "{\"k\":" : "[";
  job.text += "1";
  // Closes from the innermost level outwards: level 9999 is odd, so the first closer is "]".
  for (int i = kMaxDepth - 1; i >= 0; --i) job.text += (i % 2 == 0) ? "}" : "]";
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so the
  // job travels through `arg`.
  auto run = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // The parsed tree is also destroyed on this small stack when the function returns, so its
    // teardown must fit as well.
    auto v = Parse(j->text);
    j->parsed = v.has_value();
    j->ordered = ParseOrdered(j->text).has_value();
    std::string compact;
    std::string indented;
    std::string again;
    // The && chain stops at the first failure, so `v` is dereferenced only if parsing succeeded.
    j->written = v && AppendValue(compact, *v) && AppendValue(indented, *v, Indented()) && compact == j->text;
    auto back = Parse(indented);
    // Indentation must add nothing but whitespace: parsing the indented text and writing it
    // compactly has to give the original back.
    j->written = j->written && back && AppendValue(again, *back) && again == j->text;
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // `job` lives in this frame and the worker writes to it, so the join must come before its flags
  // are read.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(job.parsed);
  EXPECT_TRUE(job.ordered);
  EXPECT_TRUE(job.written);
}

TEST(ParseTest, WhitespaceAndLiterals) {
  auto v = Parse(" \t\r\n{ \"a\" : [ true , false , null ] } \n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":[true,false,null]})");
  EXPECT_TRUE(Valid("{}"));
  EXPECT_FALSE(Valid("{} {}"));
}

TEST(DecoderTest, ReadsConcatenatedValuesFromBuffer) {
  // No separator is needed between values: the 3 ends where the quote of "x" begins.
  Decoder d("{\"a\":1}\n[2] 3\"x\"{}\n\n");
  std::vector<std::string> got;
  for (;;) {
    auto v = d.Next();
    ASSERT_TRUE(v) << v.error().Message();
    // A successful result holding no value marks the end of the input; a failed result is an
    // error.
    if (!*v) break;
    got.push_back((*v)->dump());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", "[2]", "3", R"("x")", "{}"}));
  // Trailing newlines do not count as another value.
  EXPECT_FALSE(d.More());
}

TEST(DecoderTest, ReadsStreamAcrossPieces) {
  // Values longer than one read.
  std::string text;
  std::string big(100000, 'y');
  for (int i = 0; i < 3; ++i) text += "{\"k\":\"" + big + "\",\"n\":" + std::to_string(123456789 + i) + "}\n";
  std::istringstream in(text);
  Decoder d(in);
  for (int i = 0; i < 3; ++i) {
    auto v = d.Next();
    ASSERT_TRUE(v && *v) << i;
    EXPECT_EQ((**v)["n"].get<int64_t>(), 123456789 + i);
    EXPECT_EQ((**v)["k"].get_ref<const std::string&>().size(), big.size());
  }
  auto end = d.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(DecoderTest, NumberCutByTheFirstReadIsReadWhole) {
  // The first read takes 64 KiB: the number straddles it at some padding.
  for (size_t pad = 65530; pad <= 65536; ++pad) {
    std::istringstream in(std::string(pad, ' ') + "123456789 true");
    Decoder d(in);
    auto v = d.Next();
    ASSERT_TRUE(v && *v) << pad;
    EXPECT_EQ((*v)->get<int64_t>(), 123456789) << pad;
    auto t = d.Next();
    ASSERT_TRUE(t && *t) << pad;
    EXPECT_EQ(**t, true);
    // Nine digits, a space and the four letters of "true" make 14 bytes past the padding.
    EXPECT_EQ(d.InputOffset(), static_cast<int64_t>(pad + 14));
  }
}

TEST(DecoderTest, ErrorsCarryStreamOffsets) {
  std::istringstream in("{\"a\":1}\n{\"b\" 2}");
  Decoder d(in);
  ASSERT_TRUE(d.Next());
  auto bad = d.Next();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character '2' after object key");
  // Counted from the start of the stream: 8 bytes for the first line, then 6 up to and including
  // the '2'.
  EXPECT_EQ(As<SyntaxErrorInfo>(bad.error())->offset, 14);

  Decoder cut("[1,2");
  auto r = cut.Next();
  ASSERT_FALSE(r);
  // Parse words a text cut short as "unexpected end of JSON input"; the decoder has its own
  // wording.
  EXPECT_EQ(r.error().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace qo::json
