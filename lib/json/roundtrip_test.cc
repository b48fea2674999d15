// Writer and parser must agree: whatever is written reads back the same.
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/parse.h"
#include "lib/json/utf8.h"
#include "lib/json/write.h"

namespace qo::json {
namespace {

// Random doubles over the whole range, including subnormals and both plain
// and exponent forms.
TEST(RoundTripTest, FloatsReadBackBitForBit) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 200000; ++i) {
    double d;
    if (i % 2 == 0) {
      uint64_t bits = rng();
      d = std::bit_cast<double>(bits);
      if (!std::isfinite(d)) continue;
    } else {
      // Magnitudes around the plain/exponent boundaries.
      std::uniform_real_distribution<double> exp(-8, 23);
      d = std::pow(10.0, exp(rng)) * ((rng() & 1) ? 1 : -1);
    }
    std::string text;
    ASSERT_TRUE(AppendFloat(text, d));
    auto back = Parse(text);
    ASSERT_TRUE(back) << text;
    double got = back->is_number_float() ? back->get<double>() : static_cast<double>(back->get<int64_t>());
    if (d == 0) {
      EXPECT_EQ(got, 0.0) << text;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(d)) << text;
    }
  }
}

Value RandomValue(std::mt19937_64& rng, int depth) {
  auto random_string = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 6) {
        case 0:
          s.push_back(static_cast<char>(rng() % 0x20));  // control
          break;
        case 1:
          s.push_back("\"\\<>&/"[rng() % 6]);
          break;
        case 2:
          AppendRune(s, static_cast<char32_t>(0x80 + rng() % 0x10FF80));  // any code point
          break;
        default:
          s.push_back(static_cast<char>('a' + rng() % 26));
      }
    }
    // Surrogates were replaced by AppendRune: the string is valid UTF-8.
    return s;
  };
  int kind = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
  switch (kind) {
    case 0:
      return nullptr;
    case 1:
      return (rng() & 1) == 1;
    case 2:
      return static_cast<int64_t>(rng());
    case 3:
      return std::ldexp(static_cast<double>(rng() % 1000000), static_cast<int>(rng() % 60) - 30);
    case 4:
    case 5:
      return random_string();
    case 6: {
      Value a = Value::array();
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) o[random_string()] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

// Equal, with whole floats allowed to come back as integers (Go prints 2.0
// as "2").
bool Same(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !Same(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(RoundTripTest, RandomTreesReadBackEqual) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Value v = RandomValue(rng, 0);
    for (const WriteOptions& opts : {WriteOptions{}, Indented(), WriteOptions{.escape_html = false}}) {
      std::string text;
      ASSERT_TRUE(AppendValue(text, v, opts));
      auto back = Parse(text);
      ASSERT_TRUE(back) << text << ": " << back.error().Message();
      ASSERT_TRUE(Same(v, *back)) << text;
      // Writing again gives the same text.
      std::string again;
      ASSERT_TRUE(AppendValue(again, *back, opts));
      EXPECT_EQ(again, text);
    }
  }
}

// A stream of many values, some larger than one read, decodes to the same
// values from a buffer and from a stream.
TEST(RoundTripTest, DecoderStreamsMatchBuffers) {
  std::mt19937_64 rng(3);
  std::vector<Value> values;
  std::string text;
  for (int i = 0; i < 400; ++i) {
    Value v = RandomValue(rng, 0);
    if (i % 50 == 0) v = Value{{"filler", std::string(70000 + i, 'f')}, {"v", v}};
    std::string one;
    ASSERT_TRUE(AppendValue(one, v, i % 3 == 0 ? Indented() : WriteOptions{}));
    text += one;
    text += (i % 2 == 0) ? "\n" : " \t";
    values.push_back(std::move(v));
  }
  std::istringstream in(text);
  Decoder from_stream(in);
  Decoder from_buffer(text);
  for (size_t i = 0; i < values.size(); ++i) {
    auto a = from_stream.Next();
    auto b = from_buffer.Next();
    ASSERT_TRUE(a && *a) << i;
    ASSERT_TRUE(b && *b) << i;
    EXPECT_TRUE(Same(values[i], **a)) << i;
    EXPECT_TRUE(Same(values[i], **b)) << i;
    EXPECT_EQ(from_stream.InputOffset(), from_buffer.InputOffset()) << i;
  }
  auto end = from_stream.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Arbitrary bytes never crash the parser, and whatever it accepts it can
// write and read again.
TEST(RoundTripTest, ArbitraryBytesAreHandled) {
  std::mt19937_64 rng(99);
  const std::string alphabet = "{}[]:,\"\\ntrufalse0123456789.eE+- \x01\xff\xc3\xa9u";
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    auto v = Parse(text);
    if (!v) {
      EXPECT_FALSE(v.error().Message().empty());
      continue;
    }
    std::string out;
    ASSERT_TRUE(AppendValue(out, *v)) << text;
    auto again = Parse(out);
    ASSERT_TRUE(again) << out;
    EXPECT_TRUE(Same(*v, *again)) << text;
  }
}

}  // namespace
}  // namespace qo::json
