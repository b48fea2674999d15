/*
 * Builds a placeholder object by walking the schema of one CRD version. GenerateExample picks the
 * version and passes its properties to Gen::Properties, which calls itself for nested objects and
 * for lists of objects, and calls OutputValueType for leaves. Lookups go through Member, which
 * reads an absent key as null, so an incomplete schema leads to a fallback value instead of an
 * exception. The random generator is the only mutable shared state, and rng_mu guards it.
 */
#include "internal/crd/example.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/crd/pattern.h"
#include "lib/yaml/reader.h"

namespace qo::crd {

namespace {

const json::Value kNull;

// The result refers into v or to kNull, so v must outlive it. Returning a null for a missing key
// lets calls be nested without a check between them.
const json::Value& Member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

std::string Text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Pattern values differ between runs: the generator is seeded from the
// system's random source once.
std::mt19937_64& Rng() {
  // Initialization of a local static is thread-safe, but each draw changes the generator, so
  // callers hold rng_mu while they use it.
  static std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return rng;
}
std::mutex rng_mu;

// A schema value (default, example, enum entry) as YAML decodes its JSON
// text; none when it does not decode.
std::optional<json::Value> Decode(const json::Value& v) {
  auto decoded = yaml::YAMLToJSON(v.dump());
  if (!decoded) return std::nullopt;
  return *decoded;
}

bool HasProperties(const json::Value& schema) {
  const json::Value& props = Member(schema, "properties");
  return props.is_object() && !props.empty();
}

struct Gen {
  std::string group;
  std::string kind;
  std::string version;
  bool required_only = false;

  // Sources are tried in order: default, example, pattern, enum, type. One that fails to decode or
  // match falls through to the next. The test is whether decoding succeeded, so a decoded false or
  // null is still returned.
  json::Value OutputValueType(const json::Value& schema) const {
    if (schema.contains("default")) {
      if (auto d = Decode(schema["default"])) return *d;
    }
    if (schema.contains("example")) {
      if (auto d = Decode(schema["example"])) return *d;
    }
    std::string pattern = Text(Member(schema, "pattern"));
    if (!pattern.empty()) {
      // The lock covers the whole draw because RandomMatch advances the shared generator. The
      // pattern "([" gives no match, and control goes on to the enum.
      std::lock_guard lock(rng_mu);
      if (auto s = RandomMatch(pattern, Rng())) return *s;
    }
    const json::Value& en = Member(schema, "enum");
    if (en.is_array() && !en.empty()) {
      if (auto d = Decode(en[0])) return *d;
    }
    std::string type = Text(Member(schema, "type"));
    if (type == "array") {
      const json::Value& items = Member(schema, "items");
      if (!items.is_object()) return nullptr;
      // A scalar placeholder of the item's own type, so that the list
      // validates; items without one name their type.
      json::Value item = OutputValueType(items);
      if (item.is_null()) item = Text(Member(items, "type"));
      return json::Value::array({item});
    }
    if (type == "object") return json::Value::object();
    if (type == "string") return "string";
    if (type == "boolean") return true;
    if (type == "integer") {
      const json::Value& min = Member(schema, "minimum");
      // Rounded up: a fractional minimum stays a valid value.
      if (min.is_number()) return static_cast<int64_t>(std::ceil(min.get<double>()));
      return 1;
    }
    return nullptr;
  }

  // The order of the branches matters: nested properties and maps are handled before the names
  // apiVersion and kind, so a property called kind that has its own properties is filled as an
  // object.
  json::Value Properties(const json::Value& props, const json::Value& required) const {
    std::vector<std::string> req;
    if (required.is_array()) {
      for (const auto& r : required) req.push_back(Text(r));
    }
    std::vector<std::string> names;
    for (auto it = props.begin(); it != props.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    json::Value out = json::Value::object();
    for (const std::string& name : names) {
      // The loop runs over the declared properties, so a required name with no schema adds
      // nothing.
      if (required_only && std::find(req.begin(), req.end(), name) == req.end()) continue;
      const json::Value& schema = props[name];
      if (HasProperties(schema)) {
        // The nested schema brings its own required list. With required_only and no such list, the
        // result is an empty object.
        out[name] = Properties(schema["properties"], Member(schema, "required"));
      } else if (schema.is_object() && schema.contains("additionalProperties") &&
                 !schema["additionalProperties"].is_null()) {
        out[name] = json::Value::object();
      } else if (name == "apiVersion") {
        out[name] = group + "/" + version;
      } else if (name == "kind") {
        out[name] = kind;
      } else if (Text(Member(schema, "type")) == "array" && HasProperties(Member(schema, "items"))) {
        // Handled here because OutputValueType would give [{}] for object items, without their
        // fields.
        const json::Value& items = schema["items"];
        out[name] = json::Value::array({Properties(items["properties"], Member(items, "required"))});
      } else {
        out[name] = OutputValueType(schema);
      }
    }
    return out;
  }
};

}  // namespace

Result<json::Value> GenerateExample(const json::Value& crd, bool required_only) {
  const json::Value& spec = Member(crd, "spec");
  const json::Value* selected = nullptr;
  const json::Value& versions = Member(spec, "versions");
  if (versions.is_array()) {
    for (const auto& v : versions) {
      // The comparison is with the boolean true, so an absent flag does not count. The first
      // version with both flags wins.
      if (Member(v, "served") == true && Member(v, "storage") == true) {
        selected = &v;
        break;
      }
    }
  }
  if (selected == nullptr) return Fail("version not found: no served and storage version found in CustomResourceDefinition");
  Gen gen{.group = Text(Member(spec, "group")),
          .kind = Text(Member(Member(spec, "names"), "kind")),
          .version = Text(Member(*selected, "name")),
          .required_only = required_only};
  const json::Value& schema = Member(Member(*selected, "schema"), "openAPIV3Schema");
  if (!schema.is_object()) return Fail(fmt::format("version \"{}\" has no OpenAPI schema", gen.version));
  const json::Value& props = Member(schema, "properties");
  // This fixed list replaces the schema's own required list at the top level. Without properties
  // the walk yields an empty object, and the two lines below still add apiVersion and kind.
  json::Value out = gen.Properties(props.is_object() ? props : json::Value::object(),
                                   json::Value::array({"apiVersion", "kind", "spec", "metadata"}));
  if (!out.contains("apiVersion")) out["apiVersion"] = gen.group + "/" + gen.version;
  if (!out.contains("kind")) out["kind"] = gen.kind;
  return out;
}

}  // namespace qo::crd
