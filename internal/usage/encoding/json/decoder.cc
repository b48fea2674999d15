/*
 * Streams usage events out of a JSON array and writes events as JSON. NewMXPGVKEventDecoder
 * consumes the opening bracket, after which callers alternate More and Decode. Decode cuts the
 * text of one element out of the stream with ReadValue and parses it with DecodeEvent, so the
 * array is not loaded as a whole. More answers false for a failed read as well as for the end, so
 * Err has to be asked after the loop. MarshalEvent writes the same keys that DecodeEvent reads.
 */
#include "internal/usage/encoding/json/decoder.h"

#include <cctype>

#include <fmt/format.h>

#include "lib/json/parse.h"
#include "lib/json/write.h"

namespace qo::usage::encoding {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDelimiter(char c) {
  return IsSpace(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' || c == '"';
}

std::string JSONType(const json::OrderedValue& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error TypeError(const json::OrderedValue& v, std::string_view field, std::string_view type) {
  return New(fmt::format("json: cannot decode {} in field MXPGVKEvent.{} as {}", JSONType(v),
                         field, type));
}

// The member of `obj` for `key`: an exact match, else one equal without
// regard to case (the last such member wins, as later members overwrite).
const json::OrderedValue* Member(const json::OrderedValue& obj, std::string_view key) {
  const json::OrderedValue* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i) {
      // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
      // bytes, hence the casts.
      eq = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (eq) found = &it.value();
  }
  return found;
}

Status DecodeString(const json::OrderedValue* v, std::string& out, std::string_view field) {
  // An absent or null member leaves the field at its default and is no error.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, field, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status DecodeTime(const json::OrderedValue* v, gofmt::Time& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
  out = QO_TRY(gofmt::ParseRFC3339(v->get<std::string>()));
  return Ok();
}

}  // namespace

Result<model::MXPGVKEvent> DecodeEvent(std::string_view element) {
  json::OrderedValue v = QO_TRY(json::ParseOrdered(element));
  model::MXPGVKEvent e;
  // A null element yields an event with default fields.
  if (v.is_null()) return e;
  if (!v.is_object()) {
    return Fail(fmt::format("json: cannot decode {} as model.MXPGVKEvent", JSONType(v)));
  }
  QO_TRY(DecodeString(Member(v, "name"), e.Name, "name"));
  if (const auto* tags = Member(v, "tags"); tags != nullptr && !tags->is_null()) {
    if (!tags->is_object()) return Fail(TypeError(*tags, "tags", "model.MXPGVKEventTags"));
    QO_TRY(DecodeString(Member(*tags, "customresource_group"), e.Tags.Group, "tags.customresource_group"));
    QO_TRY(DecodeString(Member(*tags, "customresource_version"), e.Tags.Version, "tags.customresource_version"));
    QO_TRY(DecodeString(Member(*tags, "customresource_kind"), e.Tags.Kind, "tags.customresource_kind"));
    QO_TRY(DecodeString(Member(*tags, "morvane_account"), e.Tags.MorvaneAccount, "tags.morvane_account"));
    QO_TRY(DecodeString(Member(*tags, "mxp_id"), e.Tags.MXPID, "tags.mxp_id"));
  }
  QO_TRY(DecodeTime(Member(v, "timestamp"), e.Timestamp));
  QO_TRY(DecodeTime(Member(v, "timestamp_end"), e.TimestampEnd));
  if (const auto* value = Member(v, "value"); value != nullptr && !value->is_null()) {
    if (!value->is_number()) return Fail(TypeError(*value, "value", "float64"));
    e.Value = value->get<double>();
  }
  return e;
}

MXPGVKEventDecoder::MXPGVKEventDecoder(tar::Source& in) : in_(std::make_unique<tar::BufferedSource>(in, 4096)) {}

Status MXPGVKEventDecoder::SkipSpace() {
  while (true) {
    // Peek leaves the first non-space byte in the stream for the caller. The end of the stream
    // comes back as an error.
    std::string_view c = QO_TRY(in_->Peek(1));
    if (!IsSpace(c[0])) return Ok();
    (void)in_->ReadByte();
  }
}

// Copies the text of one value without checking its grammar; the parser does that later. Strings,
// objects and arrays end at their closing character, other literals before the next delimiter.
Status MXPGVKEventDecoder::ReadValue(std::string& out) {
  out.clear();
  auto next = [&]() -> Result<char> {
    auto c = in_->ReadByte();
    if (!c && tar::IsEOF(c.error())) return Fail("unexpected EOF");
    return c;
  };
  char first = QO_TRY(next());
  out.push_back(first);
  if (first == '"' || first == '{' || first == '[') {
    // Brackets count only outside strings. In {"a":"}"} the depth goes to 1 at the first brace,
    // the quoted brace is skipped, and the last one brings it back to 0.
    int depth = first == '"' ? 0 : 1;
    bool in_string = first == '"';
    while (in_string || depth > 0) {
      char c = QO_TRY(next());
      out.push_back(c);
      if (in_string) {
        if (c == '\\') {
          // The character after a backslash is taken unseen, so that an escaped quote doesn't end
          // the string.
          out.push_back(QO_TRY(next()));
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Both bracket kinds share one counter, so a mismatched pair such as [} passes here and is
        // left to the parser.
        --depth;
      }
    }
    return Ok();
  }
  // A literal runs to the next delimiter or the end of the stream.
  while (true) {
    auto c = in_->Peek(1);
    if (!c) {
      if (tar::IsEOF(c.error())) return Ok();
      return Fail(c.error());
    }
    // The delimiter stays unread, because Decode must still find the comma and More the closing
    // bracket.
    if (IsDelimiter((*c)[0])) return Ok();
    out.push_back((*c)[0]);
    (void)in_->ReadByte();
  }
}

bool MXPGVKEventDecoder::More() {
  if (read_err_) return false;
  auto s = SkipSpace();
  if (!s) {
    // The end of the stream isn't recorded, so Err stays Ok for it. Another error is kept and
    // makes later calls return false.
    if (!tar::IsEOF(s.error())) read_err_ = s.error();
    return false;
  }
  auto c = in_->Peek(1);
  if (!c) return false;
  // A comma counts as more: it stands before the next element and is consumed by Decode.
  return (*c)[0] != ']' && (*c)[0] != '}';
}

Status MXPGVKEventDecoder::Err() const {
  if (read_err_) return Fail(*read_err_);
  return Ok();
}

Result<model::MXPGVKEvent> MXPGVKEventDecoder::Decode() {
  auto decode = [&]() -> Result<model::MXPGVKEvent> {
    auto s = SkipSpace();
    if (!s) return Fail(tar::IsEOF(s.error()) ? New("EOF") : s.error());
    // Only elements after the first need a comma in front. For [1,2] the first call reads 1, and
    // the second takes the comma and then 2.
    if (decoded_any_) {
      char c = QO_TRY(in_->ReadByte());
      if (c != ',') return Fail("expected comma after array element");
      auto s2 = SkipSpace();
      // After a comma an element must follow, so the end of the stream is unexpected here, unlike
      // before the comma.
      if (!s2) return Fail(tar::IsEOF(s2.error()) ? New("unexpected EOF") : s2.error());
    }
    QO_TRY(ReadValue(element_));
    // Set before the element is parsed: its text has left the stream even if DecodeEvent rejects
    // it, so the next call must expect a comma.
    decoded_any_ = true;
    return DecodeEvent(element_);
  };
  auto e = decode();
  // Only the text is kept: a stream cut inside an element is a failure,
  // never mistaken for the end.
  if (!e) return Fail(fmt::format("error decoding next event: {}", e.error().Message()));
  return e;
}

Result<MXPGVKEventDecoder> NewMXPGVKEventDecoder(tar::Source& in) {
  MXPGVKEventDecoder dec(in);
  auto invalid = [](const Error& err) { return New(fmt::format("reader does not contain valid JSON: {}", err.Message())); };
  if (auto s = dec.SkipSpace(); !s) return Fail(invalid(s.error()));
  std::string_view c = QO_TRY(dec.in_->Peek(1));
  std::string token;
  switch (c[0]) {
    case '[':
      (void)dec.in_->ReadByte();
      // With the bracket consumed, the first Decode starts at the first element.
      return dec;
    case '{':
      // One brace is enough for the message, so the object's remaining text isn't read.
      token = "{";
      break;
    case ']':
    case '}':
    case ',':
    case ':':
      return Fail(invalid(New(fmt::format("invalid character '{}' looking for beginning of value", c[0]))));
    default: {
      std::string text;
      // Reads a string or bare literal in full, so that malformed text is reported as invalid JSON
      // and a valid value as a wrong type.
      if (auto s = dec.ReadValue(text); !s) return Fail(invalid(s.error()));
      auto v = json::ParseOrdered(text);
      if (!v) return Fail(invalid(v.error()));
      if (v->is_string()) {
        token = v->get<std::string>();
      } else if (v->is_boolean()) {
        token = fmt::format("%!s(bool={})", v->get<bool>());
      } else if (v->is_null()) {
        token = "%!s(<nil>)";
      } else {
        // Numbers are shown as written in the input: 1.50 stays 1.50.
        token = fmt::format("%!s(float64={})", text);
      }
    }
  }
  return Fail(fmt::format("reader does not contain JSON array. expected [, got {}", token));
}

Result<std::string> MarshalEvent(const model::MXPGVKEvent& e) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("name");
  w.String(e.Name);
  w.Key("tags");
  w.BeginObject();
  w.Key("customresource_group");
  w.String(e.Tags.Group);
  w.Key("customresource_version");
  w.String(e.Tags.Version);
  w.Key("customresource_kind");
  w.String(e.Tags.Kind);
  w.Key("morvane_account");
  w.String(e.Tags.MorvaneAccount);
  w.Key("mxp_id");
  w.String(e.Tags.MXPID);
  w.EndObject();
  w.Key("timestamp");
  w.String(gofmt::FormatRFC3339Nano(e.Timestamp));
  w.Key("timestamp_end");
  w.String(gofmt::FormatRFC3339Nano(e.TimestampEnd));
  w.Key("value");
  w.Float(e.Value);
  w.EndObject();
  QO_TRY(w.Finish());
  return out;
}

Status MXPGVKEventEncoder::Encode(const model::MXPGVKEvent& e) {
  // The event is marshalled before any output, so a failure there writes nothing.
  std::string body = QO_TRY(MarshalEvent(e));
  // The separator goes in front of each event, so no trailing comma has to be removed: the first
  // event follows a newline, later ones a comma and a newline.
  std::string chunk = wrote_ ? ",\n" : "\n";
  chunk += body;
  QO_TRY(out_.Write(chunk));
  // Set only after a successful write, so a failed first event doesn't make the next one start
  // with a comma.
  wrote_ = true;
  return Ok();
}

Status MXPGVKEventEncoder::Close() { return out_.Write("\n]\n"); }

}  // namespace qo::usage::encoding
