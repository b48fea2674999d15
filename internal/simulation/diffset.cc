// The differences of a finished simulation: created and deleted objects as
// the simulation lists them, and for every updated object the field changes
// between its cloned state (kept in an annotation when the control plane
// was copied) and its state in the simulated control plane now.
#include <fmt/format.h>

#include "internal/diff/compare.h"
#include "internal/diff/fieldpath.h"
#include "internal/kube/watch.h"
#include "internal/simulation/run.h"
#include "lib/gofmt/quote.h"
#include "lib/json/parse.h"

namespace qo::simulation {

namespace {

using spaces::v1alpha1::ChangedObjectReference;

// The fields every copy of an object changes, removed from both sides
// before comparing.
const std::vector<std::string>& IgnoredFields() {
  // Annotation keys contain dots and slashes, so they are written in brackets and quotes to be
  // taken as one step of the path. The list is built on the first call and reused afterwards.
  static const std::vector<std::string> kFields = {
      fmt::format("metadata.annotations['{}']", kClonedStateAnnotation),
      "metadata.annotations['kubectl.kubernetes.io/last-applied-configuration']",
      "metadata.creationTimestamp",
      "metadata.finalizers",
      "metadata.generateName",
      "metadata.generation",
      "metadata.managedFields",
      "metadata.ownerReferences",
      "metadata.resourceVersion",
      "metadata.uid",
      "spec.compositionRevisionRef",
  };
  return kFields;
}
// Kept apart from the fixed fields because it must first be expanded against the object at hand:
// with two conditions it stands for the paths through conditions[0] and conditions[1].
constexpr std::string_view kWildcardField = "status.conditions[*].lastTransitionTime";

// "{v1 ConfigMap name namespace}", the namespace left out when absent.
std::string RefText(const ChangedObjectReference& ref) {
  std::string out = "{" + ref.api_version + " " + ref.kind + " " + ref.name;
  if (ref.namespace_) out += " " + *ref.namespace_;
  return out + "}";
}

// The object in a cloned-state annotation; a list of objects, or anything
// that is no object with a kind, is refused.
Result<json::Value> DecodeClonedState(const std::string& text, const ChangedObjectReference& ref) {
  auto decode_error = [&](const Error& cause) {
    return Wrapf(cause, "previous cloned state annotation on {} could not be decoded", RefText(ref));
  };
  // The annotation is plain text taken from the cluster, so each assumption about it is checked in
  // turn: valid JSON, then an object, then a kind.
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(decode_error(parsed.error()));
  if (!parsed->is_object()) {
    return Fail(decode_error(Errorf("json: cannot unmarshal {} into an object", parsed->type_name())));
  }
  auto kind = parsed->find("kind");
  // An absent, a non-string and an empty kind all give the same message. The type test has to come
  // before get_ref, which requires a string.
  if (kind == parsed->end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) {
    return Fail(decode_error(Error("Object 'Kind' is missing")));
  }
  auto items = parsed->find("items");
  // Both signs are needed: a kind ending in "List" and an items array. An ordinary object whose
  // kind merely ends that way passes as long as it has no such array.
  if (kind->get_ref<const std::string&>().ends_with("List") && items != parsed->end() && items->is_array()) {
    return Fail("before object not unstructured");
  }
  return std::move(*parsed);
}

}  // namespace

// Kinds left out of a diff set whatever the caller asks for. Entries have no version, so one entry
// covers all versions of its kind.
const std::vector<GroupKind>& AlwaysSkipped() {
  static const std::vector<GroupKind> kSkipped = {
      {"apiextensions.crossplane.io", "CompositionRevision"},
      {"pkg.crossplane.io", "ConfigurationRevision"},
      {"pkg.crossplane.io", "Function"},
      {"pkg.crossplane.io", "FunctionRevision"},
      {"pkg.crossplane.io", "DeploymentRuntimeConfig"},
      {"pkg.crossplane.io", "Lock"},
  };
  return kSkipped;
}

// Works in place and in two phases: all paths are collected first, then deleted. An error can come
// from either phase, so after a failure the object may already have lost some of its fields and
// shouldn't be compared.
Status RemoveFieldsForDiff(json::Value& obj) {
  std::vector<diff::FieldPath> paths;
  for (const auto& f : IgnoredFields()) {
    auto p = diff::ParseFieldPath(f);
    if (!p) return Fail(Wrap(p.error(), "cannot delete field"));
    paths.push_back(std::move(*p));
  }
  auto wildcard = diff::ParseFieldPath(kWildcardField);
  if (!wildcard) return Fail(Wrap(wildcard.error(), "unable to expand wildcards in ignored fields"));
  // Expanded while the object is still whole. Deleting a lastTransitionTime removes a key and not
  // a list element, so the indexes found here stay right for the later paths.
  auto expanded = diff::ExpandWildcards(obj, *wildcard);
  if (!expanded) return Fail(Wrap(expanded.error(), "unable to expand wildcards in ignored fields"));
  paths.insert(paths.end(), expanded->begin(), expanded->end());
  for (const auto& p : paths) {
    // Most objects lack some of these fields, a ConfigMap for instance has no
    // spec.compositionRevisionRef, so deleting an absent field must count as success.
    if (auto s = diff::DeleteField(obj, p); !s) return Fail(Wrap(s.error(), "cannot delete field"));
  }
  // The Space adds the cloned-state annotation to objects that had no
  // annotations at all; the empty map its removal leaves is no change.
  if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) {
    // Has to follow the deletions, since only they can leave the map empty. A map that still holds
    // another annotation stays.
    if (auto a = md->find("annotations"); a != md->end() && a->is_object() && a->empty()) md->erase(a);
  }
  return Ok();
}

