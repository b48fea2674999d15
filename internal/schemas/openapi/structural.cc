#include "internal/schemas/openapi/structural.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/schemas/openapi/schema_props.h"
#include "lib/gofmt/sprintf.h"

namespace qo::schemas::openapi {
namespace {

using json::Value;

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Status CheckSupported(const Value& s) {
  static constexpr std::pair<std::string_view, std::string_view> kUnsupported[] = {
      {"id", "id"},
      {"$schema", "schema"},
      {"$ref", "$ref"},
      {"definitions", "definitions"},
      {"dependencies", "dependencies"},
      {"additionalItems", "additionalItems"},
      {"patternProperties", "patternProperties"},
  };
  for (const auto& [key, label] : kUnsupported) {
    const Value* v = Member(s, key);
    if (v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()) &&
        !(v->is_object() && v->empty())) {
      return Fail(fmt::format("OpenAPIV3Schema '{}' is not supported", label));
    }
  }
  return Ok();
}

std::optional<int64_t> Int(const Value& s, std::string_view key) {
  const Value* v = Member(s, key);
  if (v && v->is_number_integer()) return v->get<int64_t>();
  if (v && v->is_number()) return static_cast<int64_t>(v->get<double>());
  return std::nullopt;
}

std::optional<double> Num(const Value& s, std::string_view key) {
  const Value* v = Member(s, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// Go's %v of a JSON value inside a list ("[a 1 true]").
std::string GoValue(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += " ";
      out += GoValue(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + GoValue(e);
    }
    return out + "]";
  }
  if (v.is_null()) return "<nil>";
  if (v.is_number_float()) return gofmt::Sprintf("%v", v.get<double>());
  return v.dump();
}

std::string Num(double d) { return gofmt::Sprintf("%v", d); }

// The schema type name of a value, as the validator reports what it found.
std::string TypeOf(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool HasType(const Value& v, std::string_view type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
  if (type == "number") return v.is_number();
  return true;
}

std::string Child(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

class Validator {
 public:
  std::vector<SchemaError> errors;

  void Check(const Value& x, const Structural& s, const std::string& path) {
    for (const Structural& a : s.all_of) Check(x, a, path);
    if (x.is_null()) {
      if (!s.nullable && !s.type.empty()) Add(kInvalidTypeCode, path, gofmt::Sprintf("%s in body must be of type %s: %q", path, s.type, "null"));
      return;
    }
    if (s.int_or_string) {
      if (!x.is_string() && !(x.is_number_integer() || x.is_number_unsigned())) {
        Add(kInvalidTypeCode, path, gofmt::Sprintf("%s in body must be of type integer,string: %q", path, TypeOf(x)));
        return;
      }
    } else if (!s.type.empty() && !HasType(x, s.type)) {
      Add(kInvalidTypeCode, path, gofmt::Sprintf("%s in body must be of type %s: %q", path, s.type, TypeOf(x)));
      return;
    }
    if (!s.enum_values.empty()) {
      bool found = false;
      for (const Value& e : s.enum_values) found = found || e == x;
      if (!found) {
        Add(kEnumFailCode, path,
            gofmt::Sprintf("%s in body should be one of %s", path, GoValue(Value(s.enum_values))));
      }
    }
    if (x.is_string()) CheckString(x.get_ref<const std::string&>(), s, path);
    if (x.is_number()) CheckNumber(x.get<double>(), s, path);
    if (x.is_array()) CheckArray(x, s, path);
    if (x.is_object()) CheckObject(x, s, path);
  }

 private:
  void Add(int32_t code, const std::string& field, std::string message) {
    errors.push_back(SchemaError{.code = code, .field = field, .message = std::move(message)});
  }

  void CheckString(const std::string& v, const Structural& s, const std::string& path) {
    int64_t runes = 0;
    for (unsigned char c : v) runes += (c & 0xC0) != 0x80;
    if (s.max_length && runes > *s.max_length) {
      Add(kTooLongFailCode, path, gofmt::Sprintf("%s in body should be at most %d chars long", path, *s.max_length));
    }
    if (s.min_length && runes < *s.min_length) {
      Add(kTooShortFailCode, path, gofmt::Sprintf("%s in body should be at least %d chars long", path, *s.min_length));
    }
    if (s.pattern) {
      RE2 re(*s.pattern, RE2::Quiet);
      if (re.ok() && !RE2::PartialMatch(v, re)) {
        Add(kPatternFailCode, path, gofmt::Sprintf("%s in body should match '%s'", path, *s.pattern));
      }
    }
  }

  void CheckNumber(double v, const Structural& s, const std::string& path) {
    if (s.multiple_of && *s.multiple_of > 0) {
      double q = v / *s.multiple_of;
      if (q != std::floor(q)) {
        Add(kMultipleOfFailCode, path, gofmt::Sprintf("%s in body should be a multiple of %s", path, Num(*s.multiple_of)));
      }
    }
    if (s.maximum && (s.exclusive_maximum ? v >= *s.maximum : v > *s.maximum)) {
      Add(kMaxFailCode, path,
          s.exclusive_maximum ? gofmt::Sprintf("%s in body should be less than %s", path, Num(*s.maximum))
                              : gofmt::Sprintf("%s in body should be less than or equal to %s", path, Num(*s.maximum)));
    }
    if (s.minimum && (s.exclusive_minimum ? v <= *s.minimum : v < *s.minimum)) {
      Add(kMinFailCode, path,
          s.exclusive_minimum
              ? gofmt::Sprintf("%s in body should be greater than %s", path, Num(*s.minimum))
              : gofmt::Sprintf("%s in body should be greater than or equal to %s", path, Num(*s.minimum)));
    }
  }

  void CheckArray(const Value& x, const Structural& s, const std::string& path) {
    int64_t n = static_cast<int64_t>(x.size());
    if (s.max_items && n > *s.max_items) {
      Add(kMaxItemsFailCode, path, gofmt::Sprintf("%s in body should have at most %d items", path, *s.max_items));
    }
    if (s.min_items && n < *s.min_items) {
      Add(kMinItemsFailCode, path, gofmt::Sprintf("%s in body should have at least %d items", path, *s.min_items));
    }
    if (s.unique_items) {
      for (size_t i = 0; i < x.size(); ++i) {
        bool dup = false;
        for (size_t j = 0; j < i && !dup; ++j) dup = x[i] == x[j];
        if (dup) {
          Add(kUniqueFailCode, path, gofmt::Sprintf("%s in body shouldn't contain duplicates", path));
          break;
        }
      }
    }
    if (!s.items) return;
    for (size_t i = 0; i < x.size(); ++i) Check(x[i], *s.items, fmt::format("{}[{}]", path, i));
  }

  void CheckObject(const Value& x, const Structural& s, const std::string& path) {
    int64_t n = static_cast<int64_t>(x.size());
    if (s.max_properties && n > *s.max_properties) {
      Add(kTooManyPropertiesCode, path,
          gofmt::Sprintf("%s in body should have at most %d properties", path, *s.max_properties));
    }
    if (s.min_properties && n < *s.min_properties) {
      Add(kTooFewPropertiesCode, path,
          gofmt::Sprintf("%s in body should have at least %d properties", path, *s.min_properties));
    }
    for (const std::string& r : s.required) {
      auto it = x.find(r);
      if (it == x.end()) {
        std::string field = path + "." + r;
        Add(kRequiredFailCode, field, gofmt::Sprintf("%s in body is required", field));
      }
    }
    for (const auto& [key, v] : x.items()) {
      if (auto p = s.properties.find(key); p != s.properties.end()) {
        Check(v, p->second, Child(path, key));
      } else if (s.additional_properties) {
        Check(v, *s.additional_properties, Child(path, key));
      }
    }
  }
};

bool NonNullableNull(const Value& v, const Structural* s) { return v.is_null() && s && !s->nullable && s->default_value; }

}  // namespace

Result<Structural> NewStructural(const Value& s) {
  Structural out;
  if (!s.is_object()) return out;
  QO_TRY(CheckSupported(s));
  if (const Value* t = Member(s, "type"); t && t->is_string()) out.type = t->get<std::string>();
  if (const Value* d = Member(s, "default"); d && !d->is_null()) out.default_value = *d;
  out.nullable = FlagSet(s, "nullable");
  out.int_or_string = FlagSet(s, "x-kubernetes-int-or-string");
  out.exclusive_maximum = FlagSet(s, "exclusiveMaximum");
  out.exclusive_minimum = FlagSet(s, "exclusiveMinimum");
  out.unique_items = FlagSet(s, "uniqueItems");
  if (const Value* p = Member(s, "pattern"); p && p->is_string() && !p->get_ref<const std::string&>().empty()) {
    out.pattern = p->get<std::string>();
  }
  out.max_length = Int(s, "maxLength");
  out.min_length = Int(s, "minLength");
  out.max_items = Int(s, "maxItems");
  out.min_items = Int(s, "minItems");
  out.max_properties = Int(s, "maxProperties");
  out.min_properties = Int(s, "minProperties");
  out.maximum = Num(s, "maximum");
  out.minimum = Num(s, "minimum");
  out.multiple_of = Num(s, "multipleOf");
  if (const Value* r = Member(s, "required"); r && r->is_array()) {
    for (const Value& e : *r) {
      if (e.is_string()) out.required.push_back(e.get<std::string>());
    }
  }
  if (const Value* e = Member(s, "enum"); e && e->is_array()) out.enum_values.assign(e->begin(), e->end());
  if (const Value* items = Member(s, "items"); items && !items->is_null()) {
    if (items->is_array()) return Fail("OpenAPIV3Schema 'items' must be a schema, but is an array");
    out.items = std::make_shared<const Structural>(QO_TRY(NewStructural(*items)));
  }
  if (const Value* props = Member(s, "properties"); props && props->is_object()) {
    for (const auto& [name, prop] : props->items()) out.properties.emplace(name, QO_TRY(NewStructural(prop)));
  }
  if (const Value* ap = Member(s, "additionalProperties"); ap && ap->is_object()) {
    out.additional_properties = std::make_shared<const Structural>(QO_TRY(NewStructural(*ap)));
  }
  if (const Value* all = Member(s, "allOf"); all && all->is_array()) {
    for (const Value& a : *all) out.all_of.push_back(QO_TRY(NewStructural(a)));
  }
  return out;
}

void Default(Value& x, const Structural& s) {
  if (x.is_object()) {
    for (const auto& [name, prop] : s.properties) {
      if (!prop.default_value) continue;
      auto it = x.find(name);
      if (it == x.end() || (it->is_null() && !prop.nullable)) x[name] = *prop.default_value;
    }
    for (auto& [name, v] : x.items()) {
      if (auto p = s.properties.find(name); p != s.properties.end()) {
        Default(v, p->second);
      } else if (s.additional_properties) {
        if (NonNullableNull(v, s.additional_properties.get())) v = *s.additional_properties->default_value;
        Default(v, *s.additional_properties);
      }
    }
  } else if (x.is_array() && s.items) {
    for (Value& v : x) {
      if (NonNullableNull(v, s.items.get())) v = *s.items->default_value;
      Default(v, *s.items);
    }
  }
}

std::vector<SchemaError> Validate(const Value& x, const Structural& s) {
  Validator v;
  v.Check(x, s, "");
  return std::move(v.errors);
}

}  // namespace qo::schemas::openapi
