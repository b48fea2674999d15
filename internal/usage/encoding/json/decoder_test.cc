/*
 * Checks the event decoder and encoder against literal JSON text. The stream cases pass each input
 * through DecodeAll twice, once whole and once in pieces of three bytes, so a result cannot depend
 * on where reads split the text. Names and failure texts share one list, which lets a case expect
 * good elements followed by an error. The other tests check the field mapping of DecodeEvent and
 * the encoder's exact output.
 */
#include "internal/usage/encoding/json/decoder.h"

#include <gtest/gtest.h>

namespace qo::usage::encoding {
namespace {

// Decodes everything; the result lists event names (or "error: ...").
std::vector<std::string> DecodeAll(std::string_view text, size_t chunk = 1 << 20) {
  // A source that hands out small pieces, so that elements straddle reads.
  struct Chunked : tar::Source {
    std::string_view data;
    size_t chunk;
    Result<size_t> Read(std::span<char> buf) override {
      // The smallest of the three limits wins. With a chunk of 3, a larger buffer and 7 bytes
      // left, the reads give 3, 3, 1 and then 0, which marks the end of the stream.
      size_t n = std::min({buf.size(), chunk, data.size()});
      std::copy_n(data.data(), n, buf.data());
      data.remove_prefix(n);
      return n;
    }
  } src;
  src.data = text;
  src.chunk = chunk;
  std::vector<std::string> out;
  auto dec = NewMXPGVKEventDecoder(src);
  if (!dec) return {"error: " + dec.error().Message()};
  while (dec->More()) {
    auto e = dec->Decode();
    // Names decoded before the failure stay in the list, so the text cut inside its second element
    // gives "a" and then the error.
    if (!e) {
      out.push_back("error: " + e.error().Message());
      return out;
    }
    out.push_back(e->Name);
  }
  // More is false both at the end and after a read failure; only Err tells the two apart.
  if (auto s = dec->Err(); !s) out.push_back("error: " + s.error().Message());
  return out;
}

using V = std::vector<std::string>;

TEST(MXPGVKEventDecoderTest, Streams) {
  struct Case {
    std::string label, text;
    V want;
  } cases[] = {
      {"empty array", " [ ] ", {}},
      {"two events", R"([{"name":"a"}, {"NAME":"b","extra":[1,{"x":"]"}]}])", {"a", "b"}},
      {"missing closing bracket", R"([{"name":"a"})", {"a"}},
      {"object", "{}", {"error: reader does not contain JSON array. expected [, got {"}},
      {"blanks only", "  \n", {"error: reader does not contain valid JSON: EOF"}},
      {"string token", R"("x")", {"error: reader does not contain JSON array. expected [, got x"}},
      {"not json", "xyz", {"error: reader does not contain valid JSON: invalid character 'x' looking for beginning of value"}},
      {"value is a string",
       R"([{"name":"a","value":"3"}])",
       {"error: error decoding next event: json: cannot decode string in field MXPGVKEvent.value as float64"}},
      {"cut inside an element", R"([{"name":"a"},{"name":)", {"a", "error: error decoding next event: unexpected EOF"}},
      {"missing comma", R"([{"name":"a"} {"name":"b"}])", {"a", "error: error decoding next event: expected comma after array element"}},
      {"bad time", R"([{"timestamp":5}])", {"error: error decoding next event: Time.UnmarshalJSON: input is not a JSON string"}},
      {"null element and null time", R"([null,{"name":"n","timestamp":null}])", {"", "n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeAll(c.text), c.want);
    // Pieces of three split tokens: [{"name":"a"} arrives as [{" then nam then e": and so on, so
    // keys and strings must be joined across reads.
    EXPECT_EQ(DecodeAll(c.text, 3), c.want);
  }
}

TEST(MXPGVKEventDecoderTest, DecodesEveryField) {
  auto e = DecodeEvent(R"({"Name":"kube_managedresource_uid","tags":{"customresource_group":"g","CUSTOMRESOURCE_VERSION":"v1",
    "customresource_kind":"K","morvane_account":"acc","mxp_id":"m"},"timestamp":"2024-01-01T00:00:00Z",
    "timestamp_end":"2024-01-01T01:00:00.5+01:00","value":2.5})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Name, "kube_managedresource_uid");
  EXPECT_EQ(e->Tags, (model::MXPGVKEventTags{"g", "v1", "K", "acc", "m"}));
  // The offset survives decoding: the instant is 00:00:00.5 in UTC, yet it is formatted back with
  // +01:00.
  EXPECT_EQ(gofmt::FormatRFC3339Nano(e->TimestampEnd), "2024-01-01T01:00:00.5+01:00");
  EXPECT_EQ(e->Value, 2.5);
}

TEST(MXPGVKEventEncoderTest, WritesTheArrayByteForByte) {
  tar::StringSink sink;
  ASSERT_TRUE(sink.Write("["));
  MXPGVKEventEncoder enc(sink);
  model::MXPGVKEvent a;
  a.Name = "a<b>&";
  a.Timestamp = *gofmt::ParseRFC3339("2024-01-01T00:00:00Z");
  // The trailing zero is dropped on output, so .120 is expected as .12 below.
  a.TimestampEnd = *gofmt::ParseRFC3339("2024-01-01T00:00:00.120Z");
  a.Value = 7;
  model::MXPGVKEvent b;
  // Large enough to be written with an exponent, as 1e+21, where 7 stays a plain integer. The
  // unset times of this event come out as year 1.
  b.Value = 1e21;
  ASSERT_TRUE(enc.Encode(a));
  ASSERT_TRUE(enc.Encode(b));
  model::MXPGVKEvent nan;
  nan.Value = std::nan("");
  // The refused event must leave no bytes behind: the expected text has no comma or line break for
  // a third element.
  auto bad = enc.Encode(nan);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(enc.Close());
  EXPECT_EQ(sink.data(),
            "[\n"
            R"({"name":"a\u003cb\u003e\u0026","tags":{"customresource_group":"","customresource_version":"","customresource_kind":"","morvane_account":"","mxp_id":""},"timestamp":"2024-01-01T00:00:00Z","timestamp_end":"2024-01-01T00:00:00.12Z","value":7})"
            ",\n"
            R"({"name":"","tags":{"customresource_group":"","customresource_version":"","customresource_kind":"","morvane_account":"","mxp_id":""},"timestamp":"0001-01-01T00:00:00Z","timestamp_end":"0001-01-01T00:00:00Z","value":1e+21})"
            "\n]\n");
  // Without elements the line break before the closing bracket is still written, so the empty
  // array is spread over two lines.
  tar::StringSink empty;
  ASSERT_TRUE(empty.Write("["));
  MXPGVKEventEncoder none(empty);
  ASSERT_TRUE(none.Close());
  EXPECT_EQ(empty.data(), "[\n]\n");
}

}  // namespace
}  // namespace qo::usage::encoding