// Goes through the changes in order and keeps that order in the result. Creations and deletions
// are passed on without field changes; any other change is treated as an update, for which the
// live object is fetched and compared with its cloned state. The first error ends the call and
// drops what was gathered so far.
Result<std::vector<diff::ResourceDiff>> Run::CreateResourceDiffSet(
    const ctx::Ctx& ctx, const kubeconfig::RestConfig& config,
    const std::vector<spaces::v1alpha1::SimulationChange>& changes, const std::vector<GroupKind>& skip) const {
  auto client = kube::Client::New(config);
  if (!client) return Fail(Wrap(client.error(), "unable to create resource lookup client"));
  kube_helpers::DiscoveryResourceLookup lookup(*client);

  Debug(fmt::format("iterating over {} changes\n", changes.size()));
  std::vector<GroupKind> skipped = AlwaysSkipped();
  skipped.insert(skipped.end(), skip.begin(), skip.end());

  std::vector<diff::ResourceDiff> out;
  for (const auto& change : changes) {
    const ChangedObjectReference& ref = change.object_reference;
    kube::GroupVersion gv = kube::GroupVersion::Parse(ref.api_version);
    kube::GroupVersionKind gvk{gv.group, gv.version, ref.kind};
    // Compared by group and kind only, so CompositionRevision is skipped in v1 and in v1beta1
    // alike. Skipping comes before the lookup, so a skipped kind needn't be served by the control
    // plane.
    if (std::ranges::find(skipped, GroupKind{gvk.group, gvk.kind}) != skipped.end()) {
      Debug(fmt::format("skipping gvk {{Group:{} Version:{} Kind:{}}}\n", gvk.group, gvk.version, gvk.kind));
      continue;
    }
    // Done for creations and deletions as well, so a kind that isn't served fails the whole set
    // even when no object would be fetched.
    auto resource = lookup.Get(ctx, gvk);
    if (!resource) {
      Debug(fmt::format("unable to find gvk from lookup {}\n", gofmt::Quote(gvk.String())));
      return Fail(resource.error());
    }
    if (change.change == "Create" || change.change == "Delete") {
      out.push_back({change, {}});
      Debug(fmt::format("appended {} to diff set for {}\n", change.change == "Create" ? "create" : "delete",
                        RefText(ref)));
      continue;
    }
    kube::GroupVersionResource gvr{resource->group, resource->version, resource->name};
    // Cluster-scoped objects carry no namespace in the reference and are fetched with an empty
    // one.
    auto current = client->Get(ctx, gvr, ref.namespace_.value_or(""), ref.name);
    if (!current) return Fail(Wrap(current.error(), "unable to get object from simulated control plane"));

    const json::Value* annotations = kube::NestedField(*current, {"metadata", "annotations"});
    // Points into the fetched object, so the annotation has to be decoded before that object is
    // moved from below.
    const json::Value* cloned = nullptr;
    if (annotations != nullptr && annotations->is_object()) {
      auto it = annotations->find(std::string(kClonedStateAnnotation));
      // An annotation of another type than string is treated as if it were absent.
      if (it != annotations->end() && it->is_string()) cloned = &*it;
    }
    // Without an earlier state there is nothing to compare with. The object is left out and the
    // loop goes on; this is no error.
    if (cloned == nullptr) {
      Debug(fmt::format("object {} is missing the previous cloned state annotation\n", RefText(ref)));
      continue;
    }
    json::Value before = QO_TRY(DecodeClonedState(cloned->get_ref<const std::string&>(), ref));
    json::Value after = std::move(*current);
    // Both sides must be stripped alike, or an ignored field left on one of them would show up as
    // added or removed.
    if (auto s = RemoveFieldsForDiff(after); !s) return Fail(Wrap(s.error(), "unable to remove fields before diff"));
    if (auto s = RemoveFieldsForDiff(before); !s) return Fail(Wrap(s.error(), "unable to remove fields before diff"));
    // The earlier state comes first: a field found only in the second argument counts as added,
    // one found only in the first as removed.
    std::vector<diff::Change> fields = diff::Compare(before, after);
    // An update that touched nothing but ignored fields ends here, without an entry and without a
    // debug line.
    if (fields.empty()) continue;
    out.push_back({change, std::move(fields)});
    Debug(fmt::format("appended update to diff set for {}\n", RefText(ref)));
  }
  return out;
}

}  // namespace qo::simulation
