/*
 * Turns a map of compact field texts into an OpenAPI object schema by recursive descent. Object
 * walks a map, Field tells nested maps from texts, Text splits a text into a type and its markers,
 * and Type builds the schema of the type, going back to Object or Text for a custom one. Errors
 * travel up as Results, and Field adds the dotted path. Each conversion has its own Converter,
 * which tracks the custom types being expanded.
 */
#include "lib/kro/simpleschema.h"

#include <cctype>
#include <set>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/gofmt/strconv.h"
#include "lib/gofmt/quote.h"
#include "lib/json/parse.h"

namespace qo::kro {

namespace {

using json::Value;

// Returns a view into the same text, so it lives only as long as that text. The casts are needed
// because std::isspace is undefined for negative values, which bytes of UTF-8 have where char is
// signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value is still text, with outer quotes and escapes already resolved but brackets kept. It is
// read by type only once the key is known.
struct Marker {
  std::string key;
  std::string value;
};

// Reads "key=value key2="quoted text" key3={...}".
Result<std::vector<Marker>> ParseMarkers(std::string_view text) {
  // Each turn skips blanks, reads a key up to "=" and then a value whose first character picks its
  // form. `minimum=1 enum="a,b"` gives {minimum, 1} and {enum, a,b}; an empty or blank text gives
  // no markers and no error.
  std::vector<Marker> out;
  size_t i = 0;
  // Reads text[i] unchecked, so i < text.size() has to be tested first.
  auto blank = [&] { return std::isspace(static_cast<unsigned char>(text[i])); };
  while (true) {
    while (i < text.size() && blank()) ++i;
    if (i == text.size()) return out;
    size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !blank()) ++i;
    std::string key(text.substr(key_start, i - key_start));
    // The key also ends at a blank, so "required =true" fails here as well.
    if (i == text.size() || text[i] != '=') {
      return Fail(fmt::format("invalid marker {}: expected key=value", gofmt::Quote(key)));
    }
    ++i;
    // Stays empty when "=" is followed by a blank or the end of the text.
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        // A backslash takes the next character as it stands, so \" gives a quote. A backslash at
        // the very end is kept, but the closing quote is then missing and the marker fails.
        if (c == '\\' && i < text.size()) {
          value += text[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return Fail(fmt::format("invalid marker {}: unterminated quoted value", gofmt::Quote(key)));
    } else if (i < text.size() && (text[i] == '{' || text[i] == '[')) {
      size_t start = i;
      int depth = 0;
      bool quoted = false;
      // Finds the bracket that closes the first one. Brackets inside JSON strings do not count, so
      // ["a]", "b"] is taken whole, blanks included.
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
          // Steps over the escaped character, so that \" does not end the string. If the text ends
          // on the backslash, i passes the end, but depth is then above 0 and the check below
          // returns before i is used again.
          if (c == '\\') ++i;
          else if (c == '"') quoted = false;
        } else if (c == '"') {
          quoted = true;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (--depth == 0) {
            // Moves past the closing bracket, so that the value includes it and the next marker
            // starts behind it.
            ++i;
            break;
          }
        }
      }
      if (depth != 0) return Fail(fmt::format("invalid marker {}: unbalanced brackets", gofmt::Quote(key)));
      value = std::string(text.substr(start, i - start));
    } else {
      size_t start = i;
      while (i < text.size() && !blank()) ++i;
      value = std::string(text.substr(start, i - start));
    }
    out.push_back({std::move(key), std::move(value)});
  }
}

Result<bool> Bool(const Marker& m) {
  if (m.value == "true") return true;
  if (m.value == "false") return false;
  return Fail(fmt::format("marker {}: {} is not true or false", m.key, gofmt::Quote(m.value)));
}

Result<int64_t> Int(const Marker& m) {
  auto n = gofmt::ParseInt(m.value);
  if (!n) return Fail(fmt::format("marker {}: {} is not an integer", m.key, gofmt::Quote(m.value)));
  return *n;
}

