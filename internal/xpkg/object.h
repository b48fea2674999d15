// Package documents and the kind registries that sort them.
//
// A package holds Kubernetes objects: one metadata object (a Provider,
// Configuration, Function, Controller or AddOn, or a project file) and the
// objects it ships (CRDs, XRDs, compositions, operations, webhooks). Each is
// kept as an `Object`: its kind and its JSON form, written back as it was
// read (keys sorted), so nothing a package carries is lost.
//
//   Scheme meta = QO_TRY(BuildMetaScheme());
//   auto [obj, converted] = TryConvert(obj, {kProviderV1});
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/json/json.h"
#include "sdk/apis/meta/meta.h"
#include "sdk/apis/pkg/meta/pkgmeta.h"

namespace qo::xpkg {

using meta::GroupVersionKind;

// Metadata kinds. Defined once in object.cc: an inline definition here would
// have every file that includes this header run its own initialiser at start.
extern const GroupVersionKind kConfigurationV1Alpha1;
extern const GroupVersionKind kProviderV1Alpha1;
extern const GroupVersionKind kFunctionV1Beta1;
extern const GroupVersionKind kConfigurationV1;
extern const GroupVersionKind kProviderV1;
extern const GroupVersionKind kFunctionV1;
extern const GroupVersionKind kProjectV1Alpha1;
extern const GroupVersionKind kProjectV2Alpha1;
extern const GroupVersionKind kControllerV1Alpha1;
extern const GroupVersionKind kAddOnV1Beta1;

// Object kinds the checks look for.
extern const GroupVersionKind kCRDV1;
extern const GroupVersionKind kCRDV1Beta1;
extern const GroupVersionKind kXRDV1;
extern const GroupVersionKind kXRDV2;
extern const GroupVersionKind kCompositionV1;
extern const GroupVersionKind kMRDV1Alpha1;
extern const GroupVersionKind kActivationPolicyV1Alpha1;
extern const GroupVersionKind kValidatingWebhookV1;
extern const GroupVersionKind kMutatingWebhookV1;

// A Kubernetes object of a package: its kind and its JSON form (which
// holds the same apiVersion and kind).
class Object {
 public:
  Object() = default;
  // An object from its JSON form; `gvk` must be what its apiVersion and kind say.
  Object(GroupVersionKind gvk, json::Value doc) : gvk_(std::move(gvk)), doc_(std::move(doc)) {}

  const GroupVersionKind& GVK() const { return gvk_; }
  const json::Value& JSON() const { return doc_; }
  json::Value& MutableJSON() { return doc_; }
  // metadata.name, "" when absent.
  std::string Name() const;
  // metadata.annotations[key], nothing when absent.
  std::optional<std::string> Annotation(std::string_view key) const;
  // Sets metadata.annotations[key], making the map when absent.
  void SetAnnotation(std::string_view key, std::string_view value);

  bool operator==(const Object&) const = default;

 private:
  GroupVersionKind gvk_;
  json::Value doc_;
};

// The group, version and kind an object's JSON form declares. A form
// without a kind fails with "Object 'Kind' is missing in '...'", one
// without a version with "Object 'apiVersion' is missing in '...'".
Result<GroupVersionKind> KindOf(const json::Value& doc);

// A registry of kinds, in registration order.
class Scheme {
 public:
  void Add(GroupVersionKind gvk);
  bool Recognizes(const GroupVersionKind& gvk) const;
  const std::vector<GroupVersionKind>& Kinds() const { return kinds_; }

  // The object `doc` is, when this scheme knows its kind: fails with
  // `no kind "K" is registered for version "g/v"` (kind kNotRegistered) when
  // not, and with the KindOf errors.
  Result<Object> Decode(json::Value doc) const;

 private:
  std::vector<GroupVersionKind> kinds_;
};

// The error kind of a document whose kind a scheme does not know.
inline constexpr ErrorKind kNotRegistered{"xpkg.notRegistered"};

// The package metadata kinds: meta.pkg.crossplane.io v1alpha1 Configuration
// and Provider, v1beta1 Function, v1 Configuration, Provider and Function;
// meta.dev.morvane.io v1alpha1 and v2alpha1 Project; meta.pkg.morvane.io
// v1alpha1 Controller and v1beta1 AddOn.
Result<Scheme> BuildMetaScheme();
// The kinds a package may ship: those of apiextensions.crossplane.io v1,
// v1alpha1 and v2, apiextensions.k8s.io v1beta1 and v1,
// admissionregistration.k8s.io v1 and ops.crossplane.io v1alpha1.
Result<Scheme> BuildObjectScheme();

// Converts an older metadata version into the first of `targets` it
// converts into and returns it with true. Objects that convert into nothing
// (conversion targets themselves, kinds without versions to convert) and
// objects no target accepts come back unchanged with false.
std::pair<Object, bool> TryConvert(const Object& obj, std::initializer_list<GroupVersionKind> targets);

// Whether a metadata kind carries the package fields (crossplane,
// dependsOn, capabilities): the v1 Provider, Configuration and Function,
// Controller and AddOn.
bool IsPackageMeta(const GroupVersionKind& gvk);
// The package fields of such a metadata object. Fails with "meta type is
// not a package" for other kinds, and with the decoding error when the
// fields have the wrong types.
Result<pkgmeta::MetaSpec> PackageFieldsOf(const Object& meta);

}  // namespace qo::xpkg
