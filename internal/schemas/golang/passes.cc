/*
 * Rewrites a parsed OpenAPI document in place to prepare it for generating Go models. The schema
 * passes start at components.schemas and walk down through nested schemas, adding members that
 * carry Go names and types or erasing parts. The document is the only state they share, so each
 * pass sees what earlier ones left behind. The naming passes use one common walk, which lists the
 * schemas, names them under the code-generator lock and visits them after releasing it. One table
 * of shared Kubernetes prefixes drives the replacement, removal and extraction of shared schemas;
 * extraction has to precede removal, since it copies from the same document.
 */
#include "internal/schemas/golang/passes.h"

#include <functional>
#include <mutex>
#include <vector>

#include "internal/schemas/golang/names.h"

namespace qo::schemas::golang {

using json::Value;

namespace {

// The member `key` of `v` when `v` is an object holding it.
Value* Member(Value& v, std::string_view key) {
  // The result points into the document itself: writing through it edits the document, and it must
  // not be used after the member is erased.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}
const Value* Member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member `key` of `v` when it is an object.
Value* ObjectMember(Value& v, std::string_view key) {
  Value* m = Member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// Null when either level is missing or is not an object; the passes then return and leave the
// document as it is.
Value* ComponentSchemas(Value& doc) {
  Value* components = ObjectMember(doc, "components");
  return components == nullptr ? nullptr : ObjectMember(*components, "schemas");
}

bool NonEmptyList(const Value* v) { return v != nullptr && v->is_array() && !v->empty(); }

// A schema that the naming passes name: a component schema, or a property
// or property item schema below one.
struct NamedSchema {
  Value* schema;
  // An index and not a pointer, because the vector may move its elements as it grows. A parent's
  // index is always lower than its children's.
  int parent;            // the schema it is named below; -1 for a component
  int component;         // the component it lies in
  // A view of the key held by the document, so it is valid only while that member exists.
  std::string_view key;  // the component's or the property's name
  bool item;             // a property's item schema
  bool wanted;           // whether the pass visits it
  // Tells a name not yet worked out from one that came out empty, which is a valid result for a
  // component.
  bool ready = false;
  std::string name;
};

// Adds the properties and property items below `schemas[at]`, parents
// before their children.
void AddNamedProperties(std::vector<NamedSchema>& schemas, int at, const std::function<bool(const Value&)>& wanted) {
  Value* props = ObjectMember(*schemas[at].schema, "properties");
  if (props == nullptr) return;
  // Copied before the loop, as the push_back calls below may reallocate the vector and a reference
  // to schemas[at] would dangle.
  int component = schemas[at].component;
  for (auto& [p, prop] : props->items()) {
    int pt = static_cast<int>(schemas.size());
    // Listed even when the pass does not want it, since the names of schemas further down are
    // built from this one.
    schemas.push_back({&prop, at, component, p, false, wanted(prop)});
    AddNamedProperties(schemas, pt, wanted);
    if (Value* items = ObjectMember(prop, "items")) {
      int it = static_cast<int>(schemas.size());
      schemas.push_back({items, pt, component, {}, true, wanted(*items)});
      AddNamedProperties(schemas, it, wanted);
    }
  }
}

// The type name of schemas[i] (the caller holds the code-generator lock): a
// component's is GoFixName of its name; a property's is GoFixName of its
// parent's name followed by the property name with an upper-case first
// letter; an item schema's is its property's followed by "Item".
const std::string& NameOf(std::vector<NamedSchema>& schemas, int i) {
  NamedSchema& s = schemas[static_cast<size_t>(i)];
  // The recursion below only fills in names and adds no entries, so the reference s stays valid.
  // Each name is worked out once, however many children ask for it.
  if (!s.ready) {
    if (s.parent < 0) {
      s.name = GoFixNameLocked(s.key);
    } else if (s.item) {
      // The suffix is added to a finished name and not normalised again: "XNetworkSpecPorts" gives
      // "XNetworkSpecPortsItem".
      s.name = NameOf(schemas, s.parent) + "Item";
    } else {
      const std::string& parent = NameOf(schemas, s.parent);
      std::string text;
      text.reserve(parent.size() + s.key.size());
      text += parent;
      text += s.key;
      // With an empty key the index equals the text's length, where std::string yields its
      // terminating null; the test for an empty key prevents a write there. Otherwise parent
      // "XNetwork" and key "apiVersion" give "XNetworkApiVersion", which normalises to
      // "XNetworkAPIVersion".
      if (char& first = text[parent.size()]; !s.key.empty() && first >= 'a' && first <= 'z') {
        first = static_cast<char>(first - 'a' + 'A');
      }
      s.name = GoFixNameLocked(text);
    }
    s.ready = true;
  }
  return s.name;
}

// Calls visit(schema, type name) for every component schema, and below it
// every property and property item schema, that `wanted` accepts; a
// component whose type name is empty is removed instead.
//
// The schemas are listed first; their names are then worked out under one
// hold of the code-generator lock (only the names that are used: those of
// the wanted schemas, their parents and the components), and visited after
// it is released. Documents are named on many threads at once, and taking
// the lock once per name made the threads queue on it.
template <typename Visit>
void WalkNamedSchemas(Value& doc, const std::function<bool(const Value&)>& wanted, const Visit& visit) {
  Value* components = ComponentSchemas(doc);
  if (components == nullptr) return;
  std::vector<NamedSchema> schemas;
  for (auto& [name, schema] : components->items()) {
    int at = static_cast<int>(schemas.size());
    // The component's own index goes in as its component, so the lookup of the component's name
    // below works for it as well as for its descendants.
    schemas.push_back({&schema, -1, at, name, false, wanted(schema)});
    AddNamedProperties(schemas, at, wanted);
  }
  {
    // The lock is not re-entrant, so nothing called in this block may take it again; NameOf
    // therefore uses GoFixNameLocked.
    std::lock_guard lock(CodeGeneratorLock());
    for (int i = 0; i < static_cast<int>(schemas.size()); i++) {
      // Components are named even when unwanted, because an empty name decides that they are
      // removed.
      if (schemas[i].parent < 0 || schemas[i].wanted) NameOf(schemas, i);
    }
  }
  // Erasing waits until the loop is over, as the listed schemas and keys refer to storage inside
  // the components. The keys are copied for the same reason.
  std::vector<std::string> removed;
  for (const NamedSchema& s : schemas) {
    // Everything below a component without a name is skipped too, so no visitor runs on a schema
    // that is about to go.
    if (schemas[static_cast<size_t>(s.component)].name.empty()) {
      if (s.parent < 0) removed.emplace_back(s.key);
      continue;
    }
    if (s.wanted) visit(*s.schema, s.name);
  }
  for (const auto& name : removed) components->erase(name);
}

}  // namespace

// The position of a row matters: ExtractK8sSchemas looks rows up by the index constants. Only the
// first row has two different alias and path pairs; in the others both pairs are equal.
const std::array<SharedPrefix, kPrefixCount>& SharedPrefixes() {
  static const std::array<SharedPrefix, kPrefixCount> table = {{
      {"io.k8s.apimachinery.pkg.apis.meta.v1", "metacorev1", "dev.morvane.io/models/io/k8s/core/meta/v1", "metav1",
       "dev.morvane.io/models/io/k8s/meta/v1"},
      {"io.k8s.api.core.v1", "corev1", "dev.morvane.io/models/io/k8s/core/v1", "corev1",
       "dev.morvane.io/models/io/k8s/core/v1"},
      {"io.k8s.apimachinery.pkg.runtime", "runtimev1", "dev.morvane.io/models/io/k8s/runtime/v1", "runtimev1",
       "dev.morvane.io/models/io/k8s/runtime/v1"},
      {"io.k8s.apimachinery.pkg.util.intstr", "intstrv1", "dev.morvane.io/models/io/k8s/util/v1", "intstrv1",
       "dev.morvane.io/models/io/k8s/util/v1"},
      {"io.k8s.apimachinery.pkg.api.resource", "resourcev1", "dev.morvane.io/models/io/k8s/resource/v1",
       "resourcev1", "dev.morvane.io/models/io/k8s/resource/v1"},
      {"io.k8s.api.autoscaling.v1", "autoscalingv1", "dev.morvane.io/models/io/k8s/autoscaling/v1",
       "autoscalingv1", "dev.morvane.io/models/io/k8s/autoscaling/v1"},
  }};
  return table;
}

// Expects a bare schema name and so tests its start, unlike SharedRow, which gets whole references
// and searches anywhere in them.
bool IsSharedK8sSchema(std::string_view name) {
  for (const auto& p : SharedPrefixes()) {
    if (name.starts_with(p.prefix)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Naming.

void RenameTypes(Value& doc) {
  // A component ending in ".XNetwork" with a property "spec" that holds an array property "ports"
  // yields XNetwork, XNetworkSpec, XNetworkSpecPorts and XNetworkSpecPortsItem.
  WalkNamedSchemas(
      doc, [](const Value& schema) { return schema.is_object(); },
      [](Value& schema, const std::string& name) {
        schema[std::string(kGoTypeName)] = name;
        schema[std::string(kGoNameAsGiven)] = true;
      });
}

void RenameEnums(Value& doc) {
  WalkNamedSchemas(
      doc,
      [](const Value& schema) {
        const Value* values = Member(schema, "enum");
        return values != nullptr && values->is_array();
      },
      [](Value& schema, const std::string& name) {
        Value names = Value::array();
        for (const auto& v : schema["enum"]) {
          // A value that is not a string still adds an empty entry, which keeps the names aligned
          // with the enum by position. The value is appended unchanged: "XNetworkMode" and "on"
          // give "XNetworkModeon".
          names.push_back(v.is_string() ? name + v.get_ref<const std::string&>() : "");
        }
        schema[std::string(kEnumVarNames)] = std::move(names);
      });
}

// ---------------------------------------------------------------------------
// Number to int.

namespace {

// The schema's own type member stays as it is; only the Go type is added. A list such as
// ["number", "null"] counts as a number, while "integer" is left alone.
void RetypeSchema(Value& schema) {
  const Value* type = Member(schema, "type");
  if (type == nullptr) return;
  bool number = type->is_string() ? *type == "number" : false;
  if (type->is_array()) {
    for (const auto& t : *type) number = number || t == "number";
  }
  if (number) schema[std::string(kGoType)] = "int";
}

// Retypes each property and its item schema, then goes on with the properties of that item schema.
void RetypeProperties(Value& schema) {
  Value* props = ObjectMember(schema, "properties");
  if (props == nullptr) return;
  for (auto& [p, prop] : props->items()) {
    RetypeSchema(prop);
    if (Value* items = ObjectMember(prop, "items")) {
      RetypeSchema(*items);
      RetypeProperties(*items);
    }
  }
}

}  // namespace

void ReplaceNumberWithInt(Value& doc) {
  Value* schemas = ComponentSchemas(doc);
  if (schemas == nullptr) return;
  for (auto& [name, schema] : schemas->items()) {
    RetypeSchema(schema);
    RetypeProperties(schema);
  }
}

// ---------------------------------------------------------------------------
// Optional fields.

namespace {

void EmptyRequired(Value& schema) {
  // Boolean schemas are passed over, as erasing by key needs an object. A missing list is no
  // error.
  if (schema.is_object()) schema.erase("required");
}

void RemovePropertiesRequired(Value& schema) {
  Value* props = ObjectMember(schema, "properties");
  if (props == nullptr) return;
  for (auto& [p, prop] : props->items()) {
    EmptyRequired(prop);
    // Looked up after the erase above, so the pointer is taken from the object in its final shape.
    Value* items = ObjectMember(prop, "items");
    if (items != nullptr) EmptyRequired(*items);
    RemovePropertiesRequired(prop);
    if (items != nullptr) RemovePropertiesRequired(*items);
  }
}

}  // namespace

void RemoveRequired(Value& doc) {
  Value* schemas = ComponentSchemas(doc);
  if (schemas == nullptr) return;
  for (auto& [name, schema] : schemas->items()) {
    EmptyRequired(schema);
    RemovePropertiesRequired(schema);
    if (Value* items = ObjectMember(schema, "items")) RemovePropertiesRequired(*items);
  }
}

// ---------------------------------------------------------------------------
// Validation-only combinators.

namespace {

bool HasMembers(const Value& schema, std::string_view key) { return NonEmptyList(Member(schema, key)); }

bool NonEmptyString(const Value* v) { return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// A missing or empty list does not count, and a single member that shapes the type keeps the whole
// list. An anyOf of {"required": ["a"]} and {"required": ["b"]} qualifies; adding {"type":
// "string"} to it ends that.
bool CombinatorIsValidationOnly(const Value* list) {
  if (!NonEmptyList(list)) return false;
  for (const auto& m : *list) {
    if (!SchemaIsValidationOnly(m)) return false;
  }
  return true;
}

void RemoveSchemaValidationOnlyCombinators(Value& schema) {
  if (!schema.is_object()) return;
  // The outer lists are judged before their members are cleaned. A member that itself holds a
  // non-empty anyOf is not validation-only, so the outer list stays even if the inner one is
  // erased afterwards.
  if (CombinatorIsValidationOnly(Member(schema, "anyOf"))) schema.erase("anyOf");
  if (CombinatorIsValidationOnly(Member(schema, "oneOf"))) schema.erase("oneOf");
  // An allOf is never erased here, but its members are still cleaned like those of the lists that
  // remain.
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    if (Value* list = Member(schema, key); list != nullptr && list->is_array()) {
      for (auto& m : *list) RemoveSchemaValidationOnlyCombinators(m);
    }
  }
  if (Value* props = ObjectMember(schema, "properties")) {
    for (auto& [p, prop] : props->items()) RemoveSchemaValidationOnlyCombinators(prop);
  }
  if (Value* items = ObjectMember(schema, "items")) RemoveSchemaValidationOnlyCombinators(*items);
  if (Value* ap = ObjectMember(schema, "additionalProperties")) RemoveSchemaValidationOnlyCombinators(*ap);
}

}  // namespace

bool SchemaIsValidationOnly(const Value& schema) {
  // A boolean schema is not validation-only, so a combinator that contains one is kept.
  if (!schema.is_object()) return false;
  const Value* type = Member(schema, "type");
  // An empty string or an empty list says nothing about the type and is treated like a missing
  // member.
  if (NonEmptyString(type) || NonEmptyList(type)) return false;
  if (NonEmptyString(Member(schema, "$ref")) || NonEmptyString(Member(schema, "format"))) return false;
  // For these keys any value but null counts, even an empty object or false.
  for (std::string_view key : {"items", "additionalProperties", "not"}) {
    const Value* v = Member(schema, key);
    if (v != nullptr && !v->is_null()) return false;
  }
  if (HasMembers(schema, "enum") || HasMembers(schema, "allOf") || HasMembers(schema, "anyOf") ||
      HasMembers(schema, "oneOf")) {
    return false;
  }
  if (const Value* d = Member(schema, "default"); d != nullptr && !d->is_null()) return false;
  if (const Value* props = Member(schema, "properties"); props != nullptr && props->is_object()) {
    // Properties alone do not shape a type as long as each is itself validation-only: one holding
    // just a "pattern" passes, one with a type does not.
    for (const auto& [p, prop] : props->items()) {
      if (!SchemaIsValidationOnly(prop)) return false;
    }
  }
  // What gets here carries only constraints or notes, such as "required" or "minimum". An empty
  // schema passes as well.
  return true;
}

void RemoveValidationOnlyCombinators(Value& doc) {
  Value* schemas = ComponentSchemas(doc);
  if (schemas == nullptr) return;
  for (auto& [name, schema] : schemas->items()) RemoveSchemaValidationOnlyCombinators(schema);
}

// ---------------------------------------------------------------------------
// References to shared schemas.

namespace {

// The prefix may stand anywhere, because a reference has a path such as "#/components/schemas/"
// ahead of the schema name. The first matching row wins.
const SharedPrefix* SharedRow(std::string_view ref) {
  for (const auto& p : SharedPrefixes()) {
    if (ref.find(p.prefix) != std::string_view::npos) return &p;
  }
  return nullptr;
}

// The view refers to the string inside the schema, so a caller that erases "$ref" must copy it
// first.
std::string_view RefOf(const Value& schema) {
  const Value* ref = Member(schema, "$ref");
  return ref != nullptr && ref->is_string() ? std::string_view(ref->get_ref<const std::string&>()) : std::string_view();
}

void SetTypeAndImport(Value& schema, std::string_view ref, bool crd_form) {
  size_t dot = ref.rfind('.');
  const SharedPrefix* row = SharedRow(ref);
  // Without a dot or a matching row the schema is left untouched. Otherwise
  // "#/components/schemas/io.k8s.api.core.v1.PodSpec" becomes the Go type "corev1.PodSpec", with
  // the import recorded beside it.
  if (dot == std::string_view::npos || row == nullptr) return;
  std::string_view alias = crd_form ? row->crd_alias : row->alias;
  std::string_view path = crd_form ? row->crd_path : row->path;
  schema[std::string(kGoType)] = std::string(alias) + "." + std::string(ref.substr(dot + 1));
  schema[std::string(kGoTypeImport)] = Value{{"path", path}, {"name", alias}};
}

void ReplaceReferences(Value& schema, bool crd_form) {
  if (!schema.is_object()) return;
  // A copy of the reference, since members are added to the schema and "$ref" is erased while its
  // text is in use.
  if (std::string ref(RefOf(schema)); !ref.empty() && SharedRow(ref) != nullptr) {
    SetTypeAndImport(schema, ref, crd_form);
    schema.erase("$ref");
  }
  if (Value* all = Member(schema, "allOf"); NonEmptyList(all)) {
    // An allOf is replaced as a whole only if every member refers to a shared schema; the first
    // member then supplies the type and the others are dropped with the list. In a mixed list each
    // member is handled by itself.
    bool shared = true;
    for (const auto& m : *all) {
      std::string_view ref = RefOf(m);
      shared = shared && !ref.empty() && SharedRow(ref) != nullptr;
    }
    if (shared) {
      std::string ref((*all)[0]["$ref"].get_ref<const std::string&>());
      SetTypeAndImport(schema, ref, crd_form);
      schema.erase("allOf");
    } else {
      for (auto& m : *all) ReplaceReferences(m, crd_form);
    }
  }
  for (std::string_view key : {"oneOf", "anyOf"}) {
    if (Value* list = Member(schema, key); list != nullptr && list->is_array()) {
      for (auto& m : *list) ReplaceReferences(m, crd_form);
    }
  }
}

void ReferenceProperties(Value& schema, bool crd_form) {
  Value* props = ObjectMember(schema, "properties");
  if (props == nullptr) return;
  for (auto& [p, prop] : props->items()) {
    // ReplaceReferences deals with the property's own reference and its combinators; the recursion
    // that follows reaches the properties nested in it.
    ReplaceReferences(prop, crd_form);
    ReferenceProperties(prop, crd_form);
    for (std::string_view key : {"items", "additionalProperties"}) {
      if (Value* sub = ObjectMember(prop, key)) {
        ReplaceReferences(*sub, crd_form);
        ReferenceProperties(*sub, crd_form);
      }
    }
  }
}

void ReferenceAll(Value& doc, bool crd_form) {
  Value* schemas = ComponentSchemas(doc);
  if (schemas == nullptr) return;
  for (auto& [name, schema] : schemas->items()) {
    ReplaceReferences(schema, crd_form);
    ReferenceProperties(schema, crd_form);
  }
}

}  // namespace

// The two forms walk alike and differ only in which alias and path pair they take from the row.
void ReferenceK8sTypes(Value& doc) { ReferenceAll(doc, false); }
void ReferenceK8sTypesForCRDs(Value& doc) { ReferenceAll(doc, true); }

// ---------------------------------------------------------------------------
// Removing and keeping.

void RemoveK8s(Value& doc) {
  // A "$ref" to a schema erased here would lose its target, so references to shared schemas have
  // to be replaced by Go types beforehand.
  Value* schemas = ComponentSchemas(doc);
  if (schemas == nullptr) return;
  for (auto it = schemas->begin(); it != schemas->end();) {
    if (IsSharedK8sSchema(it.key())) {
      // Erasing invalidates the iterator, so the loop continues from the one that erase returns.
      it = schemas->erase(it);
    } else {
      ++it;
    }
  }
}

void KeepOnlyComponents(Value& doc) {
  if (!doc.is_object()) return;
  for (std::string_view key : {"paths", "servers", "security", "externalDocs"}) doc.erase(key);
}

// ---------------------------------------------------------------------------
// Defaults of apiVersion and kind.

void AddDefaults(Value& doc) {
  Value* schemas = ComponentSchemas(doc);
  if (schemas == nullptr) return;
  for (auto& [name, schema] : schemas->items()) {
    const Value* gvks = Member(schema, kGroupVersionKind);
    if (gvks == nullptr || !gvks->is_array()) continue;
    const Value* gvk = nullptr;
    // Only the first object in the list is used; later group, version and kind entries have no
    // effect on the defaults.
    for (const auto& e : *gvks) {
      if (e.is_object()) {
        gvk = &e;
        break;
      }
    }
    if (gvk == nullptr) continue;
    auto text = [&](std::string_view key) {
      const Value* v = Member(*gvk, key);
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    std::string group = text("group"), version = text("version"), kind = text("kind");
    // Group "apps" and version "v1" give "apps/v1"; the core group is empty, so its version stands
    // alone as "v1".
    std::string api_version = group.empty() ? version : group + "/" + version;
    Value* props = ObjectMember(schema, "properties");
    if (props == nullptr) continue;
    // An existing default is overwritten, but a property that the schema lacks is not created.
    if (Value* p = ObjectMember(*props, "apiVersion")) (*p)["default"] = api_version;
    if (Value* p = ObjectMember(*props, "kind")) (*p)["default"] = kind;
  }
}

// ---------------------------------------------------------------------------

std::map<int, std::map<std::string, Value>> ExtractK8sSchemas(const Value& doc, const ExtractFilter& take) {
  // Gives the order in which prefixes are tried, which settles the group of a name that contains
  // more than one of them.
  static constexpr std::array<int, kPrefixCount> kOrder = {kMeta, kRuntime, kCore, kIntstr, kResource, kAutoscaling};
  std::map<int, std::map<std::string, Value>> groups;
  const Value* components = Member(doc, "components");
  const Value* schemas = components == nullptr ? nullptr : Member(*components, "schemas");
  if (schemas == nullptr || !schemas->is_object()) return groups;
  for (const auto& [name, schema] : schemas->items()) {
    for (int i : kOrder) {
      if (name.find(SharedPrefixes()[i].prefix) != std::string::npos) {
        // An empty filter takes everything. The search ends at the first matching prefix even if
        // the filter refuses the schema, so it is never offered again under another group, and a
        // group with nothing taken has no entry in the result.
        if (!take || take(i, name)) groups[i][name] = schema;
        break;
      }
    }
  }
  return groups;
}

}  // namespace qo::schemas::golang
