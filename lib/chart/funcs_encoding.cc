// Encodings: base64, base32, JSON, YAML and TOML.
#include <fmt/format.h>

#include "lib/chart/funcs.h"
#include "lib/chart/toml.h"
#include "lib/json/base64.h"
#include "lib/json/parse.h"
#include "lib/json/write.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::chart::funcs {

namespace {

// Converts values to and from text encodings for templates. Encoders turn the argument into JSON
// or bytes and return a string, while decoders parse a string into nlohmann JSON or bytes and
// convert that back to a Value. Failure handling is the main difference between entries: several
// return the error text or an empty string as an ordinary result, so rendering goes on, while the
// must variants fail the call. The fromYaml and fromJson families share Unmarshalled, which shapes
// both results and errors.
std::string B32Enc(std::string_view in) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    uint64_t buf = 0;
    size_t n = std::min<size_t>(5, in.size() - i);
    // Packs five bytes into 40 bits, high byte first, with zeros standing in for bytes past the
    // end of the input, so the shifts below work the same for a short last group.
    for (size_t j = 0; j < 5; ++j) buf = (buf << 8) | (j < n ? static_cast<unsigned char>(in[i + j]) : 0);
    // Number of 5-bit characters needed for n bytes, rounded up: 1 byte gives 12/5 = 2, 3 bytes
    // give 28/5 = 5, and 5 bytes give 44/5 = 8. The other positions of the group become '='.
    size_t chars = (n * 8 + 4) / 5;
    for (size_t j = 0; j < 8; ++j) out += j < chars ? kAlpha[(buf >> (35 - 5 * j)) & 31] : '=';
    i += 5;
  }
  return out;
}

// Collects 5 bits per character and emits a byte whenever at least 8 are pending. "MY" is 12 then
// 24, so buf = 12*32 + 24 = 408 with 10 bits; 408 >> 2 = 102, the letter 'f', and the 2 bits left
// over are dropped.
Result<std::string> B32Dec(std::string_view in) {
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Line breaks are skipped, but i still counts them, so the offset in the error message refers
    // to the input as given.
    if (c == '\n' || c == '\r') continue;
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Fail(fmt::format("illegal base32 data at input byte {}", i));
    }
    // Old bits shift out at the top of the 64-bit buffer harmlessly, because only the lowest
    // `bits` bits are still unread.
    buf = (buf << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// Turns a parse result into the value a template sees, without ever failing the call. Errors come
// back inside the requested shape: a list holding just the message when want_array is set, else a
// map with the key "Error". json_input drops the prefixes that mention YAML conversion.
Value Unmarshalled(Result<nlohmann::json> j, bool want_array, bool json_input = false) {
  if (!j) {
    std::string msg = "error converting YAML to JSON: " + j.error().Message();
    if (json_input) msg = j.error().Message();
    if (want_array) return Value(ValueList{Str(msg)});
    return Value(ValueMap{{"Error", Str(msg)}});
  }
  // Has to run before JsonToValue, since it edits the JSON tree in place; fromToml converts
  // without this step.
  FloatNumbers(*j);
  if (want_array ? !j->is_array() : !j->is_object()) {
    // A null document is not a type mismatch: it gives an empty list or map. Returning here also
    // means that "number" is the only kind left for the last branch below.
    if (j->is_null()) return want_array ? Value(ValueList{}) : Value(ValueMap{});
    std::string_view kind = j->is_array() ? "array" : j->is_object() ? "object" : j->is_string() ? "string"
                            : j->is_boolean() ? "bool" : "number";
    std::string msg = fmt::format("json: cannot unmarshal {} into Go value of type {}", kind,
                                  want_array ? "[]interface {}" : "map[string]interface {}");
    if (!json_input) msg = "error unmarshaling JSON: while decoding JSON: " + msg;
    if (want_array) return Value(ValueList{Str(msg)});
    return Value(ValueMap{{"Error", Str(msg)}});
  }
  return JsonToValue(*j);
}

// nlohmann parses with exceptions off and reports failure as a discarded value. Only then is the
// text parsed again with json::Parse, to obtain its error message; the fixed text is used if that
// parser accepts the input.
Result<nlohmann::json> ParseJsonText(const std::string& s) {
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) {
    auto go = json::Parse(s);
    return Fail(go ? "invalid JSON input" : go.error().Message());
  }
  return j;
}


}  // namespace