Result<Value> Number(const Marker& m) {
  // Tries an integer first, so that 10 stays an integer and only texts such as 10.5 become floats.
  // Infinity and NaN are refused because JSON cannot write them.
  if (auto n = gofmt::ParseInt(m.value)) return Value(*n);
  auto f = gofmt::ParseFloat(m.value);
  if (!f || !std::isfinite(*f)) return Fail(fmt::format("marker {}: {} is not a number", m.key, gofmt::Quote(m.value)));
  return Value(*f);
}

// `text` as a value of the schema's type.
Result<Value> Typed(const Value& schema, const Marker& m, std::string_view text) {
  // The schema must already hold its type: "3" becomes a number under integer and stays text under
  // string. Lists, maps and objects are parsed as JSON.
  std::string type = schema.value("type", std::string());
  // The helpers read a whole marker, so the text, which may be just one item of an enum, is
  // wrapped under the same key for their messages.
  Marker one{m.key, std::string(text)};
  if (type == "string") return Value(std::string(text));
  if (type == "integer") return Value(QO_TRY(Int(one)));
  if (type == "number") return Number(one);
  if (type == "boolean") return Value(QO_TRY(Bool(one)));
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(fmt::format("marker {}: {} is not a JSON value", m.key, gofmt::Quote(std::string(text))));
  return *parsed;
}

class Converter {
 public:
  explicit Converter(const Value& types) : types_(types) {}

  Result<Value> Object(const std::string& path, const Value& fields) {
    Value out{{"type", "object"}};
    Value props = Value::object();
    Value required = Value::array();
    for (const auto& [key, field] : fields.items()) {
      // The root has an empty path, so a top field is "a", not ".a".
      std::string at = path.empty() ? key : path + "." + key;
      bool req = false;
      props[key] = QO_TRY(Field(at, field, &req));
      if (req) required.push_back(key);
    }
    // Left out when empty, so a map without fields gives just {"type": "object"}.
    if (!props.empty()) out["properties"] = std::move(props);
    if (!required.empty()) out["required"] = std::move(required);
    return out;
  }

  Result<Value> Field(const std::string& path, const Value& field, bool* required) {
    // Leaves `*required` alone: a nested map is not listed in its parent's required, while its own
    // required fields are listed inside it.
    if (field.is_object()) return Object(path, field);
    if (!field.is_string()) {
      return Fail(fmt::format("field {}: expected a type or a map of fields, got {}", gofmt::Quote(path),
                              field.type_name()));
    }
    auto schema = Text(path, field.get<std::string>(), required);
    if (!schema) return Fail(Wrapf(schema.error(), "field {}", gofmt::Quote(path)));
    return schema;
  }

