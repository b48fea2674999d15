/*
 * Turns a schema held as JSON into a tree of `Structural` nodes, fills defaults into a value, and
 * checks a value against the tree. `NewStructural` builds the tree recursively and refuses
 * keywords it does not support. `Default` changes the value in place, while `Validate` only reads
 * it and returns a list of errors. A caller who wants defaults to satisfy `required` has to run
 * `Default` before `Validate`. During a check, `Validator::Check` runs one method per aspect,
 * merges their `Outcome`s, and is called again for items, properties and alternatives.
 */
#include "internal/schemas/openapi/structural.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/schemas/openapi/formats.h"
#include "internal/schemas/openapi/schema_props.h"
#include "lib/gofmt/sprintf.h"

namespace qo::schemas::openapi {
namespace {

using json::Value;

// The result points into `obj` and is good only while `obj` lives unchanged. A member that is
// present but null gives a pointer to that null, not nullptr, so callers test the type as well.
const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Called by `NewStructural` for each schema object, so a keyword deep in the tree is refused too.
// The first hit in table order is the one reported.
Status CheckSupported(const Value& s) {
  // Pairs of the key looked up and the name shown in the error; they differ for "$schema", which
  // is reported as "schema".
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
    // Null, "" and {} count as not set. Other values count as set, including false and an empty
    // list, so `additionalItems: false` is refused.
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
  // A float loses its fraction: 3.7 is read as 3.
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
  // Follows Go's form for maps: {"a": 1, "b": [2, 3]} gives "map[a:1 b:[2 3]]".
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
  // Floats need Go's formatting, which writes 3.0 as "3". What remains for dump below are integers
  // and booleans.
  if (v.is_number_float()) return gofmt::Sprintf("%v", v.get<double>());
  return v.dump();
}

std::string Num(double d) { return gofmt::Sprintf("%v", d); }

// The schema type name of a value, as the validator reports what it found.
std::string TypeOf(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  // Has to come before the is_number test, which holds for integers as well. A float such as 2.0
  // is a "number" here; `CheckType` is what lets it pass as an integer.
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

std::string Child(const std::string& path, std::string_view key) {
  // At the root the path is empty and gets no leading dot: "spec" first, then "spec.replicas".
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

// A float that holds an integer, within the tolerance the validator allows.
bool IsIntegral(double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  double g = std::trunc(f);
  if (f == g) return true;
  double diff = std::fabs(f - g);
  // The tolerance is relative to the size of the number. For 3.000000001 the difference 1e-9 is
  // divided by about 6, which is below the limit; for 3.1 it is 0.1 / 6.1, far above it. The
  // divisor cannot be zero, since 0 has already returned as equal to its truncation.
  return diff / (std::fabs(f) + std::fabs(g)) < 1e-9;
}

// What one check found: its errors (each text once) and how many checks
// passed, by which the alternatives of anyOf and oneOf are ranked.
struct Outcome {
  std::vector<SchemaError> errors;
  int matched = 0;

  // Only the text is compared, so of two errors with the same message but different codes the
  // first stays.
  void Add(SchemaError e) {
    for (const SchemaError& have : errors)
      if (have.message == e.message) return;
    errors.push_back(std::move(e));
  }
  // The counts add up even when there are errors, so a nested result also weighs in the ranking of
  // the alternative that contains it.
  void Merge(Outcome other) {
    for (SchemaError& e : other.errors) Add(std::move(e));
    matched += other.matched;
  }
  bool Valid() const { return errors.empty(); }
  // Leaves `matched` at 0, so a check that fails this way counts less than one that passes with 1.
  static Outcome Failed(int32_t code, std::string field, std::string message) {
    Outcome o;
    o.errors.push_back(SchemaError{.code = code, .field = std::move(field), .message = std::move(message)});
    return o;
  }
};

// Keeps no state between calls: everything a check learns is in the Outcome it returns, so
// alternatives can be tried and thrown away without a trace.
class Validator {
 public:
  Outcome Check(const Value& x, const Structural& s, const std::string& path) {
    Outcome out;
    // Null is judged by type and enum alone. Combinations, bounds and required properties are not
    // looked at.
    if (x.is_null()) {
      out.Merge(CheckType(x, s, path));
      out.Merge(CheckEnum(x, s, path));
      return out;
    }
    // Adds one for a step that ran, whatever its result, on top of what the step counted itself.
    // For the value 5, {type: integer, minimum: 10} reaches 8, and {type: string} only 7 because
    // its type check adds nothing. If both are alternatives of an anyOf, the error about the
    // minimum is therefore the one reported.
    auto step = [&](Outcome o) {
      out.Merge(std::move(o));
      ++out.matched;
    };
    // A schema with neither type, format nor int-or-string accepts any type, so the step is left
    // out.
    if (!s.type.empty() || s.int_or_string || !s.format.empty()) step(CheckType(x, s, path));
    step(CheckCombinations(x, s, path));
    if (x.is_string()) step(CheckString(x.get_ref<const std::string&>(), s, path));
    if (x.is_string() && !s.format_name.empty()) step(CheckFormat(x.get_ref<const std::string&>(), s, path));
    if (x.is_number()) step(CheckNumber(x, s, path));
    if (x.is_array()) step(CheckArray(x, s, path));
    step(CheckEnum(x, s, path));
    if (x.is_object()) step(CheckObject(x, s, path));
    ++out.matched;
    return out;
  }

 private:
  static std::vector<std::string> Types(const Structural& s) {
    // Int-or-string takes the place of a declared type. An empty list means that any type will do.
    if (s.int_or_string) return {"integer", "string"};
    if (s.type.empty()) return {};
    return {s.type};
  }

  Outcome CheckType(const Value& x, const Structural& s, const std::string& path) {
    std::vector<std::string> types = Types(s);
    auto has = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) != types.end(); };
    auto fail = [&](std::string_view want, std::string_view got) {
      return Outcome::Failed(kInvalidTypeCode, path, gofmt::Sprintf("%s in body must be of type %s: %q", path, want, got));
    };
    // An untyped schema accepts null even when it is not nullable.
    if (x.is_null()) {
      if (!types.empty() && !s.nullable) return fail(fmt::format("{}", fmt::join(types, ",")), "null");
      return Outcome{.matched = 1};
    }
    std::string found = TypeOf(x);
    // Numbers are given the name of a format, so that they can be compared with the schema's
    // format and named in its error. Other types have an empty one.
    std::string found_format = found == "integer" ? "int64" : found == "number" ? "float64" : "";
    // A whole float such as 2.0 satisfies "integer", and the next line lets 5 satisfy "number".
    bool float_int = found == "number" && IsIntegral(x.get<double>()) && has("integer");
    bool int_float = found == "integer" && has("number");
    // With a format set, a mismatch is reported in terms of formats: the value 5 under type string
    // and format date fails as "must be of type date" with "int64" as what was found.
    if (!x.is_string() && !x.is_array() && !s.format.empty() &&
        !(has(found) || found_format == s.format || float_int || int_float)) {
      return fail(s.format, found_format);
    }
    if (!(has("number") || has("integer")) && !s.format.empty() && (x.is_string() || x.is_array())) {
      return Outcome{.matched = 1};
    }
    // Several types are joined by a comma, so a boolean under int-or-string is told that
    // "integer,string" is wanted.
    if (!(has(found) || float_int || int_float)) return fail(fmt::format("{}", fmt::join(types, ",")), found);
    return Outcome{.matched = 1};
  }

  // anyOf, oneOf, allOf and not, each judged by running the alternatives
  // on the same value; of failing alternatives, the errors of the one with
  // the most passed checks are reported.
  Outcome CheckCombinations(const Value& x, const Structural& s, const std::string& path) {
    Outcome out;
    auto composite = [&](std::string message) {
      out.Add(SchemaError{.code = kCompositeErrorCode, .field = path, .message = std::move(message)});
    };
    // Stops at the first alternative that passes and forgets the failures before it, so their
    // errors never reach the caller.
    if (!s.any_of.empty()) {
      std::optional<Outcome> best;
      std::optional<Outcome> first_success;
      for (const Structural& a : s.any_of) {
        Outcome r = Check(x, a, path);
        if (r.Valid()) {
          best.reset();
          first_success = std::move(r);
          break;
        }
        // The strict comparison keeps the earlier alternative on a tie, which makes the reported
        // errors depend on schema order.
        if (!best || r.matched > best->matched) best = std::move(r);
      }
      if (!first_success) composite(gofmt::Sprintf("%q must validate at least one schema (anyOf)", path));
      if (best) {
        // The errors of the best failure follow the composite error. A success, merged below, has
        // no errors and adds only its count.
        out.Merge(std::move(*best));
      } else if (first_success) {
        out.Merge(std::move(*first_success));
      }
    }
    if (!s.one_of.empty()) {
      std::optional<Outcome> best;
      std::optional<Outcome> first_success;
      int validated = 0;
      // Unlike anyOf, this runs through all the alternatives, since a second match is a failure
      // and has to be counted.
      for (const Structural& a : s.one_of) {
        Outcome r = Check(x, a, path);
        if (r.Valid()) {
          ++validated;
          best.reset();
          if (!first_success) first_success = std::move(r);
          continue;
        }
        if (validated == 0 && (!best || r.matched > best->matched)) best = std::move(r);
      }
      // With no match, the errors of the best failure are added. With two matches the message says
      // "Found 2 valid alternatives" and nothing follows, because `best` was cleared by the first.
      if (validated != 1) {
        std::string found = validated == 0 ? "Found none valid" : fmt::format("Found {} valid alternatives", validated);
        composite(gofmt::Sprintf("%q must validate one and only one schema (oneOf). %s", path, found));
        if (best) out.Merge(std::move(*best));
      } else if (first_success) {
        out.Merge(std::move(*first_success));
      }
    }
    // The errors of all failing schemas are kept here, not just those of the best one, and the
    // composite error comes after them.
    if (!s.all_of.empty()) {
      size_t validated = 0;
      for (const Structural& a : s.all_of) {
        Outcome r = Check(x, a, path);
        if (r.Valid()) ++validated;
        out.Merge(std::move(r));
      }
      if (validated != s.all_of.size()) {
        composite(gofmt::Sprintf("%q must validate all the schemas (allOf)%s", path,
                                 validated == 0 ? ". None validated" : ""));
      }
    }
    // Only validity matters. The errors and count of the inner check are dropped, since failing it
    // is what is wanted.
    if (s.not_schema && Check(x, *s.not_schema, path).Valid()) {
      composite(gofmt::Sprintf("%q must not validate the schema (not)", path));
    }
    ++out.matched;
    return out;
  }

  // The first of length and pattern that fails.
  Outcome CheckString(const std::string& v, const Structural& s, const std::string& path) {
    int64_t runes = 0;
    // Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is
    // two bytes long but has a length of 1.
    for (unsigned char c : v) runes += (c & 0xC0) != 0x80;
    if (s.max_length && runes > *s.max_length) {
      return Outcome::Failed(kTooLongFailCode, path,
                             gofmt::Sprintf("%s in body should be at most %d chars long", path, *s.max_length));
    }
    if (s.min_length && runes < *s.min_length) {
      return Outcome::Failed(kTooShortFailCode, path,
                             gofmt::Sprintf("%s in body should be at least %d chars long", path, *s.min_length));
    }
    if (s.pattern) {
      RE2 re(*s.pattern, RE2::Quiet);
      // The pattern may match anywhere in the string: "b" accepts "abc". A schema that means the
      // whole string has to write ^ and $.
      if (re.ok() && !RE2::PartialMatch(v, re)) {
        return Outcome::Failed(kPatternFailCode, path, gofmt::Sprintf("%s in body should match '%s'", path, *s.pattern));
      }
    }
    return {};
  }

  Outcome CheckFormat(const std::string& v, const Structural& s, const std::string& path) {
    // The check goes by `format_name`, while the error shows `format`, the spelling used in the
    // schema.
    if (FormatValid(s.format_name, v)) return {};
    return Outcome::Failed(kInvalidTypeCode, path, gofmt::Sprintf("%s in body must be of type %s: %q", path, s.format, v));
  }

  Outcome CheckNumber(const Value& x, const Structural& s, const std::string& path) {
    // Unlike the string checks, all of these run, so one number can yield errors for both
    // multipleOf and a bound.
    Outcome out;
    double v = x.get<double>();
    bool is_int = x.is_number_integer() || x.is_number_unsigned();
    if (s.multiple_of) {
      double f = *s.multiple_of;
      bool multiple;
      if (f <= 0) {
        out.Add({kMultipleOfMustBePositiveCode, path,
                 gofmt::Sprintf("factor MultipleOf declared for %s must be positive: %s", path, Num(f))});
      } else {
        // Whole numbers use an exact remainder, because a double cannot hold each integer above
        // 2^53. The limit on `f` keeps its cast within int64_t.
        if (is_int && f == std::trunc(f) && f <= 9.2e18) {
          multiple = x.get<int64_t>() % static_cast<int64_t>(f) == 0;
        } else {
          // Below 1 the factor is inverted to avoid rounding errors. For 0.3 and a factor of 0.1,
          // 0.3 / 0.1 gives 2.9999999999999996, which `IsIntegral` rejects, while 10 * 0.3 gives
          // 3.
          multiple = IsIntegral(f < 1 ? 1 / f * v : v / f);
        }
        if (!multiple) {
          out.Add({kMultipleOfFailCode, path, gofmt::Sprintf("%s in body should be a multiple of %s", path, Num(f))});
        }
      }
    }
    // The exclusive flag only changes how the bound itself is treated: with a minimum of 5, the
    // value 5 passes unless the flag is set. Without a bound the flag has no effect.
    if (s.minimum && (s.exclusive_minimum ? v <= *s.minimum : v < *s.minimum)) {
      out.Add({kMinFailCode, path,
               s.exclusive_minimum
                   ? gofmt::Sprintf("%s in body should be greater than %s", path, Num(*s.minimum))
                   : gofmt::Sprintf("%s in body should be greater than or equal to %s", path, Num(*s.minimum))});
    }
    if (s.maximum && (s.exclusive_maximum ? v >= *s.maximum : v > *s.maximum)) {
      out.Add({kMaxFailCode, path,
               s.exclusive_maximum
                   ? gofmt::Sprintf("%s in body should be less than %s", path, Num(*s.maximum))
                   : gofmt::Sprintf("%s in body should be less than or equal to %s", path, Num(*s.maximum))});
    }
    ++out.matched;
    return out;
  }

  Outcome CheckArray(const Value& x, const Structural& s, const std::string& path) {
    Outcome out;
    if (s.items) {
      // Elements are reported by index, as in "spec.ports[0]", and their errors come before those
      // about the array itself.
      for (size_t i = 0; i < x.size(); ++i) out.Merge(Check(x[i], *s.items, fmt::format("{}[{}]", path, i)));
    }
    int64_t n = static_cast<int64_t>(x.size());
    if (s.min_items && n < *s.min_items) {
      out.Add({kMinItemsFailCode, path, gofmt::Sprintf("%s in body should have at least %d items", path, *s.min_items)});
    }
    if (s.max_items && n > *s.max_items) {
      out.Add({kMaxItemsFailCode, path, gofmt::Sprintf("%s in body should have at most %d items", path, *s.max_items)});
    }
    if (s.unique_items) {
      bool dup = false;
      // Compares each element with those before it and stops at the first equal pair, so there is
      // one error however many repeats exist. The cost grows with the square of the length.
      for (size_t i = 0; i < x.size() && !dup; ++i)
        for (size_t j = 0; j < i && !dup; ++j) dup = x[i] == x[j];
      if (dup) out.Add({kUniqueFailCode, path, gofmt::Sprintf("%s in body shouldn't contain duplicates", path)});
    }
    ++out.matched;
    return out;
  }

  Outcome CheckEnum(const Value& x, const Structural& s, const std::string& path) {
    // An empty list means no restriction. Otherwise null has to be listed like any other value,
    // even when the schema is nullable.
    if (s.enum_values.empty()) return {};
    for (const Value& e : s.enum_values)
      if (e == x) return {};
    return Outcome::Failed(kEnumFailCode, path,
                           gofmt::Sprintf("%s in body should be one of %s", path, GoValue(Value(s.enum_values))));
  }

  // Property counts first (a failure ends the check), then the values of
  // properties without a schema of their own, the properties, and the
  // required list.
  Outcome CheckObject(const Value& x, const Structural& s, const std::string& path) {
    int64_t n = static_cast<int64_t>(x.size());
    if (s.min_properties && n < *s.min_properties) {
      return Outcome::Failed(kTooFewPropertiesCode, path,
                             gofmt::Sprintf("%s in body should have at least %d properties", path, *s.min_properties));
    }
    if (s.max_properties && n > *s.max_properties) {
      return Outcome::Failed(kTooManyPropertiesCode, path,
                             gofmt::Sprintf("%s in body should have at most %d properties", path, *s.max_properties));
    }
    Outcome out;
    // Keys without a declared property are checked against this schema; if there is none, they
    // pass unchecked.
    if (s.additional_properties) {
      for (const auto& [key, v] : x.items()) {
        if (!s.properties.contains(key)) out.Merge(Check(v, *s.additional_properties, path + "." + key));
      }
    }
    for (const auto& [key, v] : x.items()) {
      if (auto p = s.properties.find(key); p != s.properties.end()) out.Merge(Check(v, p->second, Child(path, key)));
    }
    // Presence is enough here: a required property set to null is judged by its own schema above.
    for (const std::string& r : s.required) {
      if (!x.contains(r)) {
        std::string field = path + "." + r;
        out.Add({kRequiredFailCode, field, gofmt::Sprintf("%s in body is required", field)});
      }
    }
    return out;
  }
};

// True when a null should give way to the default: the schema forbids null and has a default to
// offer. Accepts a null schema pointer.
bool NonNullableNull(const Value& v, const Structural* s) { return v.is_null() && s && !s->nullable && s->default_value; }

}  // namespace

Result<Structural> NewStructural(const Value& s) {
  Structural out;
  // Anything but an object gives a default-constructed node and no error. Members of an unexpected
  // type are mostly skipped in the same way below; type errors are the concern of
  // `DecodeSchemaProps`.
  if (!s.is_object()) return out;
  QO_TRY(CheckSupported(s));
  if (const Value* t = Member(s, "type"); t && t->is_string()) out.type = t->get<std::string>();
  if (const Value* d = Member(s, "default"); d && !d->is_null()) out.default_value = *d;
  out.nullable = FlagSet(s, "nullable");
  out.int_or_string = FlagSet(s, "x-kubernetes-int-or-string");
  out.exclusive_maximum = FlagSet(s, "exclusiveMaximum");
  out.exclusive_minimum = FlagSet(s, "exclusiveMinimum");
  out.unique_items = FlagSet(s, "uniqueItems");
  // An empty pattern would match every string, so it is treated as absent.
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
    // Subschemas are shared and const, so copies of a node refer to the same subtree and none of
    // them can change it.
    out.items = std::make_shared<const Structural>(QO_TRY(NewStructural(*items)));
  }
  if (const Value* props = Member(s, "properties"); props && props->is_object()) {
    for (const auto& [name, prop] : props->items()) out.properties.emplace(name, QO_TRY(NewStructural(prop)));
  }
  if (const Value* ap = Member(s, "additionalProperties"); ap && ap->is_object()) {
    out.additional_properties = std::make_shared<const Structural>(QO_TRY(NewStructural(*ap)));
  }
  if (const Value* f = Member(s, "format"); f && f->is_string()) {
    // A format that is not known leaves both fields empty, so it takes no part in validation.
    if (auto name = KnownFormat(f->get_ref<const std::string&>())) {
      out.format = f->get<std::string>();
      out.format_name = *name;
    }
  }
  // The three lists are read alike; `list` points at the matching vector in `out`.
  for (auto [key, list] : {std::pair{"allOf", &out.all_of}, {"anyOf", &out.any_of}, {"oneOf", &out.one_of}}) {
    if (const Value* all = Member(s, key); all && all->is_array()) {
      for (const Value& a : *all) list->push_back(QO_TRY(NewStructural(a)));
    }
  }
  if (const Value* n = Member(s, "not"); n && n->is_object()) {
    out.not_schema = std::make_shared<const Structural>(QO_TRY(NewStructural(*n)));
  }
  return out;
}

