/*
 * Derives Kubernetes CRDs from a Crossplane XRD: one for the composite resource and, when the XRD
 * has claimNames, one for its claim. ProcessXRD runs the whole path: ReadXRD parses the YAML and
 * has DecodeXRD check member types, CreateCRDFromXRD builds the CRDs, and the results are written
 * as YAML files. Both CRDs go through DeriveCRD, which differs only in the names, scope, extra
 * fields and columns it is handed, and which calls CRDVersion for each version. The lookup helpers
 * read a missing or mistyped member as null or "", so wrong types are reported only if DecodeXRD
 * has run first.
 */
#include "internal/schemas/openapi/xrd.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/schemas/openapi/schema_props.h"
#include "lib/gofmt/quote.h"
#include "lib/yaml/reader.h"
#include "lib/yaml/writer.h"

namespace qo::schemas::openapi {
namespace {

using json::Value;

// Also the apiVersion of the owner reference in every derived CRD, whichever version the XRD
// itself has.
constexpr std::string_view kXRDAPIVersionV1 = "apiextensions.crossplane.io/v1";
constexpr std::string_view kXRDAPIVersionV2 = "apiextensions.crossplane.io/v2";
constexpr int64_t kMaxNameLength = 63;

// Decides where Crossplane's own fields go. With kLegacyCluster they sit directly in spec, next to
// the XRD's fields, and include those for claims and connection secrets; with the other two they
// sit under spec.crossplane. Only kNamespaced makes the composite CRD namespaced.
enum class Scope { kLegacyCluster, kNamespaced, kCluster };

Value Str() { return Value{{"type", "string"}}; }

// An object schema. An empty `required` is left out altogether, so the output holds no empty list.
// Obj({{"name", Str()}}, {"name"}) gives an object whose string `name` must be set.
Value Obj(Value props, std::vector<std::string> required = {}) {
  Value s{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

Value NameRef() { return Obj({{"name", Str()}}, {"name"}); }

// Labels are matched by equality only: matchLabels is required and its values must be strings.
Value LabelSelector() {
  return Obj({{"matchLabels", {{"type", "object"}, {"additionalProperties", Str()}}}}, {"matchLabels"});
}

Value Enum(std::initializer_list<std::string_view> values) {
  Value list = Value::array();
  for (auto v : values) list.push_back(v);
  return Value{{"type", "string"}, {"enum", std::move(list)}};
}

// The composition fields of an XR's or a claim's spec.
Value CompositionProps() {
  // A map from field name to schema, not a schema itself, so callers can add fields before they
  // wrap or merge it. None of the fields is required.
  return Value{{"compositionRef", NameRef()},
               {"compositionSelector", LabelSelector()},
               {"compositionRevisionRef", NameRef()},
               {"compositionRevisionSelector", LabelSelector()},
               {"compositionUpdatePolicy", Enum({"Automatic", "Manual"})}};
}

// A reference needs apiVersion and kind, while name and namespace stay optional. The list type
// "atomic" makes server-side apply replace the list as a whole instead of merging items.
Value ResourceRefs(bool with_namespace) {
  Value item = Obj({{"apiVersion", Str()}, {"kind", Str()}, {"name", Str()}}, {"apiVersion", "kind"});
  if (with_namespace) item["properties"]["namespace"] = Str();
  return Value{{"type", "array"}, {"items", std::move(item)}, {"x-kubernetes-list-type", "atomic"}};
}

// Returns the properties to add to the XRD's own spec. For the newer scopes that is the single
// property `crossplane` with everything nested in it, so only that one name can collide with a
// field of the XRD.
Value CompositeSpecProps(Scope scope) {
  if (scope != Scope::kLegacyCluster) {
    Value crossplane = Obj(CompositionProps());
    crossplane["properties"]["resourceRefs"] = ResourceRefs(true);
    crossplane["description"] = "Configures how Crossplane will reconcile this composite resource";
    return Value{{"crossplane", std::move(crossplane)}};
  }
  Value props = CompositionProps();
  // The composite resource is cluster-scoped here while its claim lives in a namespace, so the
  // reference must name the namespace.
  props["claimRef"] = Obj({{"apiVersion", Str()}, {"kind", Str()}, {"name", Str()}, {"namespace", Str()}},
                          {"apiVersion", "kind", "namespace", "name"});
  props["resourceRefs"] = ResourceRefs(false);
  props["writeConnectionSecretToRef"] = Obj({{"name", Str()}, {"namespace", Str()}}, {"name", "namespace"});
  return props;
}

// The policy default comes from the XRD's defaultCompositeDeletePolicy. If that is absent the
// caller passes null, and the field then has no default.
Value ClaimSpecProps(const Value& default_delete_policy) {
  Value props = CompositionProps();
  props["compositeDeletePolicy"] = Enum({"Background", "Foreground"});
  if (default_delete_policy.is_string()) props["compositeDeletePolicy"]["default"] = default_delete_policy;
  props["resourceRef"] = Obj({{"apiVersion", Str()}, {"kind", Str()}, {"name", Str()}}, {"apiVersion", "kind", "name"});
  // Has no namespace, unlike the field of the same name on a legacy composite resource: a claim is
  // itself namespaced.
  props["writeConnectionSecretToRef"] = Obj({{"name", Str()}}, {"name"});
  return props;
}

// A list of type "map" with the key `type` holds at most one condition per type, and server-side
// apply merges it entry by entry. Kubernetes wants such a key to be required or to have a default,
// so `type` has to stay in the required list.
Value Conditions() {
  Value condition = Obj({{"lastTransitionTime", {{"type", "string"}, {"format", "date-time"}}},
                         {"message", Str()},
                         {"observedGeneration", {{"type", "integer"}, {"format", "int64"}}},
                         {"reason", Str()},
                         {"status", Str()},
                         {"type", Str()}},
                        {"lastTransitionTime", "reason", "status", "type"});
  return Value{{"description", "Conditions of the resource."},
               {"type", "array"},
               {"items", std::move(condition)},
               {"x-kubernetes-list-map-keys", Value::array({"type"})},
               {"x-kubernetes-list-type", "map"}};
}

Value ConnectionDetails() { return Obj({{"lastPublishedTime", {{"type", "string"}, {"format", "date-time"}}}}); }

// Every scope gets conditions; connection details and the condition types meant for the claim
// exist only for the legacy scope. The list type "set" forbids duplicates.
Value CompositeStatusProps(Scope scope) {
  Value props{{"conditions", Conditions()}};
  if (scope == Scope::kLegacyCluster) {
    props["connectionDetails"] = ConnectionDetails();
    props["claimConditionTypes"] = Value{{"type", "array"}, {"items", Str()}, {"x-kubernetes-list-type", "set"}};
  }
  return props;
}

Value ClaimStatusProps() { return Value{{"conditions", Conditions()}, {"connectionDetails", ConnectionDetails()}}; }

Value Column(std::string_view name, std::string_view type, std::string_view path) {
  return Value{{"name", name}, {"type", type}, {"jsonPath", path}};
}

// The path of COMPOSITION has to follow the place where CompositeSpecProps puts compositionRef for
// the same scope; otherwise the column stays empty.
Value CompositeColumns(Scope scope) {
  return Value::array({Column("SYNCED", "string", ".status.conditions[?(@.type=='Synced')].status"),
                       Column("READY", "string", ".status.conditions[?(@.type=='Ready')].status"),
                       Column("COMPOSITION", "string",
                              scope == Scope::kLegacyCluster ? ".spec.compositionRef.name"
                                                             : ".spec.crossplane.compositionRef.name"),
                       Column("AGE", "date", ".metadata.creationTimestamp")});
}

Value ClaimColumns() {
  return Value::array({Column("SYNCED", "string", ".status.conditions[?(@.type=='Synced')].status"),
                       Column("READY", "string", ".status.conditions[?(@.type=='Ready')].status"),
                       Column("CONNECTION-SECRET", "string", ".spec.writeConnectionSecretToRef.name"),
                       Column("AGE", "date", ".metadata.creationTimestamp")});
}

// A missing key, or an `obj` that is no object, gives a reference to one shared null, so calls can
// be nested through levels that may not exist. Otherwise the reference points into `obj` and is
// valid only as long as that value lives and keeps the member.
const Value& Member(const Value& obj, std::string_view key) {
  static const Value kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A missing member, one of another type and an empty string all read as "", so callers cannot tell
// them apart.
std::string String(const Value& obj, std::string_view key) {
  const Value& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// Appends the list `extra` to the list member `key` of `s`.
void AppendList(Value& s, std::string_view key, const Value& extra) {
  // Returns before touching `s`, so that an absent or empty list does not leave an empty member
  // behind.
  if (!extra.is_array() || extra.empty()) return;
  Value& list = s[std::string(key)];
  // Indexing has just created a missing member as null; it becomes a list here before anything is
  // pushed.
  if (!list.is_array()) list = Value::array();
  for (const auto& e : extra) list.push_back(e);
}

// Copies the parts of the XRD's spec or status schema `from` into the
// derived `to`: properties, description, required, oneOf and validation
// rules.
void MergeSection(Value& to, const Value& from, bool append) {
  // Without such a section in the XRD the derived one keeps its plain object schema.
  if (!from.is_object()) return;
  if (append) {
    // Appending keeps entries that `to` already has and skips empty lists. The other branch
    // replaces the member and copies it as it stands.
    AppendList(to, "required", Member(from, "required"));
    AppendList(to, "x-kubernetes-validations", Member(from, "x-kubernetes-validations"));
    AppendList(to, "oneOf", Member(from, "oneOf"));
  } else {
    for (std::string_view k : {"required", "x-kubernetes-validations", "oneOf"}) {
      if (from.contains(k)) to[std::string(k)] = from.at(k);
    }
  }
  if (from.contains("description")) to["description"] = from.at("description");
  if (const Value& props = Member(from, "properties"); props.is_object()) {
    // A property of the same name in `to` is overwritten. Keywords other than the ones handled
    // here are not carried over, so one such as additionalProperties on the section itself does
    // not reach the CRD.
    for (const auto& [k, v] : props.items()) to["properties"][k] = v;
  }
}

// One version of a derived CRD; `extra_spec` and `extra_status` are the
// fields Crossplane adds, `columns` its printer columns.
Result<Value> CRDVersion(const Value& vr, const Value& extra_spec, const Value& extra_status, const Value& columns) {
  std::string name = String(vr, "name");
  const Value& raw = Member(Member(vr, "schema"), "openAPIV3Schema");
  auto parsed = DecodeSchemaProps(raw, "openAPIV3Schema");
  if (!parsed) {
    // The version's name is put in front, since an XRD can have several versions and the inner
    // error does not say which one failed.
    return Fail(Wrapf(Wrap(parsed.error(), "cannot parse validation schema"), "cannot generate CRD version {}", name));
  }
  const Value& s = *parsed;

  int64_t max_length = kMaxNameLength;
  const Value& old = Member(Member(Member(Member(s, "properties"), "metadata"), "properties"), "name");
  // The XRD can tighten the limit on metadata.name but not raise it: a maxLength of 40 gives 40,
  // one of 100 gives 63, and one that is not an integer is ignored.
  if (const Value& ml = Member(old, "maxLength"); ml.is_number_integer() && ml.get<int64_t>() < max_length) {
    max_length = ml.get<int64_t>();
  }
  // The root is built afresh rather than copied. From the XRD's schema it takes only the name
  // limit above, the description and the spec and status sections, so other properties or rules at
  // the top level do not reach the CRD.
  Value root{{"type", "object"},
             {"required", Value::array({"spec"})},
             {"properties",
              {{"apiVersion", Str()},
               {"kind", Str()},
               {"metadata", Obj({{"name", {{"type", "string"}, {"maxLength", max_length}}}})},
               {"spec", Obj(Value::object())},
               {"status", Obj(Value::object())}}}};
  if (s.contains("description")) root["description"] = s.at("description");

  // `spec` and `status` are references into `root`, so both have to be finished before `root` is
  // moved into the result.
  Value& spec = root["properties"]["spec"];
  MergeSection(spec, Member(Member(s, "properties"), "spec"), true);
  // Runs after the merge so that Crossplane's fields win: if the XRD declares its own
  // compositionRef in a legacy spec, the schema from CompositionProps replaces it.
  for (const auto& [k, v] : extra_spec.items()) spec["properties"][k] = v;

  Value& status = root["properties"]["status"];
  MergeSection(status, Member(Member(s, "properties"), "status"), false);
  for (const auto& [k, v] : extra_status.items()) status["properties"][k] = v;

  Value printer = Value::array();
  // The XRD's own columns come first, followed by Crossplane's.
  if (const Value& own = Member(vr, "additionalPrinterColumns"); own.is_array()) printer = own;
  for (const auto& c : columns) printer.push_back(c);

  // The version marked referenceable becomes the storage version. A flag that is missing or not a
  // boolean counts as false, because a CRD version must state both. The status subresource is
  // always on, so status is written through its own endpoint.
  Value out{{"name", name},
            {"served", Member(vr, "served").is_boolean() ? Member(vr, "served") : Value(false)},
            {"storage", Member(vr, "referenceable").is_boolean() ? Member(vr, "referenceable") : Value(false)},
            {"schema", {{"openAPIV3Schema", std::move(root)}}},
            {"subresources", {{"status", Value::object()}}},
            {"additionalPrinterColumns", std::move(printer)}};
  // Written only when set, so other versions carry no `deprecated: false`.
  if (FlagSet(vr, "deprecated")) out["deprecated"] = true;
  if (const Value& w = Member(vr, "deprecationWarning"); w.is_string()) out["deprecationWarning"] = w;
  return out;
}

// A known spec.scope wins. If it is missing or unknown, the apiVersion decides: v2 gives
// kNamespaced, anything else kLegacyCluster. A v1 XRD without a scope is therefore a legacy one.
Scope ScopeOf(const Value& xrd) {
  std::string scope = String(Member(xrd, "spec"), "scope");
  if (scope == "Namespaced") return Scope::kNamespaced;
  if (scope == "Cluster") return Scope::kCluster;
  if (scope == "LegacyCluster") return Scope::kLegacyCluster;
  return String(xrd, "apiVersion") == kXRDAPIVersionV2 ? Scope::kNamespaced : Scope::kLegacyCluster;
}

// A CRD with the metadata, names and versions Crossplane gives it; `names`
// are the XRD's names or claim names.
Result<Value> DeriveCRD(const Value& xrd, const std::string& crd_name, const Value& names, std::string_view category,
                        std::string_view scope, const Value& extra_spec, const Value& extra_status,
                        const Value& columns) {
  const Value& spec = Member(xrd, "spec");
  // A null creationTimestamp is what Go's Kubernetes types write for an object that was not
  // created yet.
  Value metadata{{"name", crd_name}, {"creationTimestamp", nullptr}};
  const Value& own_meta = Member(spec, "metadata");
  // Taken from spec.metadata, which is meant for the CRD. Labels and annotations on the XRD itself
  // are not copied.
  for (std::string_view k : {"labels", "annotations"}) {
    if (const Value& m = Member(own_meta, k); m.is_object() && !m.empty()) metadata[std::string(k)] = m;
  }
  // Makes the XRD the controlling owner of the CRD. The uid is "" when the XRD comes from a file
  // that has none.
  metadata["ownerReferences"] = Value::array({Value{{"apiVersion", kXRDAPIVersionV1},
                                                    {"kind", "CompositeResourceDefinition"},
                                                    {"name", String(Member(xrd, "metadata"), "name")},
                                                    {"uid", String(Member(xrd, "metadata"), "uid")},
                                                    {"controller", true},
                                                    {"blockOwnerDeletion", true}}});

  Value crd_names = Value::object();
  // Plural and kind are written even when empty, while the optional names below are left out.
  crd_names["plural"] = String(names, "plural");
  crd_names["kind"] = String(names, "kind");
  for (std::string_view k : {"singular", "listKind"}) {
    if (std::string v = String(names, k); !v.empty()) crd_names[std::string(k)] = v;
  }
  if (const Value& sn = Member(names, "shortNames"); sn.is_array() && !sn.empty()) crd_names["shortNames"] = sn;
  // Works on a copy, so the XRD's list stays as it is, and puts `category` after the XRD's own
  // entries.
  Value categories = Value::array();
  if (const Value& c = Member(names, "categories"); c.is_array()) categories = c;
  categories.push_back(category);
  crd_names["categories"] = std::move(categories);
  // Needs the kind set above. With kind XBucket and no listKind the result is XBucketList.
  if (String(crd_names, "listKind").empty()) crd_names["listKind"] = String(crd_names, "kind") + "List";

  Value versions = Value::array();
  if (const Value& vs = Member(spec, "versions"); vs.is_array()) {
    // The first version that fails ends the derivation, so a CRD never comes out with versions
    // missing.
    for (const auto& vr : vs) versions.push_back(QO_TRY(CRDVersion(vr, extra_spec, extra_status, columns)));
  }

  Value crd_spec{{"group", String(spec, "group")}, {"names", std::move(crd_names)}, {"scope", scope},
                 {"versions", std::move(versions)}};
  if (const Value& conv = Member(spec, "conversion"); conv.is_object()) crd_spec["conversion"] = conv;

  // The empty names and the null storedVersions are how Go writes the status of a CRD that no API
  // server has handled yet.
  return Value{{"apiVersion", "apiextensions.k8s.io/v1"},
               {"kind", "CustomResourceDefinition"},
               {"metadata", std::move(metadata)},
               {"spec", std::move(crd_spec)},
               {"status", {{"acceptedNames", {{"kind", ""}, {"plural", ""}}}, {"storedVersions", nullptr}}}};
}

// Two CRDs in one group cannot share these names. A name the XRD does not set is skipped, and the
// first clash is reported: kind Bucket in both fails on `kind`.
Status CheckClaimNames(const Value& names, const Value& claim_names) {
  for (std::string_view k : {"kind", "plural", "singular", "listKind"}) {
    std::string a = String(names, k);
    if (!a.empty() && a == String(claim_names, k)) {
      return Fail(fmt::format("invalid claim names: claim {} {} must differ from the composite resource's", k,
                              gofmt::Quote(a)));
    }
  }
  return Ok();
}

// Serves both `names` and `claimNames`; `key` goes into the reported path, as in
// "spec.claimNames.plural". The last argument of each check is the Go type to name in the error.
Status CheckNames(const Value& spec, std::string_view key) {
  QO_TRY(CheckMemberType(spec, key, "object", "CompositeResourceDefinitionSpec", fmt::format("spec.{}", key),
                   "v1.CustomResourceDefinitionNames"));
  const Value& names = Member(spec, key);
  for (std::string_view k : {"plural", "singular", "kind", "listKind"}) {
    QO_TRY(CheckMemberType(names, k, "string", "CustomResourceDefinitionNames", fmt::format("spec.{}.{}", key, k), "string"));
  }
  for (std::string_view k : {"shortNames", "categories"}) {
    QO_TRY(CheckMemberType(names, k, "array", "CustomResourceDefinitionNames", fmt::format("spec.{}.{}", key, k),
                     "[]string"));
  }
  return Ok();
}

}  // namespace

// Checks types only and returns the document unchanged, stopping at the first mismatch. It neither
// fills in defaults nor looks at `kind`, so a document of another kind can pass; ProcessXRD tests
// for that.
Result<Value> DecodeXRD(const Value& doc) {
  if (!doc.is_object()) {
    // Carries the kind of a JSON type error, so that callers can recognise it without reading the
    // text.
    return Fail(New(fmt::format("json: cannot decode {} as v1.CompositeResourceDefinition",
                                JSONTypeName(doc)))
                    .WithKind(json::kUnmarshalTypeError));
  }
  QO_TRY(CheckMemberType(doc, "apiVersion", "string", "CompositeResourceDefinition", "apiVersion", "string"));
  QO_TRY(CheckMemberType(doc, "metadata", "object", "CompositeResourceDefinition", "metadata", "v1.ObjectMeta"));
  QO_TRY(CheckMemberType(doc, "spec", "object", "CompositeResourceDefinition", "spec", "v1.CompositeResourceDefinitionSpec"));
  const Value& spec = Member(doc, "spec");
  constexpr std::string_view kSpec = "CompositeResourceDefinitionSpec";
  QO_TRY(CheckMemberType(spec, "group", "string", kSpec, "spec.group", "string"));
  QO_TRY(CheckMemberType(spec, "scope", "string", kSpec, "spec.scope", "v1.CompositeResourceScope"));
  QO_TRY(CheckMemberType(spec, "defaultCompositeDeletePolicy", "string", kSpec, "spec.defaultCompositeDeletePolicy",
                   "v1.CompositeDeletePolicy"));
  QO_TRY(CheckMemberType(spec, "metadata", "object", kSpec, "spec.metadata", "v1.CompositeResourceDefinitionSpecMetadata"));
  QO_TRY(CheckNames(spec, "names"));
  QO_TRY(CheckNames(spec, "claimNames"));
  QO_TRY(CheckMemberType(spec, "versions", "array", kSpec, "spec.versions", "[]v1.CompositeResourceDefinitionVersion"));
  constexpr std::string_view kVersion = "CompositeResourceDefinitionVersion";
  if (const Value& versions = Member(spec, "versions"); versions.is_array()) {
    for (const auto& v : versions) {
      // A null entry fails here too. The paths reported for versions have no index, so the error
      // does not tell which entry is meant.
      if (!v.is_object()) {
        return Fail(UnmarshalTypeError(v, kSpec, "spec.versions", "v1.CompositeResourceDefinitionVersion"));
      }
      QO_TRY(CheckMemberType(v, "name", "string", kVersion, "spec.versions.name", "string"));
      QO_TRY(CheckMemberType(v, "served", "bool", kVersion, "spec.versions.served", "bool"));
      QO_TRY(CheckMemberType(v, "referenceable", "bool", kVersion, "spec.versions.referenceable", "bool"));
      QO_TRY(CheckMemberType(v, "deprecated", "bool", kVersion, "spec.versions.deprecated", "bool"));
      QO_TRY(CheckMemberType(v, "deprecationWarning", "string", kVersion, "spec.versions.deprecationWarning", "string"));
      QO_TRY(CheckMemberType(v, "schema", "object", kVersion, "spec.versions.schema", "v1.CompositeResourceValidation"));
      QO_TRY(CheckMemberType(v, "additionalPrinterColumns", "array", kVersion, "spec.versions.additionalPrinterColumns",
                       "[]v1.CustomResourceColumnDefinition"));
    }
  }
  return doc;
}

Result<Value> ReadXRD(std::string_view text) {
  Value doc = QO_TRY(yaml::YAMLToJSON(text));
  return DecodeXRD(doc);
}

// Expects a document that DecodeXRD has accepted. The composite CRD takes the XRD's own name,
// while the claim's is put together from its plural and the group.
Result<DerivedCRDs> CreateCRDFromXRD(const Value& xrd) {
  const Value& spec = Member(xrd, "spec");
  std::string xrd_name = String(Member(xrd, "metadata"), "name");
  Scope scope = ScopeOf(xrd);
  auto composite = DeriveCRD(xrd, xrd_name, Member(spec, "names"), "composite",
                             scope == Scope::kNamespaced ? "Namespaced" : "Cluster", CompositeSpecProps(scope),
                             CompositeStatusProps(scope), CompositeColumns(scope));
  if (!composite) {
    return Fail(Wrapf(composite.error(), "cannot derive composite CRD from XRD {} for Composite Resource",
                      gofmt::Quote(xrd_name)));
  }
  DerivedCRDs out{std::move(*composite), std::nullopt};

  const Value& claim_names = Member(spec, "claimNames");
  // No claimNames, or a null one, means the XRD offers no claim, and the result holds the
  // composite CRD alone.
  if (claim_names.is_null()) return out;
  // The lambda gathers both ways to fail, clashing names and a failed derivation, so that they get
  // the same wrapping below.
  auto claim = [&]() -> Result<Value> {
    QO_TRY(CheckClaimNames(Member(spec, "names"), claim_names));
    return DeriveCRD(xrd, String(claim_names, "plural") + "." + String(spec, "group"), claim_names, "claim",
                     "Namespaced", ClaimSpecProps(Member(spec, "defaultCompositeDeletePolicy")), ClaimStatusProps(),
                     ClaimColumns());
  }();
  if (!claim) {
    return Fail(Wrapf(claim.error(), "cannot derive composite CRD from XRD {} for Composite Resource Claim",
                      gofmt::Quote(xrd_name)));
  }
  out.claim = std::move(*claim);
  return out;
}

// Nothing is written until the document is known to be an XRD, both CRDs are derived and the
// output folder is found to exist; the folder is not created here.
Result<ProcessedXRD> ProcessXRD(fs::Fs& fs, std::string_view data, std::string_view name,
                                std::string_view output_dir) {
  auto xrd = ReadXRD(data);
  if (!xrd) return Fail(Wrapf(xrd.error(), "failed to unmarshal XRD file {}", gofmt::Quote(name)));
  // A claim or composite resource decodes as an XRD with nothing set; the
  // CRD derived from it would have no group, kind or versions.
  std::string kind = String(*xrd, "kind");
  std::string api_version = String(*xrd, "apiVersion");
  // rfind with position 0 tests for a prefix, so any version of the group passes.
  if (kind != "CompositeResourceDefinition" || api_version.rfind("apiextensions.crossplane.io/", 0) != 0) {
    // Describes what was found instead: "kind Bucket (example.org/v1)", the kind alone without an
    // apiVersion, or "no kind".
    std::string found = kind.empty() ? std::string("no kind")
                                     : fmt::format("kind {}{}", kind, api_version.empty() ? "" : " (" + api_version + ")");
    return Fail(fmt::format("{} holds {}, not an XRD (kind CompositeResourceDefinition of apiextensions.crossplane.io)",
                            gofmt::Quote(name), found));
  }
  DerivedCRDs crds = QO_TRY(CreateCRDFromXRD(*xrd));
  auto folder = fs.Stat(output_dir);
  if (!folder) return Fail(folder.error());
  if (!folder->IsDir()) return Fail(fmt::format("{} is not a folder", output_dir));

  ProcessedXRD out;
  // Names the file after the CRD, for example xbuckets.example.org.yaml, and returns its path.
  // `what` only serves the error text.
  auto write = [&](const Value& crd, std::string_view what) -> Result<std::string> {
    auto text = yaml::JSONToYAML(crd);
    if (!text) return Fail(Wrap(text.error(), fmt::format("failed to marshal {} CRD to YAML", what)));
    std::string path = fs::Join(output_dir, String(Member(crd, "metadata"), "name") + ".yaml");
    QO_TRY(fs::WriteFileAtomic(fs, path, *text, 0644));
    return path;
  };
  // The composite CRD goes first; if writing the claim fails after that, the function returns the
  // error and the first file stays in place.
  out.composite_path = QO_TRY(write(crds.composite, "XR"));
  if (crds.claim) out.claim_path = QO_TRY(write(*crds.claim, "claim"));
  return out;
}

}  // namespace qo::schemas::openapi
