/*
 * Decides whether a parsed package is acceptable for its kind by running small stateless checks
 * over it. A linter holds three lists: checks of the whole package, of its metadata and of its
 * other objects; the first failure ends the run and its error goes to the caller as it is. The
 * factories near the end assemble these lists from the predicates above them, and LinterFor picks
 * a factory by the metadata's kind. Where several object kinds are allowed, Or combines their
 * predicates into one check.
 */
#include "internal/xpkg/lint.h"

#include <fmt/format.h>

#include "lib/semver/semver.h"

namespace qo::xpkg {

// The package checks must come first: a package without metadata would skip the metadata loop and
// pass it, and OneMeta in `pre_` is what refuses it. Likewise a package without other objects
// passes the last loop. One object goes through its whole list before the next is looked at.
Status PackageLinter::Lint(const Package& pkg) const {
  for (const auto& fn : pre_) QO_TRY(fn(pkg));
  for (const Object& m : pkg.GetMeta()) {
    for (const auto& fn : per_meta_) QO_TRY(fn(m));
  }
  for (const Object& o : pkg.GetObjects()) {
    for (const auto& fn : per_object_) QO_TRY(fn(o));
  }
  return Ok();
}

LinterPtr NewPackageLinter(std::vector<PackageLinterFn> pre, std::vector<ObjectLinterFn> per_meta,
                           std::vector<ObjectLinterFn> per_object) {
  return std::make_shared<PackageLinter>(std::move(pre), std::move(per_meta), std::move(per_object));
}

ObjectLinterFn Or(std::vector<ObjectLinterFn> fns) {
  // The closure owns the list, so the check can outlive the call to Or and be run on many objects.
  // An empty list accepts nothing.
  return [fns = std::move(fns)](const Object& o) -> Status {
    std::string errs;
    for (const auto& fn : fns) {
      // Looked at just when the check's turn comes: {IsCRD, nullptr} still passes a CRD, while
      // {nullptr, IsCRD} fails it. The texts gathered so far are dropped in favour of this error.
      if (!fn) return Fail("linter function is nil");
      Status st = fn(o);
      if (st) return Ok();
      if (!errs.empty()) errs += ", ";
      errs += st.error().Message();
    }
    return Fail(fmt::format("object did not pass any of the linters with following errors: {}", errs));
  };
}

Status OneMeta(const Package& pkg) {
  if (pkg.GetMeta().size() != 1) return Fail("not exactly one package meta type");
  return Ok();
}

Status AtLeastOneCRD(const Package& pkg) {
  for (const Object& o : pkg.GetObjects()) {
    // Stricter than IsCRD, which also takes v1beta1. A package whose CRDs are all v1beta1 fails
    // here although each object would pass.
    if (o.GVK() == kCRDV1) return Ok();
  }
  return Fail("package doesn't contain any CRDs");
}

namespace {

// Adds the group, version and kind that were found, so that the reader of a long Or message can
// tell which object was refused.
Error GotGVK(std::string_view what, const Object& o) {
  return New(fmt::format("{}; got Group: {}, Version: {}, Kind: {}", what, o.GVK().group, o.GVK().version,
                         o.GVK().kind));
}

Status IsMetaKind(const Object& o, const GroupVersionKind& target, std::string_view text) {
  if (o.GVK() == target) return Ok();
  // Just the success flag matters; the converted object is thrown away, so the package keeps its
  // older version.
  if (TryConvert(o, {target}).second) return Ok();
  return Fail(std::string(text));
}

}  // namespace

Status IsCRD(const Object& o) {
  if (o.GVK() == kCRDV1 || o.GVK() == kCRDV1Beta1) return Ok();
  return Fail("object is not a CRD");
}
Status IsMRD(const Object& o) {
  if (o.GVK() == kMRDV1Alpha1) return Ok();
  return Fail("object is not an MRD");
}
Status IsActivationPolicy(const Object& o) {
  if (o.GVK() == kActivationPolicyV1Alpha1) return Ok();
  return Fail("object is not an ManagedResourceActivationPolicy");
}
Status IsXRD(const Object& o) {
  if (o.GVK() == kXRDV1 || o.GVK() == kXRDV2) return Ok();
  return Fail(GotGVK("object is not a CompositeResourceDefinition (XRD)", o));
}
Status IsComposition(const Object& o) {
  if (o.GVK() == kCompositionV1) return Ok();
  return Fail(GotGVK("object is not a Composition", o));
}
// Three kinds share one group and version. The version is compared exactly, so the same kinds in
// another version are refused.
Status IsOperation(const Object& o) {
  const auto& g = o.GVK();
  if (g.group == "ops.crossplane.io" && g.version == "v1alpha1" &&
      (g.kind == "Operation" || g.kind == "CronOperation" || g.kind == "WatchOperation")) {
    return Ok();
  }
  return Fail(GotGVK("object is not an Operation", o));
}
Status IsValidatingWebhookConfiguration(const Object& o) {
  if (o.GVK() == kValidatingWebhookV1) return Ok();
  return Fail("object is not a ValidatingWebhookConfiguration");
}
Status IsMutatingWebhookConfiguration(const Object& o) {
  if (o.GVK() == kMutatingWebhookV1) return Ok();
  return Fail("object is not a MutatingWebhookConfiguration");
}

Status IsProvider(const Object& o) { return IsMetaKind(o, kProviderV1, "package meta type is not Provider"); }
Status IsConfiguration(const Object& o) {
  return IsMetaKind(o, kConfigurationV1, "package meta type is not Configuration");
}
Status IsFunction(const Object& o) { return IsMetaKind(o, kFunctionV1, "package meta type is not Function"); }
Status IsController(const Object& o) {
  return IsMetaKind(o, kControllerV1Alpha1, "package meta type is not Morvane Controller");
}
Status IsAddOn(const Object& o) { return IsMetaKind(o, kAddOnV1Beta1, "package meta type is not Morvane AddOn"); }

// Brings Provider and Configuration metadata to their current version before reading the fields.
// The conversion flag isn't looked at, because PackageFieldsOf gives the error for a kind without
// package fields.
Status PackageValidSemver(const Object& o) {
  Object m = TryConvert(o, {kProviderV1, kConfigurationV1}).first;
  pkgmeta::MetaSpec spec = QO_TRY(PackageFieldsOf(m));
  // The constraint is optional: metadata that names none passes.
  if (!spec.crossplane) return Ok();
  // Tests the syntax alone; the constraint isn't compared with a running version.
  auto c = semver::Constraints::Parse(spec.crossplane->version);
  if (!c) return Fail(Wrap(c.error(), "package version constraints are poorly formatted"));
  return Ok();
}

// The order inside Or is also the order of the texts in its failure message, which the tests
// compare word for word.
LinterPtr NewConfigurationLinter() {
  return NewPackageLinter({OneMeta}, {IsConfiguration, PackageValidSemver},
                          {Or({IsXRD, IsComposition, IsCRD, IsOperation, IsActivationPolicy})});
}
LinterPtr NewProviderLinter() {
  return NewPackageLinter(
      {OneMeta}, {IsProvider, PackageValidSemver},
      {Or({IsCRD, IsMRD, IsValidatingWebhookConfiguration, IsMutatingWebhookConfiguration})});
}
// Has no PackageValidSemver, so a malformed constraint in a Function's metadata doesn't fail. With
// a single allowed object kind, IsCRD is used without Or and its error appears plain.
LinterPtr NewFunctionLinter() { return NewPackageLinter({OneMeta}, {IsFunction}, {IsCRD}); }
// OneMeta comes before AtLeastOneCRD, so a package that breaks both rules reports the metadata.
LinterPtr NewControllerLinter() { return NewPackageLinter({OneMeta, AtLeastOneCRD}, {IsController}, {IsCRD}); }
LinterPtr NewAddOnLinter() { return NewPackageLinter({OneMeta}, {IsAddOn}, {IsCRD}); }

// The match is exact and case-sensitive. The version is left to the chosen linter's metadata
// check, which accepts older ones that convert.
Result<LinterPtr> LinterFor(std::string_view kind) {
  if (kind == "Configuration") return NewConfigurationLinter();
  if (kind == "Provider") return NewProviderLinter();
  if (kind == "Function") return NewFunctionLinter();
  if (kind == "Controller") return NewControllerLinter();
  if (kind == "AddOn") return NewAddOnLinter();
  return Fail(fmt::format(
      "no linter for package meta type \"{}\": a package's metadata must be a Configuration, Provider, Function, "
      "Controller or AddOn",
      kind));
}

}  // namespace qo::xpkg