// Looks at the defaults of properties, items and additional properties, but not at the default of
// `s` itself, which is up to the caller. Subschemas under allOf, anyOf, oneOf and not are not
// consulted.
void Default(Value& x, const Structural& s) {
  if (x.is_object()) {
    // Missing properties are added before the descent, so that an inserted default gets its own
    // nested defaults. If `spec` defaults to {} and its `replicas` to 1, then {} first becomes
    // {"spec": {}} and then {"spec": {"replicas": 1}}. Without a default on `spec`, nothing would
    // be added.
    for (const auto& [name, prop] : s.properties) {
      if (!prop.default_value) continue;
      auto it = x.find(name);
      // An explicit null is replaced only when the property is not nullable; otherwise it is a
      // value the user may set.
      if (it == x.end() || (it->is_null() && !prop.nullable)) x[name] = *prop.default_value;
    }
    for (auto& [name, v] : x.items()) {
      if (auto p = s.properties.find(name); p != s.properties.end()) {
        Default(v, p->second);
      } else if (s.additional_properties) {
        // Only keys already present can be filled here, since the schema does not name them. The
        // replacement comes first so that the descent sees the new value.
        if (NonNullableNull(v, s.additional_properties.get())) v = *s.additional_properties->default_value;
        Default(v, *s.additional_properties);
      }
    }
  } else if (x.is_array() && s.items) {
    // Defaults replace null elements but never add any, so the length of the array stays the same.
    for (Value& v : x) {
      if (NonNullableNull(v, s.items.get())) v = *s.items->default_value;
      Default(v, *s.items);
    }
  }
}

std::vector<SchemaError> Validate(const Value& x, const Structural& s) {
  // The check starts with an empty path at the root. An empty result means that the value is
  // valid.
  return Validator().Check(x, s, "").errors;
}

}  // namespace qo::schemas::openapi