 private:
  Result<Value> Text(const std::string& path, std::string_view text, bool* required) {
    // Only the first bar splits, so pattern="^[a|b]+$" keeps its own. Without a bar, substr(0,
    // npos) is the whole text.
    size_t bar = text.find('|');
    std::string_view type = Trim(text.substr(0, bar));
    Value schema = QO_TRY(Type(path, type));
    if (bar == std::string_view::npos) return schema;
    // Markers apply in order, so for a repeated key such as minimum the last one wins.
    for (const Marker& m : QO_TRY(ParseMarkers(text.substr(bar + 1)))) {
      if (m.key == "required") {
        *required = QO_TRY(Bool(m));
      } else if (m.key == "default") {
        schema["default"] = QO_TRY(Typed(schema, m, m.value));
      } else if (m.key == "description") {
        schema["description"] = m.value;
      } else if (m.key == "pattern") {
        schema["pattern"] = m.value;
      } else if (m.key == "enum") {
        Value values = Value::array();
        std::string_view rest = m.value;
        // Runs once per item, including the last, which has no comma after it. "a, b,c" gives a, b
        // and c, each read by the field's type; an empty value gives one empty item, which a
        // string field accepts.
        while (true) {
          size_t comma = rest.find(',');
          values.push_back(QO_TRY(Typed(schema, m, Trim(rest.substr(0, comma)))));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        schema["enum"] = std::move(values);
      } else if (m.key == "minimum" || m.key == "maximum") {
        schema[m.key] = QO_TRY(Number(m));
      } else if (m.key == "minLength" || m.key == "maxLength" || m.key == "minItems" || m.key == "maxItems") {
        schema[m.key] = QO_TRY(Int(m));
      } else if (m.key == "uniqueItems") {
        schema["uniqueItems"] = QO_TRY(Bool(m));
      } else if (m.key == "immutable") {
        // immutable=false is valid and adds nothing.
        if (QO_TRY(Bool(m))) {
          schema["x-kubernetes-validations"] =
              Value::array({Value{{"rule", "self == oldSelf"}, {"message", "field is immutable"}}});
        }
      } else {
        return Fail(fmt::format("unknown marker: {}", m.key));
      }
    }
    return schema;
  }

  // Peels off one wrapper at a time and calls itself on the rest: "map[string][]boolean" becomes
  // an object whose additionalProperties is an array of booleans. Built-in names are tested first,
  // so a custom type cannot replace them.
  Result<Value> Type(const std::string& path, std::string_view type) {
    if (type == "string" || type == "integer" || type == "number" || type == "boolean") {
      return Value{{"type", std::string(type)}};
    }
    if (type == "object") return Value{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    if (type.starts_with("[]")) {
      Value items = QO_TRY(Type(path, Trim(type.substr(2))));
      return Value{{"type", "array"}, {"items", std::move(items)}};
    }
    if (type.starts_with("map[")) {
      size_t close = type.find(']');
      if (close == std::string_view::npos) return Fail(fmt::format("invalid map type: {}", type));
      // "map[" is 4 characters long; in "map[string]integer" the bracket is at 10, so the key is
      // the 6 characters from 4.
      if (Trim(type.substr(4, close - 4)) != "string") {
        return Fail(fmt::format("invalid map type: {}: keys must be strings", type));
      }
      Value values = QO_TRY(Type(path, Trim(type.substr(close + 1))));
      return Value{{"type", "object"}, {"additionalProperties", std::move(values)}};
    }
    if (!type.empty() && types_.is_object() && types_.contains(std::string(type))) {
      std::string name(type);
      // With Loop defined as "[]Loop", the inner Loop is found in the set and fails here instead
      // of recursing without end.
      if (expanding_.contains(name)) return Fail(fmt::format("custom type {} refers to itself", name));
      expanding_.insert(name);
      const Value& def = types_[name];
      // A required marker in the custom type's own text is read but dropped; the field that uses
      // the type decides.
      bool ignored = false;
      Result<Value> out = def.is_object()   ? Object(path, def)
                          : def.is_string() ? Text(path, def.get<std::string>(), &ignored)
                                            : Fail(fmt::format("custom type {} is neither a type nor a map of fields", name));
      // `out` is held as a Result rather than unwrapped with QO_TRY, so that the name is removed
      // on failure too.
      expanding_.erase(name);
      return out;
    }
    if (type.empty()) return Fail("missing type");
    return Fail(fmt::format("unknown type: {}", type));
  }

  // A reference, so the map has to outlive the converter.
  const Value& types_;
  // Names are removed when their expansion ends, so two fields may share a type and only a cycle
  // is refused.
  std::set<std::string> expanding_;
};

}  // namespace

Result<json::Value> ToOpenAPISpec(const json::Value& fields, const json::Value& custom_types) {
  // Null counts as a map without fields, as an empty YAML section gives it.
  if (fields.is_null()) return Value{{"type", "object"}};
  if (!fields.is_object()) return Fail(fmt::format("expected a map of fields, got {}", fields.type_name()));
  Converter c(custom_types);
  return c.Object("", fields);
}

}  // namespace qo::kro