void AddEncoding(FuncMap& f) {
  f["b64enc"] = StrFn1([](const std::string& s) {
    std::string o;
    json::AppendBase64(o, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return o;
  });
  f["b64dec"] = StrFn1([](const std::string& s) {
    auto r = json::DecodeBase64(s);
    // A decoding error becomes the function's result text, so the template keeps rendering; b32dec
    // does the same with its message.
    if (r.bad_at) return std::string("illegal base64 data at input byte ") + std::to_string(*r.bad_at);
    return std::string(r.bytes.begin(), r.bytes.end());
  });
  f["b32enc"] = StrFn1([](const std::string& s) { return B32Enc(s); });
  f["b32dec"] = StrFn1([](const std::string& s) {
    auto r = B32Dec(s);
    return r ? *r : r.error().Message();
  });
  f["toYaml"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto y = yaml::JSONToYAML(ValueToJson(a[0]));
    if (!y) return Str("");
    std::string s = *y;
    // Drops one final newline, so the text can be placed inline or piped to an indenting function
    // without leaving a blank line.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return Str(s);
  });
  f["toYamlPretty"] = f["toYaml"];
  f["fromYaml"] = Function::Typed({Param::kString}, false,
                                  [](Args a) -> Result<Value> { return Unmarshalled(yaml::YAMLToJSON(a[0].AsString()), false); });
  f["fromYamlArray"] = Function::Typed({Param::kString}, false,
                                       [](Args a) -> Result<Value> { return Unmarshalled(yaml::YAMLToJSON(a[0].AsString()), true); });
  // Builds the six JSON writers from three switches: HTML escaping, two-space indentation, and
  // whether a write error fails the call or gives an empty string. The inner lambda copies the
  // switches because it outlives this call.
  auto to_json = [](bool escape, bool pretty, bool must) {
    return Function::Fixed(1, [=](Args a) -> Result<Value> {
      json::WriteOptions o;
      o.escape_html = escape;
      if (pretty) o.indent = "  ";
      std::string out;
      auto st = json::AppendValue(out, ValueToJson(a[0]), o);
      if (!st) {
        if (must) return Fail(st.error());
        return Str("");
      }
      return Str(out);
    });
  };
  f["toJson"] = to_json(true, false, false);
  f["mustToJson"] = to_json(true, false, true);
  f["toPrettyJson"] = to_json(true, true, false);
  f["mustToPrettyJson"] = to_json(true, true, true);
  f["toRawJson"] = to_json(false, false, false);
  f["mustToRawJson"] = to_json(false, false, true);
  f["fromJson"] = Function::Typed({Param::kString}, false,
                                  [](Args a) -> Result<Value> { return Unmarshalled(ParseJsonText(a[0].AsString()), false, true); });
  // Unlike fromJson, a parse error fails the call, and the top-level value may be of any JSON
  // type.
  f["mustFromJson"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    auto j = QO_TRY(ParseJsonText(a[0].AsString()));
    FloatNumbers(j);
    return JsonToValue(j);
  });
  f["toToml"] = Function::Fixed(1, [](Args a) -> Result<Value> {
    auto t = EncodeToml(ValueToJson(a[0]));
    return Str(t ? *t : t.error().Message());
  });
  f["fromToml"] = Function::Typed({Param::kString}, false, [](Args a) -> Result<Value> {
    auto j = ParseToml(a[0].AsString());
    if (!j) return Value(ValueMap{{"Error", Str(j.error().Message())}});
    return JsonToValue(*j);
  });
  f["fromJsonArray"] = Function::Typed({Param::kString}, false,
                                       [](Args a) -> Result<Value> { return Unmarshalled(ParseJsonText(a[0].AsString()), true, true); });
}

}  // namespace qo::chart::funcs
